// How clients reach the servers: the hosts picked for each bind, the URLs and the line for
// standard error, and the manager's answer with fake listeners on wildcard binds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_util.h"

namespace tarnwick::core {
namespace {

using testing::CoreTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Srv;

std::vector<IPAddr> Machine() {
  std::vector<IPAddr> out;
  for (const char* a :
       {"127.0.0.1", "::1", "fe80::fc:ff:fe00:1%eth0", "2001:db8::5", "192.168.1.20", "ff02::1",
        "::ffff:10.0.0.9", "fd00::2", "10.0.0.3", "192.168.1.20"}) {
    out.push_back(*ParseIP(a));
  }
  return out;
}

struct HostsCase {
  const char* name;
  const char* bind;
  const char* public_host;
  std::vector<std::string> want;
};

TEST(ConnectHosts, EachBind) {
  const std::vector<IPAddr> machine = Machine();
  const HostsCase cases[] = {
      {"IPv4 wildcard: IPv4 only, no loopback, once each",
       "0.0.0.0",
       "",
       {"192.168.1.20", "10.0.0.3"}},
      {"IPv6 wildcard: IPv4 first, then global IPv6",
       "::",
       "",
       {"192.168.1.20", "10.0.0.3", "2001:db8::5", "fd00::2"}},
      {"empty host is every address",
       "",
       "",
       {"192.168.1.20", "10.0.0.3", "2001:db8::5", "fd00::2"}},
      {"loopback bind is itself", "127.0.0.1", "", {"127.0.0.1"}},
      {"one address", "10.0.0.3", "", {"10.0.0.3"}},
      {"IPv6 loopback", "::1", "", {"::1"}},
      {"public host first", "0.0.0.0", "203.0.113.7", {"203.0.113.7", "192.168.1.20", "10.0.0.3"}},
      {"public host not twice", "0.0.0.0", "10.0.0.3", {"10.0.0.3", "192.168.1.20"}},
  };
  for (const HostsCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ConnectHosts(c.bind, machine, c.public_host), ElementsAreArray(c.want));
  }
  // A wildcard with no interface addresses gives an empty list, with no fallback.
  EXPECT_THAT(ConnectHosts("0.0.0.0", {}, ""), ElementsAre());
}

// The scheme depends on the TLS mode as well as the protocol: explicit FTPS becomes ftpes. An IPv6
// host needs brackets, because its own colons would run into the one before the port.
TEST(ConnectURL, SchemesAndBrackets) {
  EXPECT_EQ(ConnectScheme("sftp", ""), "sftp");
  EXPECT_EQ(ConnectScheme("ftp", ""), "ftp");
  EXPECT_EQ(ConnectScheme("ftps", "explicit"), "ftpes");
  EXPECT_EQ(ConnectScheme("ftps", "implicit"), "ftps");
  EXPECT_EQ(ConnectURL("sftp", "USER", "192.168.1.20", 2222), "sftp://USER@192.168.1.20:2222/");
  EXPECT_EQ(ConnectURL("ftpes", "USER", "2001:db8::5", 2990), "ftpes://USER@[2001:db8::5]:2990/");
}

// A fingerprint follows the last address of its server, so the two sftp URLs share one. The key
// kind is named for the host key but not for the certificate, and plain ftp, which has no
// identity, gets no parentheses.
TEST(ConnectLine, AddressesThenTheirFingerprint) {
  std::vector<ServerConnect> servers(3);
  servers[0].Protocol = "sftp";
  servers[0].Addresses = {{"192.0.2.2", "sftp://USER@192.0.2.2:2222/"},
                          {"fd00::2", "sftp://USER@[fd00::2]:2222/"}};
  servers[0].Identity = {"ED25519", 256, "SHA256:abc"};
  servers[1].Protocol = "ftp";
  servers[1].Addresses = {{"192.0.2.2", "ftp://USER@192.0.2.2:2121/"}};
  servers[2].Protocol = "ftps";
  servers[2].Addresses = {{"192.0.2.2", "ftpes://USER@192.0.2.2:2990/"}};
  servers[2].Identity = {"", 0, "AB:CD"};
  EXPECT_EQ(ConnectLine(servers),
            "tarnwick: connect with sftp://USER@192.0.2.2:2222/, sftp://USER@[fd00::2]:2222/ "
            "(host key ED25519 SHA256:abc), ftp://USER@192.0.2.2:2121/, "
            "ftpes://USER@192.0.2.2:2990/ (certificate SHA-256 AB:CD)");
  // With no servers the line is empty, without even the opening words.
  EXPECT_EQ(ConnectLine({}), "");
}

// Only running servers are listed, so the result is empty before Start and after Stop. Of the four
// configured servers the disabled one is left out, and got[1] is therefore the ftps server.
TEST_F(CoreTest, ConnectListsRunningServersWithTheirKeys) {
  config::ServerConfig ftps = Srv("ftps", 2990, "0.0.0.0");
  ftps.PublicHost = "203.0.113.7";
  config::ServerConfig off = Srv("ftp", 2121, "0.0.0.0");
  off.Disabled = true;
  cfg.Servers = OptList<config::ServerConfig>(
      {Srv("sftp", 2222, "::"), off, ftps, Srv("ftp", 2001, "127.0.0.1")});
  ManagerOptions o;
  // The fixed list replaces the real interfaces, so the result does not depend on the machine that
  // runs the test.
  o.Interfaces = [] { return Result<std::vector<IPAddr>>(Machine()); };
  Make(false, o);
  EXPECT_THAT(manager->Connect(), ElementsAre());
  ASSERT_FALSE(manager->Start());
  const std::vector<ServerConnect> got = manager->Connect();
  ASSERT_EQ(got.size(), 3u);
  // The fakes listen on the configured port + 10000.
  EXPECT_EQ(got[0].Protocol, "sftp");
  // The port is the one really listened on, 2222 + 10000 = 12222, and the URLs below carry it too,
  // not the configured one.
  EXPECT_EQ(got[0].Address, "[::]:12222");
  EXPECT_THAT(got[0].Addresses,
              ElementsAre(ConnectAddress{"192.168.1.20", "sftp://USER@192.168.1.20:12222/"},
                          ConnectAddress{"10.0.0.3", "sftp://USER@10.0.0.3:12222/"},
                          ConnectAddress{"2001:db8::5", "sftp://USER@[2001:db8::5]:12222/"},
                          ConnectAddress{"fd00::2", "sftp://USER@[fd00::2]:12222/"}));
  EXPECT_EQ(got[0].Identity.KeyKind, "ED25519");
  EXPECT_EQ(got[0].Identity.KeyBits, 256);
  EXPECT_THAT(got[0].Identity.Fingerprint, ::testing::StartsWith("SHA256:"));
  EXPECT_EQ(got[1].TLSMode, "explicit");
  EXPECT_THAT(got[1].Addresses,
              ElementsAre(ConnectAddress{"203.0.113.7", "ftpes://USER@203.0.113.7:12990/"},
                          ConnectAddress{"192.168.1.20", "ftpes://USER@192.168.1.20:12990/"},
                          ConnectAddress{"10.0.0.3", "ftpes://USER@10.0.0.3:12990/"}));
  // A SHA-256 digest has 32 bytes: two hex digits each and a colon between them make 32 * 3 - 1 =
  // 95 characters.
  EXPECT_EQ(got[1].Identity.Fingerprint.size(), 32u * 3 - 1);
  // Plain ftp has neither host key nor certificate, so its identity stays empty.
  EXPECT_EQ(got[2].Identity, server::Identity{});
  EXPECT_THAT(got[2].Addresses,
              ElementsAre(ConnectAddress{"127.0.0.1", "ftp://USER@127.0.0.1:12001/"}));
  ASSERT_FALSE(manager->Stop());
  EXPECT_THAT(manager->Connect(), ElementsAre());
}

}  // namespace
}  // namespace tarnwick::core
