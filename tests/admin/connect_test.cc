// GET /api/connect against real servers: the addresses to give clients and the fingerprints they
// are asked to trust, checked against what OpenSSH and OpenSSL compute from the data folder's
// files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin/test_util.h"
#include "support/ports.h"
#include "support/process.h"

namespace tarnwick::admin {
namespace {

using testutil::Env;
using testutil::TempDir;
using Kind = Env::Kind;

// SFTP and implicit FTPS on loopback ports, keys made in the data folder on the first start.
config::Config TwoServers(const TempDir& dir) {
  config::Config c = testutil::TestConfig(dir);
  config::ServerConfig sftp;
  sftp.Protocol = "sftp";
  sftp.Bind = "127.0.0.1";
  sftp.Port = tarnwick::testutil::FreePort();
  config::ServerConfig ftps = sftp;
  ftps.Protocol = "ftps";
  ftps.TLSMode = "implicit";
  ftps.Port = tarnwick::testutil::FreePort();
  c.Servers = OptList<config::ServerConfig>(std::vector<config::ServerConfig>{sftp, ftps});
  return c;
}

// The first line a tool prints, without its line end.
std::string Tool(const std::vector<std::string>& argv) {
  tarnwick::testutil::ProcessResult r = tarnwick::testutil::Run(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find('\n'));
}

TEST(Connect, AddressesAndFingerprintsMatchOpenSSHAndOpenSSL) {
  for (Kind kind : {Kind::kNetwork, Kind::kDesktop}) {
    Env env(kind, TwoServers);
    if (kind == Kind::kNetwork) env.SignIn();
    // Nothing runs, so there is nothing to connect to.
    Response stopped = env.Api("GET", "/api/connect");
    ASSERT_EQ(stopped.Status, 200) << stopped.Body;
    EXPECT_EQ(stopped.Body, "{\"servers\":[]}\n");

    ASSERT_FALSE(env.manager->Start());
    Response r = env.Api("GET", "/api/connect");
    ASSERT_EQ(r.Status, 200) << r.Body;
    const auto got = nlohmann::json::parse(r.Body);
    ASSERT_EQ(got["servers"].size(), 2u) << r.Body;
    const auto& sftp = got["servers"][0];
    const auto& ftps = got["servers"][1];
    const int64_t sftp_port = env.cfg.Servers[0].Port, ftps_port = env.cfg.Servers[1].Port;

    EXPECT_EQ(sftp["protocol"], "sftp");
    EXPECT_EQ(sftp["address"], "127.0.0.1:" + std::to_string(sftp_port));
    EXPECT_EQ(sftp["addresses"],
              nlohmann::json::parse(R"([{"host":"127.0.0.1","url":"sftp://USER@127.0.0.1:)" +
                                    std::to_string(sftp_port) + "/\"}]"));
    EXPECT_EQ(ftps["tls_mode"], "implicit");
    EXPECT_EQ(ftps["addresses"][0]["url"],
              "ftps://USER@127.0.0.1:" + std::to_string(ftps_port) + "/");

    // "256 SHA256:...  (ED25519)": the size, the fingerprint, the comment (empty) and the kind.
    const std::string keygen = Tool({"ssh-keygen", "-l", "-f", env.dir.Path("data/sftp-host-key")});
    const std::string key = sftp["host_key"]["fingerprint"];
    EXPECT_EQ(keygen.substr(0, keygen.find(' ', keygen.find(' ') + 1)),
              std::to_string(sftp["host_key"]["bits"].get<int>()) + " " + key);
    EXPECT_EQ(keygen.substr(keygen.rfind(' ') + 1),
              "(" + sftp["host_key"]["type"].get<std::string>() + ")");
    EXPECT_EQ(key.find('='), std::string::npos) << "base64 without padding";
    // "sha256 Fingerprint=AB:CD:..."
    const std::string x509 = Tool({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                   env.dir.Path("data/ftps-cert.pem")});
    EXPECT_EQ(x509, "sha256 Fingerprint=" + ftps["certificate"]["fingerprint"].get<std::string>());
    EXPECT_FALSE(sftp.contains("certificate"));
    EXPECT_FALSE(ftps.contains("host_key"));
  }
}

TEST(Connect, ReadTokensMayAskAndTheRouteNeedsASignIn) {
  Env env(Kind::kNetwork);
  EXPECT_EQ(env.Do("GET", "/api/connect").Status, 401);
  auto read = env.manager->CreateToken("reader", "read");
  ASSERT_TRUE(read);
  Response r = env.Do("GET", "/api/connect", "", {{"Authorization", "Bearer " + read->Token}});
  EXPECT_EQ(r.Status, 200) << r.Body;
}

// Starting at login, a desktop route: the entry's state read back after every change; absent
// from network mode.
TEST(Autostart, DesktopReadsAndWritesTheEntry) {
  Env env(Kind::kDesktop);
  EXPECT_EQ(env.Api("GET", "/api/desktop/autostart").Body, "{\"enabled\":false}\n");
  Response r = env.Api("PUT", "/api/desktop/autostart", R"({"enabled":true})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "{\"enabled\":true}\n");
  EXPECT_TRUE(env.autostart);
  r = env.Api("PUT", "/api/desktop/autostart", R"({"enabled":"yes"})");
  EXPECT_EQ(r.Status, 400) << r.Body;
  EXPECT_TRUE(env.autostart);
  env.autostart_error = Error("open /x/autostart/tarnwick.desktop: Permission denied");
  r = env.Api("PUT", "/api/desktop/autostart", R"({"enabled":false})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, testutil::Err("open /x/autostart/tarnwick.desktop: Permission denied"));
  EXPECT_TRUE(env.autostart);

  Env network(Kind::kNetwork);
  network.SignIn();
  EXPECT_EQ(network.Api("GET", "/api/desktop/autostart").Status, 404);
  EXPECT_EQ(network.Api("PUT", "/api/desktop/autostart", R"({"enabled":true})").Status, 404);
}

}  // namespace
}  // namespace tarnwick::admin
