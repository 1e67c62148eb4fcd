// The set with the real protocol servers on loopback, driven by curl and a raw connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "server/test_util.h"
#include "support/ports.h"
#include "support/process.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using testing::kPassword;
using testing::LoopbackSrv;
using testing::RealServersTest;
using testutil::CanBind;
using testutil::FreePort;

// Whichever protocol the second server speaks, its bind error fails the whole start and the
// first server, already listening, lets go of the port again. (Validation refuses such a
// configuration; the set must still cope with it.)
TEST_F(RealServersTest, TwoServersOnOnePortFailTogether) {
  for (const std::string second : {"ftp", "ftps", "sftp"}) {
    SCOPED_TRACE(second);
    log.Clear();
    const int64_t port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    cfg.Servers = {LoopbackSrv("ftp", port), LoopbackSrv(second, port)};
    auto set = Start(/*validate=*/false);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(), second + " server on " + addr + ": listen tcp " + addr +
                                         ": bind: Address already in use");
    EXPECT_EQ(log.Count("listening"), 1u);  // the first one did listen
    EXPECT_TRUE(CanBind(port));
  }
}

struct ClientCase {
  std::string protocol;
  std::string tls_mode;
  std::string scheme;
  std::vector<std::string> options;
};

// Every builder makes a server that a real client can use: curl lists the account's home.
TEST_F(RealServersTest, ServersStartedThroughTheSetServeCurl) {
  ASSERT_EQ(::mkdir(Path("share/alice").c_str(), 0755), 0);
  std::ofstream(Path("share/alice/hello.txt")) << "hello\n";
  const std::vector<ClientCase> cases = {
      {"ftp", "", "ftp", {}},
      {"ftps", "explicit", "ftp", {"--ssl-reqd", "-k"}},
      {"ftps", "implicit", "ftps", {"-k"}},
      {"sftp", "", "sftp", {"-k"}},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.tls_mode);
    log.Clear();
    const int64_t port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    config::ServerConfig off = LoopbackSrv("ftp", FreePort());
    off.Disabled = true;
    cfg.Servers = {off, LoopbackSrv(c.protocol, port, c.tls_mode)};
    auto set = Start();
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ((*set)->Addr(1), addr);

    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "30", "-u", "alice:" + std::string(kPassword), "-l"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.scheme + "://" + addr + "/");
    const testutil::ProcessResult r = testutil::Run(argv, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hello.txt\n"), std::string::npos) << r.output;

    auto listening = log.Named("listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].Text("proto"), c.protocol);
    EXPECT_EQ(listening[0].Text("address"), addr);
    EXPECT_EQ(log.Count("login"), 1u);

    EXPECT_FALSE((*set)->Stop());
    EXPECT_TRUE(CanBind(port));
    EXPECT_FALSE((*set)->Errs()->TryTake().has_value());
  }
}

// A live FTP connection shows up with its server's position and can be closed from the set.
TEST_F(RealServersTest, ALiveSessionIsListedWithItsSlotAndCanBeDisconnected) {
  config::ServerConfig off = LoopbackSrv("sftp", FreePort());
  off.Disabled = true;
  cfg.Servers = {off, LoopbackSrv("ftp", FreePort())};
  auto set = Start();
  ASSERT_TRUE(set) << set.error().message();

  auto conn = DialTCP((*set)->Addr(1));
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->SetDeadline(DeadlineAfter(10s));
  char buf[256];
  auto n = (*conn)->Read(buf);  // the greeting: the session exists by now
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(std::string(buf, *n), "220 Welcome\r\n");

  auto list = (*set)->SessionList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Server, 1);
  EXPECT_EQ(list[0].Protocol, "ftp");
  EXPECT_EQ((*set)->Sessions(1), 1u);

  EXPECT_TRUE((*set)->Disconnect(list[0].ID));
  auto forced = log.Named("disconnect_forced");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].Text("id"), list[0].ID);
  // The server closes the connection: the client reads the end of the stream.
  for (int i = 0; i < 10; ++i) {
    n = (*conn)->Read(buf);
    if (!n || *n == 0) break;
  }
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE((*set)->Stop());
}

}  // namespace
}  // namespace tarnwick::server
