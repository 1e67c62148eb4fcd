// Helpers for the FTP listener tests: accounts, and a listener running on loopback that keeps
// what it logs. The client side (raw control client, curl, lftp, certificates) comes from the
// engine's test helpers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "config/config.h"
#include "ftpd/ftpd.h"
#include "ftpengine/test_util.h"
#include "guard/guard.h"
#include "support/log_capture.h"

namespace tarnwick::ftpd::testing {

using engine::testing::FtpReply;
using engine::testing::RawClient;
using engine::testing::TempDir;

using testutil::LogCapture;

// ---- accounts ----

// Every permission.
inline const std::vector<std::string> kAll = {"read", "write", "delete", "list"};

inline constexpr std::string_view kPassword = "pw-for-tests";

inline config::UserConfig Account(std::string name, std::vector<std::string> perms,
                                  std::string home = "") {
  // bcrypt at the lowest cost: the tests check logins, not hashing speed.
  static const std::string hash = *auth::HashPassword(kPassword, auth::kMinCost);
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = hash;
  u.Home = std::move(home);
  u.Permissions = OptList<std::string>(std::move(perms));
  return u;
}

// ---- a listener on loopback ----

struct SetupOptions {
  std::string protocol = "ftp";
  std::string tls_mode;  // "implicit" or "" (explicit) for ftps
  bool with_tls = true;  // ftps: give a TLS configuration
  std::vector<config::UserConfig> users;
  std::optional<config::SecurityConfig> security;  // a guard with these settings
  Duration idle{0};
  Duration login{0};
  std::string passive_ports;
};

class TestListener {
 public:
  explicit TestListener(SetupOptions o) {
    root_ = dir_.Path("root");
    std::filesystem::create_directories(root_);
    auto store = auth::NewStore(o.users, [this](std::string_view h, std::string_view p) {
      ++compares_;
      return auth::CompareHash(h, p);
    });
    EXPECT_TRUE(store.has_value()) << store.error().message();
    Logger log = log_.logger();
    Options opts;
    opts.Config.Protocol = o.protocol;
    opts.Config.Bind = "127.0.0.1";
    opts.Config.Port = 0;
    opts.Config.TLSMode = o.tls_mode;
    opts.Config.PassivePorts = o.passive_ports;
    opts.Access.RootDir = root_;
    opts.Access.Users = std::make_shared<const auth::Store>(std::move(*store));
    if (o.protocol == "ftps" && o.with_tls) opts.TLS = engine::testing::TestTLSConfig();
    if (o.security) guard_ = guard::Guard::New(log, *o.security);
    opts.Access.Guard = guard_;
    opts.Log = log;
    opts.Idle = o.idle;
    opts.Login = o.login;
    auto srv = Server::New(std::move(opts));
    EXPECT_TRUE(srv.has_value()) << srv.error().message();
    if (!srv) return;
    srv_ = std::move(*srv);
    Error e = srv_->Listen();
    EXPECT_FALSE(e) << e.message();
    serve_ = std::jthread([this] { serve_err_ = srv_->Serve(); });
  }
  ~TestListener() { Stop(); }

  void Stop() {
    if (stopped_ || !srv_) return;
    stopped_ = true;
    Error e = srv_->Stop();
    EXPECT_FALSE(e) << e.message();
    serve_.join();
    EXPECT_FALSE(serve_err_) << serve_err_.message();
  }

  Server& server() { return *srv_; }
  std::string addr() const { return srv_->Addr(); }
  uint16_t port() const { return SplitHostPort(srv_->Addr())->port; }
  const std::string& root() const { return root_; }
  LogCapture& log() { return log_; }
  int compares() const { return compares_.load(); }

  // A raw client that has read the greeting and logged in as `user`.
  std::unique_ptr<RawClient> LoggedIn(const std::string& user) {
    auto cl = std::make_unique<RawClient>(addr());
    EXPECT_EQ(cl->Read().code, 220);
    EXPECT_EQ(cl->Cmd("USER " + user).code, 331);
    EXPECT_EQ(cl->Cmd("PASS " + std::string(kPassword)).code, 230);
    return cl;
  }

  // Waits (bounded) until the listener has no sessions left.
  bool WaitNoSessions() {
    for (int i = 0; i < 2000; ++i) {
      if (srv_->Sessions() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string root_;
  LogCapture log_;
  std::shared_ptr<guard::Guard> guard_;
  std::atomic<int> compares_{0};
  std::unique_ptr<Server> srv_;
  Error serve_err_;
  std::jthread serve_;
  bool stopped_ = false;
};

}  // namespace tarnwick::ftpd::testing
