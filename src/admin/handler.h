// The administration handler's object: its route table, guard, sign-in and endpoints.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.h"
#include "base/time.h"
#include "core/core.h"

namespace tarnwick::admin {

inline constexpr std::string_view kSessionCookie = "tarnwick_session";
// A session lasts this long from sign-in, whatever happens in between.
inline constexpr auto kSessionLifetime = std::chrono::hours(12);
// A host with kMaxFailures wrong passwords or tokens within kFailureWindow is locked out until
// the oldest of them is kFailureWindow old. An attempt counts as wrong from before its
// comparison until it turns out right.
inline constexpr int kMaxFailures = 5;
inline constexpr auto kFailureWindow = std::chrono::seconds(60);

// NOLINTBEGIN(readability-identifier-naming)
class handler;
// NOLINTEND(readability-identifier-naming)

// Where a route exists.
enum class Mode { kBoth, kNetwork, kDesktop };

// What an API token may do with a route (network mode).
enum class TokenUse {
  kNotLookedAt,  // the Authorization header is ignored
  kRefused,      // needs the signed-in administrator
  kRead,         // tokens of either scope
  kFull,         // tokens of scope "full" only
};

using Endpoint = void (handler::*)(const Request& req, Response& res, std::string_view id) const;

// One row of the route table; the same rows drive matching, the guard and the token scopes.
struct Route {
  std::string_view method;
  std::string_view pattern;  // "{id}" stands for exactly one path segment
  Mode mode;
  bool needs_auth;  // network mode: a session or a token is required
  TokenUse token;
  Endpoint endpoint;
};

// NOLINTBEGIN(readability-identifier-naming)
class handler final : public Handler {
 public:
  explicit handler(HandlerOptions options);
  Response Serve(const Request& req) const override;

  static std::span<const Route> Routes();

 private:
  bool desktop() const { return desktop_ != nullptr; }
  Time now() const { return now_ ? now_() : Now(); }

  void api(const Request& req, Response& res) const;
  // The route for the request, with the decoded {id}; null when none of this mode matches.
  const Route* match(const Request& req, std::string& id) const;
  // Token authentication of a token request; false when it answered.
  bool bearerAuth(const Request& req, Response& res, const Route& route) const;
  bool hasSession(const Request& req) const;
  // Counts an attempt of `host` as failed before its password or token is compared, so that
  // requests arriving together cannot all pass the check before any has failed; `at` receives
  // the time it was counted at. Returns zero, or the remaining wait of a locked-out host (and
  // then counts nothing).
  Duration takeAttempt(const std::string& host, Time& at) const;
  // Uncounts an attempt taken at `at` that did not fail.
  void giveBackAttempt(const std::string& host, Time at) const;
  std::string cookie(std::string_view value, int max_age) const;

 public:
  // Endpoints, one per route (public so that the route table can name them).
  void app(const Request& req, Response& res, std::string_view id) const;
  void login(const Request& req, Response& res, std::string_view id) const;
  void logout(const Request& req, Response& res, std::string_view id) const;
  void status(const Request& req, Response& res, std::string_view id) const;
  void start(const Request& req, Response& res, std::string_view id) const;
  void stop(const Request& req, Response& res, std::string_view id) const;
  void getConfig(const Request& req, Response& res, std::string_view id) const;
  void putConfig(const Request& req, Response& res, std::string_view id) const;
  void dashboard(const Request& req, Response& res, std::string_view id) const;
  void connect(const Request& req, Response& res, std::string_view id) const;
  void disconnect(const Request& req, Response& res, std::string_view id) const;
  void getBlocked(const Request& req, Response& res, std::string_view id) const;
  void unblock(const Request& req, Response& res, std::string_view id) const;
  void getLogs(const Request& req, Response& res, std::string_view id) const;
  void exportLogs(const Request& req, Response& res, std::string_view id) const;
  void getTokens(const Request& req, Response& res, std::string_view id) const;
  void postToken(const Request& req, Response& res, std::string_view id) const;
  void deleteToken(const Request& req, Response& res, std::string_view id) const;
  void chooseFolder(const Request& req, Response& res, std::string_view id) const;
  void saveLogs(const Request& req, Response& res, std::string_view id) const;
  void getAutostart(const Request& req, Response& res, std::string_view id) const;
  void putAutostart(const Request& req, Response& res, std::string_view id) const;
  void getNotifications(const Request& req, Response& res, std::string_view id) const;
  void putNotifications(const Request& req, Response& res, std::string_view id) const;

 private:
  void writeStatus(Response& res) const;
  void writeTokens(Response& res) const;

  core::Manager* mgr_;
  std::shared_ptr<logbuf::Buffer> logs_;
  Logger log_;
  std::string hash_;
  bool secure_;
  std::unique_ptr<admin::Desktop> desktop_;
  std::function<Time()> now_;

  mutable std::mutex mu_;
  mutable std::map<std::string, Time, std::less<>> sessions_;  // guarded by mu_
  // Per host, the times of its failed and pending attempts within the window; guarded by mu_.
  mutable std::map<std::string, std::vector<Time>, std::less<>> failures_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace tarnwick::admin
