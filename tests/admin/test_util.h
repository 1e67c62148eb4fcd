// A manager on a temporary configuration, an activity buffer, a clock the test moves, and the
// administration handler built on them in either mode.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin.h"
#include "auth/auth.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "core/core.h"
#include "logbuf/logbuf.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::admin::testutil {

using tarnwick::testutil::LogCapture;
using tarnwick::testutil::TempDir;

// Env writes a configuration into a temporary directory, builds the manager from it, then builds
// the handler over that manager and the shared log buffer. Requests made by Api and SignIn go
// through Do, which calls the handler directly with no socket. SignIn stores the session id that
// later Api calls send as a cookie, so it comes before any request that needs a session. Manager
// and handler read the same clock, and the desktop callbacks read and write Env's own fields, so a
// test can change an answer between calls.
inline constexpr std::string_view kAdminPassword = "correct horse";
inline constexpr std::string_view kPeer = "192.0.2.7:50000";

// bcrypt at the lowest cost keeps the tests quick; the handler reads the cost from the hash.
inline const std::string& AdminHash() {
  // A function-local static is hashed once, on first use, and then shared by all environments in
  // the test binary.
  static const std::string hash = *auth::HashPassword(kAdminPassword, auth::kMinCost);
  return hash;
}

inline config::Config TestConfig(const TempDir& dir) {
  config::Config c;
  c.Root = dir.Path("root");
  c.DataDir = dir.Path("data");
  config::ServerConfig s;
  s.Protocol = "ftp";
  s.Bind = "127.0.0.1";
  s.Port = 1;  // never started by these tests unless they say so
  c.Servers = OptList<config::ServerConfig>(std::vector<config::ServerConfig>{s});
  config::UserConfig u;
  u.Username = "alice";
  u.PasswordHash = *auth::HashPassword("alice-pass", auth::kMinCost);
  u.Permissions = OptList<std::string>(std::vector<std::string>{"read", "list"});
  c.Users = OptList<config::UserConfig>(std::vector<config::UserConfig>{u});
  c.Admin = config::AdminConfig{"127.0.0.1", 8080, AdminHash()};
  c.Log = config::LogConfig{false, 0, 0};
  return c;
}

struct Env {
  enum class Kind { kNetwork, kDesktop };

  // `make` must fill in Admin, since the constructor dereferences it. As a plain function pointer
  // it takes a function or a captureless lambda.
  explicit Env(Kind kind, config::Config (*make)(const TempDir&) = TestConfig,
               bool secure = false) {
    // Only the root is created here. The name has to match the Root that TestConfig sets.
    EXPECT_FALSE(MkdirAll(dir.Path("root"), 0755));
    cfg = make(dir);
    path = dir.Path("tarnwick.json");
    EXPECT_FALSE(cfg.Save(path));
    buffer = logbuf::NewBuffer(5000);
    logger = Logger(buffer->Handler(capture.logger().handler()));
    core::ManagerOptions mo;
    // Capturing `this` ties the callback to this Env's address. `clock` is already initialised,
    // because member initialisers run before the constructor body.
    mo.Now = [this] { return now(); };
    manager = core::Manager::New(path, cfg, logger, std::move(mo));
    manager->KeepLogs(buffer);
    HandlerOptions ho;
    ho.Admin = *cfg.Admin;
    ho.Manager = manager.get();
    ho.Logs = buffer;
    ho.Secure = secure;
    ho.Log = logger;
    ho.Now = [this] { return now(); };
    // In network mode Desktop stays null.
    if (kind == Kind::kDesktop) {
      ho.Desktop = std::make_unique<Desktop>();
      ho.Desktop->ChooseFolder = [this](const std::string& current) -> Result<std::string> {
        folder_asked = current;
        return folder_answer;
      };
      ho.Desktop->SaveFile = [this](const std::string& suggested) -> Result<std::string> {
        save_suggested = suggested;
        return save_answer;
      };
      ho.Desktop->Autostart = [this]() -> Result<bool> { return autostart; };
      ho.Desktop->SetAutostart = [this](bool on) {
        // A preset error leaves `autostart` as it was, so a test can check that a failed change
        // had no effect.
        if (autostart_error) return autostart_error;
        autostart = on;
        return Error();
      };
    }
    auto h = NewHandler(std::move(ho));
    // A failure is recorded but does not stop the constructor. `handler` then stays null, and Do
    // must not be called.
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    if (h) handler = std::move(*h);
  }
  ~Env() {
    if (manager) {
      (void)manager->Stop();
      manager->Close();
    }
    // The listener points into the manager, which goes before the buffer.
    if (buffer) buffer->Notify(nullptr);
  }

  Time now() const { return Time{clock.load(), 0}; }
  // The count is added straight to Unix nanoseconds, so it moves time for manager and handler
  // alike.
  void Advance(Duration d) { clock += d.count(); }

  Response Do(std::string method, std::string target, std::string body = "",
              std::vector<Header> headers = {}, std::string remote = std::string(kPeer)) const {
    Request req;
    req.Method = std::move(method);
    // Only the first '?' splits: "/a?x=1" gives Path "/a" and Query "x=1". Without one, the whole
    // target is the path and Query keeps its default.
    const size_t q = target.find('?');
    req.Path = target.substr(0, q);
    if (q != std::string::npos) req.Query = target.substr(q + 1);
    req.Body = std::move(body);
    req.Headers = std::move(headers);
    req.Remote = std::move(remote);
    return handler->Serve(req);
  }
  // A JSON request carrying the session cookie when there is one.
  Response Api(std::string method, std::string target, std::string body = "",
               std::vector<Header> extra = {}) const {
    std::vector<Header> headers = {{"Content-Type", "application/json"}};
    if (!session.empty()) headers.emplace_back("Cookie", "tarnwick_session=" + session);
    // Extras are appended, not merged, so a second Content-Type or Cookie is sent beside the
    // first.
    for (auto& h : extra) headers.push_back(std::move(h));
    return Do(std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  // Signs in with the administrator password and keeps the session id.
  void SignIn() {
    // The literal repeats kAdminPassword, so the two must change together.
    Response r = Do("POST", "/api/login", R"({"password":"correct horse"})",
                    {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.Status, 200) << r.Body;
    std::string_view c = r.HeaderValue("Set-Cookie");
    const size_t eq = c.find('='), semi = c.find(';');
    // For "tarnwick_session=abc; Path=/", eq is 16 and semi is 20, so three characters from 17
    // give "abc".
    session = std::string(c.substr(eq + 1, semi - eq - 1));
  }

  // Members are destroyed in reverse order, so the handler goes before the manager it points to,
  // and the directory goes last.
  TempDir dir;
  config::Config cfg;
  std::string path;
  LogCapture capture;
  std::shared_ptr<logbuf::Buffer> buffer;
  Logger logger;
  std::atomic<int64_t> clock{Time::FromUnix(1'714'563'902).unix_nanos};  // 2024-05-01T11:45:02Z
  std::unique_ptr<core::Manager> manager;
  std::unique_ptr<Handler> handler;
  std::string session;

  std::string folder_asked;
  Result<std::string> folder_answer = std::string("/chosen/folder");
  bool autostart = false;
  Error autostart_error;
  std::string save_suggested;
  Result<std::string> save_answer = std::string();
};

// The body of every error answer: {"error": message} and a newline.
inline std::string Err(std::string_view msg) {
  // The message is inserted without JSON escaping, so a caller passes quotes or backslashes
  // already escaped.
  return R"({"error":")" + std::string(msg) + "\"}\n";
}

// The body of a streamed response, collected.
inline std::string Collect(const Response& r) {
  // A response without a stream yields its plain body, so callers need not know which kind they
  // got.
  if (!r.Stream) return r.Body;
  std::string out;
  r.Stream([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

}  // namespace tarnwick::admin::testutil
