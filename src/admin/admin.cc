// The front of the administration handler: page headers, the route table, the API guard,
// sign-in with a session cookie, API tokens and the lockout.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "admin/handler.h"
#include "admin/internal.h"
#include "auth/auth.h"
#include "base/events.h"
#include "base/fs.h"

namespace tarnwick::admin {
namespace {

namespace attr = events::attr;

// Serve copies these into the response before it chooses between the API and the page's files, so
// refusals and error answers carry them too.
constexpr std::pair<std::string_view, std::string_view> kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
     "form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

constexpr std::string_view kNeedsAdmin =
    "this endpoint needs the signed-in administrator, not an API token";

// Compares pattern and path one "/"-separated segment at a time. "{id}" takes exactly one segment,
// which must be non-empty and decode cleanly. The path is split before decoding, so an encoded
// slash stays inside the id: "/api/tokens/a%2Fb" gives "a/b". A later segment can still fail after
// id was written, so id means something only when the result is true.
bool SegmentsMatch(std::string_view pattern, std::string_view path, std::string& id) {
  while (true) {
    const size_t ps = pattern.find('/'), qs = path.find('/');
    std::string_view p = pattern.substr(0, ps), q = path.substr(0, qs);
    if (p == "{id}") {
      auto decoded = PercentDecode(q);
      if (q.empty() || !decoded) return false;
      id = std::move(*decoded);
    } else if (p != q) {
      return false;
    }
    // Both sides must run out at the same segment: "/api/logs" against "/api/logs/x" ends on the
    // pattern side only and does not match.
    if (ps == std::string_view::npos || qs == std::string_view::npos) {
      return ps == std::string_view::npos && qs == std::string_view::npos;
    }
    pattern.remove_prefix(ps + 1);
    path.remove_prefix(qs + 1);
  }
}

// The cast drops the fraction of a second, so one is added to keep a client from coming back too
// early: 12.4 s is sent as 13.
void SetRetryAfter(Response& res, Duration wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  res.Headers.emplace_back("Retry-After", std::to_string(secs + 1));
}

}  // namespace

std::span<const Route> handler::Routes() {
  using M = Mode;
  using T = TokenUse;
  // Static storage matters here: match hands out pointers into this table, and api uses them after
  // the lookup has returned.
  static constexpr Route kRoutes[] = {
      {"GET", "/api/app", M::kBoth, false, T::kNotLookedAt, &handler::app},
      {"POST", "/api/login", M::kNetwork, false, T::kNotLookedAt, &handler::login},
      {"POST", "/api/logout", M::kNetwork, true, T::kRefused, &handler::logout},
      {"GET", "/api/status", M::kBoth, true, T::kRead, &handler::status},
      {"POST", "/api/start", M::kBoth, true, T::kFull, &handler::start},
      {"POST", "/api/stop", M::kBoth, true, T::kFull, &handler::stop},
      {"GET", "/api/config", M::kBoth, true, T::kRead, &handler::getConfig},
      {"PUT", "/api/config", M::kBoth, true, T::kFull, &handler::putConfig},
      {"GET", "/api/dashboard", M::kBoth, true, T::kRead, &handler::dashboard},
      {"GET", "/api/connect", M::kBoth, true, T::kRead, &handler::connect},
      {"POST", "/api/sessions/{id}/disconnect", M::kBoth, true, T::kFull, &handler::disconnect},
      {"GET", "/api/blocked", M::kBoth, true, T::kRead, &handler::getBlocked},
      {"POST", "/api/unblock", M::kBoth, true, T::kFull, &handler::unblock},
      {"GET", "/api/logs", M::kBoth, true, T::kRead, &handler::getLogs},
      {"GET", "/api/logs.csv", M::kBoth, true, T::kRead, &handler::exportLogs},
      {"GET", "/api/tokens", M::kBoth, true, T::kRefused, &handler::getTokens},
      {"POST", "/api/tokens", M::kBoth, true, T::kRefused, &handler::postToken},
      {"DELETE", "/api/tokens/{id}", M::kBoth, true, T::kRefused, &handler::deleteToken},
      {"POST", "/api/desktop/folder", M::kDesktop, true, T::kNotLookedAt, &handler::chooseFolder},
      {"POST", "/api/desktop/export-logs", M::kDesktop, true, T::kNotLookedAt, &handler::saveLogs},
      {"GET", "/api/desktop/autostart", M::kDesktop, true, T::kNotLookedAt, &handler::getAutostart},
      {"PUT", "/api/desktop/autostart", M::kDesktop, true, T::kNotLookedAt, &handler::putAutostart},
      {"GET", "/api/desktop/notifications", M::kDesktop, true, T::kNotLookedAt,
       &handler::getNotifications},
      {"PUT", "/api/desktop/notifications", M::kDesktop, true, T::kNotLookedAt,
       &handler::putNotifications},
  };
  return kRoutes;
}

// hash_ tests options.Desktop, so it has to be initialised before desktop_ moves that pointer
// away. Members are initialised in the order the class declares them, not in the order of this
// list.
handler::handler(HandlerOptions options)
    : mgr_(options.Manager),
      logs_(std::move(options.Logs)),
      log_(std::move(options.Log)),
      hash_(options.Desktop ? std::string() : options.Admin.PasswordHash),
      secure_(options.Secure),
      desktop_(std::move(options.Desktop)),
      now_(std::move(options.Now)) {}

Result<std::unique_ptr<Handler>> NewHandler(HandlerOptions options) {
  if (options.Manager == nullptr) {
    return Fail(Error(ErrorKind::kInvalidArgument, "administration handler needs a manager"));
  }
  // Desktop mode has no sign-in, so its hash is not looked at. In network mode a malformed hash
  // stops construction here instead of showing up as a failure at each login.
  if (!options.Desktop) {
    if (auto cost = auth::HashCost(options.Admin.PasswordHash); !cost) {
      return Fail(Wrap("admin.password_hash is not a bcrypt hash", cost.error()));
    }
  }
  return std::make_unique<handler>(std::move(options));
}

Response handler::Serve(const Request& req) const {
  Response res;
  for (const auto& [name, value] : kPageHeaders) res.Headers.emplace_back(name, value);
  if (req.Path.starts_with("/api/")) {
    api(req, res);
  } else {
    ServeFile(req, res);
  }
  // HEAD gets the headers of GET; a streamed body is never produced for it.
  if (req.Method == "HEAD") res.Stream = nullptr;
  return res;
}

// Returns the first route that fits the mode, method and path. HEAD is matched as GET. A known
// path with the wrong method gives null just as an unknown path does, so api answers both with
// 404.
const Route* handler::match(const Request& req, std::string& id) const {
  for (const Route& r : Routes()) {
    if (r.mode == (desktop() ? Mode::kNetwork : Mode::kDesktop)) continue;
    if (r.method != req.Method && !(r.method == "GET" && req.Method == "HEAD")) continue;
    if (SegmentsMatch(r.pattern, req.Path, id)) return &r;
  }
  return nullptr;
}

// The route is looked up first because the guards depend on its needs_auth and token fields, but a
// missing route is reported last. An unknown path needs no sign-in, yet it still passes the
// cross-site and Content-Type checks before its 404.
void handler::api(const Request& req, Response& res) const {
  res.Headers.emplace_back("Cache-Control", "no-store");
  std::string id;
  const Route* route = match(req, id);
  const bool needs_auth = route != nullptr && route->needs_auth;

  // SECURITY: browsers name the site a request comes from; another site must not drive the API
  // with the administrator's cookie.
  std::string_view site = req.HeaderValue("Sec-Fetch-Site");
  // An absent header passes, since clients other than browsers usually send none. The value "none"
  // marks a request the user started directly, such as a typed address.
  if (!site.empty() && site != "same-origin" && site != "none") {
    return WriteError(res, 403, "cross-site request refused");
  }
  // Once a route that needs sign-in gets an Authorization header in network mode, the token alone
  // decides: a wrong token is refused even if a valid session cookie came with it. On routes
  // without sign-in the header is ignored.
  const bool token_request = !desktop() && needs_auth && !req.HeaderValue("Authorization").empty();
  if (token_request && !bearerAuth(req, res, *route)) return;
  // SECURITY: a form of another site cannot send application/json without the browser asking
  // first, so requiring it closes the simple cross-site POST.
  if (req.Method != "GET" && !token_request &&
      MediaType(req.HeaderValue("Content-Type")) != "application/json") {
    return WriteError(res, 415, "Content-Type must be application/json");
  }
  if (needs_auth && !desktop() && !token_request && !hasSession(req)) {
    return WriteError(res, 401, "sign in first");
  }
  if (route == nullptr) return WriteError(res, 404, "no such endpoint");
  (this->*route->endpoint)(req, res, id);
}

// Checks an API token against the same per-host attempt list that login uses, so wrong tokens and
// wrong passwords add up to one lockout. On false the response has already been filled in and the
// caller just returns.
bool handler::bearerAuth(const Request& req, Response& res, const Route& route) const {
  const std::string host = RemoteHost(req.Remote);
  Time attempt;
  if (Duration wait = takeAttempt(host, attempt); wait > Duration::zero()) {
    SetRetryAfter(res, wait);
    WriteError(res, 429, "too many wrong tokens or passwords; try again in a minute");
    return false;
  }
  const std::string token = BearerToken(req.HeaderValue("Authorization"));
  std::optional<core::TokenInfo> info;
  // A header that yields no token skips the lookup, leaves info empty and so counts as a failed
  // attempt.
  if (!token.empty()) info = mgr_->LookupToken(token);
  // Given back before the route and scope checks, so a valid token that is refused with 403 does
  // not move its host towards the lockout.
  if (info) giveBackAttempt(host, attempt);
  if (!info) {
    log_.Warn(events::kApiTokenFailed,
              {{std::string(attr::kRemote), host}, {std::string(attr::kPath), req.Path}});
    res.Headers.emplace_back("WWW-Authenticate", "Bearer realm=\"tarnwick\"");
    WriteError(res, 401, "invalid API token");
    return false;
  }
  if (route.token != TokenUse::kRead && route.token != TokenUse::kFull) {
    WriteError(res, 403, kNeedsAdmin);
    return false;
  }
  // The method decides, not the route's kRead or kFull. This works because in the table the kRead
  // routes are GET and the kFull routes are POST or PUT; a GET route marked kFull would still
  // accept a read-only token.
  if (info->Scope != "full" && req.Method != "GET") {
    WriteError(res, 403, "this API token is read-only");
    return false;
  }
  // Reached only after the checks above, so a refused request is neither marked nor logged as a
  // use of the token.
  mgr_->TouchToken(info->ID);
  log_.Info(events::kApiTokenUsed, {{std::string(attr::kToken), info->Label},
                                    {std::string(attr::kID), info->ID},
                                    {std::string(attr::kMethod), req.Method},
                                    {std::string(attr::kPath), req.Path},
                                    {std::string(attr::kRemote), host}});
  return true;
}

// A session ends a fixed time after login; using it does not extend it. An expired one is erased
// when its cookie is next presented.
bool handler::hasSession(const Request& req) const {
  auto value = CookieValue(req, kSessionCookie);
  if (!value) return false;
  const Time t = now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*value);
  if (it == sessions_.end()) return false;
  if (it->second < t) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

// Records the attempt before its outcome is known, under the lock, so parallel guesses cannot all
// slip in below the limit. Zero means go ahead; otherwise the result is the time to wait, and at
// was not recorded, so retrying while locked out does not prolong the lockout.
Duration handler::takeAttempt(const std::string& host, Time& at) const {
  at = now();
  std::lock_guard lock(mu_);
  std::vector<Time>& times = failures_[host];
  std::erase_if(times, [&](const Time& f) { return at.Sub(f) >= kFailureWindow; });
  // The times left are younger than the window, so this is above zero, which is how callers
  // recognise a refusal. With a 60 s window and a first time 20 s old, the wait is 40 s.
  if (times.size() >= kMaxFailures) return Duration(kFailureWindow) - at.Sub(times.front());
  times.push_back(at);
  return Duration::zero();
}

// Undoes one takeAttempt, found by its time. The entry may be gone already, because a successful
// login clears the host's whole list.
void handler::giveBackAttempt(const std::string& host, Time at) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(host);
  if (it == failures_.end()) return;
  std::vector<Time>& times = it->second;
  if (auto t = std::find(times.begin(), times.end(), at); t != times.end()) times.erase(t);
  if (times.empty()) failures_.erase(it);
}

// A max_age of 0 makes the browser drop the cookie, which logout relies on. Secure is added only
// when configured, since browsers do not send such a cookie over plain HTTP.
std::string handler::cookie(std::string_view value, int max_age) const {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly{}; SameSite=Strict", kSessionCookie,
                     value, max_age, secure_ ? "; Secure" : "");
}

void handler::login(const Request& req, Response& res, std::string_view) const {
  const std::string host = RemoteHost(req.Remote);
  Time attempt;
  if (Duration wait = takeAttempt(host, attempt); wait > Duration::zero()) {
    SetRetryAfter(res, wait);
    return WriteError(res, 429, "too many wrong passwords; try again in a minute");
  }
  std::string password;
  if (!ReadJSON(req, res, {{"password", [&](const JsonValue& v, const std::string& p) {
                              return DecodeString(v, p, password);
                            }}})) {
    return giveBackAttempt(host, attempt);  // nothing was compared
  }
  if (!auth::CompareHash(hash_, password)) {
    log_.Warn(events::kAdminLoginFailed, {{std::string(attr::kRemote), host}});
    return WriteError(res, 401, "wrong password");
  }
  std::array<unsigned char, 32> bytes{};
  // The password was right, so a failure of the random source is not held against the host.
  if (Error e = RandomBytes(bytes.data(), bytes.size())) {
    giveBackAttempt(host, attempt);
    return WriteError(res, 500, "could not create a session");
  }
  const std::string id = Hex(bytes);
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    // hasSession removes an expired session only when its cookie comes back; this sweep clears
    // those that never do.
    std::erase_if(sessions_, [&](const auto& s) { return s.second < t; });
    sessions_[id] = t.Add(kSessionLifetime);
    // Drops this attempt together with the earlier failures, so no giveBackAttempt is needed on
    // success.
    failures_.erase(host);
  }
  res.Headers.emplace_back(
      "Set-Cookie", cookie(id, static_cast<int>(std::chrono::seconds(kSessionLifetime).count())));
  log_.Info(events::kAdminLogin, {{std::string(attr::kRemote), host}});
  writeStatus(res);
}

void handler::logout(const Request& req, Response& res, std::string_view) const {
  if (auto value = CookieValue(req, kSessionCookie)) {
    std::lock_guard lock(mu_);
    // Erasing the entry ends the session on the server, so a copy of the cookie kept elsewhere
    // stops working too.
    sessions_.erase(*value);
  }
  res.Headers.emplace_back("Set-Cookie", cookie("", 0));
  WriteJSONBody(res, 200, "{}");
}

}  // namespace tarnwick::admin
