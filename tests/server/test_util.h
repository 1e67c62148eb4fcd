// Fixtures of the server set tests: a configuration with its folders, and one with an account for
// the real protocol servers on loopback.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "config/test_util.h"
#include "server/server.h"
#include "support/log_capture.h"

namespace tarnwick::server::testing {

inline constexpr std::string_view kPassword = "pw for the set";

inline config::ServerConfig LoopbackSrv(std::string proto, int64_t port,
                                        std::string tls_mode = "") {
  config::ServerConfig s;
  s.Protocol = std::move(proto);
  s.Bind = "127.0.0.1";
  s.Port = port;
  s.TLSMode = std::move(tls_mode);
  return s;
}

// A configuration with the shared folder "share" and the data folder "data".
class SetFoldersTest : public config::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cfg.Root = Path("share");
    ASSERT_EQ(::mkdir(cfg.Root.c_str(), 0755), 0);
    cfg.DataDir = Path("data");
  }

  config::Config cfg;
};

// With the account "alice" (every permission), for the real protocol servers.
class RealServersTest : public SetFoldersTest {
 protected:
  void SetUp() override {
    SetFoldersTest::SetUp();
    config::UserConfig alice;
    alice.Username = "alice";
    alice.PasswordHash = *auth::HashPassword(kPassword, auth::kMinCost);
    alice.Permissions = OptList<std::string>({"read", "write", "delete", "list"});
    cfg.Users = OptList<config::UserConfig>({alice});
  }

  Result<std::unique_ptr<Server>> Start(bool validate = true,
                                        const Builders& builders = DefaultBuilders()) {
    if (validate) {
      if (Error e = cfg.Validate()) return Fail(e);
    }
    return Server::Start(cfg, nullptr, log.logger(), builders);
  }

  testutil::LogCapture log;
};

}  // namespace tarnwick::server::testing
