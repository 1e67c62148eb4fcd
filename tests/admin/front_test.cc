// The handler's front: page headers, routing, the API guard in its order, sign-in, sessions,
// the lockout and API tokens, driven as tables of requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <regex>
#include <thread>

#include "admin/handler.h"
#include "admin/internal.h"
#include "admin/test_util.h"
#include "base/events.h"

namespace tarnwick::admin {
namespace {

using ::testing::HasSubstr;
using testutil::Env;
using Kind = Env::Kind;

// Drives the handler with single requests and checks what happens before an endpoint runs: page
// headers, routing, the cross-site, content type and sign-in checks, and token scopes. Many checks
// are rows of a table that RunCases sends in order through one Env, so state such as sessions,
// failure counts and recorded events carries over from row to row. Time comes from the Env's
// clock, which moves only when a test advances it; session expiry and lockout waits can therefore
// be checked exactly. Recorded events are counted afterwards to prove which requests were really
// examined.
constexpr std::string_view kJSON = "application/json";
const std::string kLogin = R"({"password":"correct horse"})";
// Well-formed like the body above, so a refusal comes from comparing the password and not from
// reading the body.
const std::string kWrongLogin = R"({"password":"wrong horse"})";

using testutil::Err;

// One request with its expected answer. The status is always compared, while an empty response
// only means that the body is not looked at, not that it must be empty.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<Header> headers;  // besides the cookie, when `signed_in`
  std::string body;
  bool signed_in = false;
  int status = 0;
  std::string response;  // exact body; empty: not compared
};

// Sends the rows in order against the same Env, so a row can affect the ones after it. Five wrong
// tokens or passwords in one table, for example, would lock out the rows that follow.
void RunCases(Env& env, const std::vector<Case>& cases) {
  // Copied once, so each signed-in row sends the same cookie, even if an earlier row signed in
  // again and created another session.
  const std::string session = env.session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers = c.headers;
    if (c.signed_in) headers.emplace_back("Cookie", "tarnwick_session=" + session);
    Response r = env.Do(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    if (!c.response.empty()) {
      EXPECT_EQ(r.Body, c.response);
    }
    // The no-store rule holds for refusals as well as for successes, which is why it sits here and
    // not in single rows.
    if (c.target.starts_with("/api/")) {
      EXPECT_EQ(r.HeaderValue("Cache-Control"), "no-store");
    }
  }
}

TEST(Front, PageHeadersOnEveryResponse) {
  for (Kind kind : {Kind::kNetwork, Kind::kDesktop}) {
    Env env(kind);
    // Nobody signs in, so in network mode the status request ends as a 401, while others end as
    // 404 or 405. The headers have to be there on those paths too, not only on served pages.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                          {"GET", "/missing.js"},
                                                          {"POST", "/"},
                                                          {"GET", "/api/app"},
                                                          {"GET", "/api/status"},
                                                          {"DELETE", "/api/status"},
                                                          {"GET", "/api/nothing"}}) {
      SCOPED_TRACE(method + " " + target);
      Response r = env.Do(method, target);
      EXPECT_EQ(r.HeaderValue("Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                "base-uri 'none'; form-action 'self'");
      EXPECT_EQ(r.HeaderValue("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.HeaderValue("X-Frame-Options"), "DENY");
      EXPECT_EQ(r.HeaderValue("Referrer-Policy"), "no-referrer");
    }
  }
}

TEST(Front, NetworkGuardOrderAndRouting) {
  Env env(Kind::kNetwork);
  // The session exists from here on, but a row sends its cookie only when signed_in is set.
  // Signed-in and anonymous rows can therefore stand in one table.
  env.SignIn();
  const std::vector<Header> json = {{"Content-Type", std::string(kJSON)}};
  // Rows that break two rules at once fix the order of the guard. A cross-site request without a
  // session gets 403, so that check precedes sign-in; a POST with neither type nor session gets
  // 415, so the type precedes sign-in too. DELETE on a known path without a type is also 415, and
  // becomes 404 only once the type is right. Changing the order changes which of these answers a
  // client sees.
  RunCases(
      env,
      {
          {"app is open", "GET", "/api/app", {}, "", false, 200, "{\"desktop\":false}\n"},
          {"no session", "GET", "/api/status", {}, "", false, 401, Err("sign in first")},
          {"session", "GET", "/api/status", {}, "", true, 200, ""},
          {"HEAD answers like GET", "HEAD", "/api/status", json, "", true, 200, ""},
          {"HEAD is not GET for the type check",
           "HEAD",
           "/api/status",
           {},
           "",
           true,
           415,
           Err("Content-Type must be application/json")},
          {"cross-site with a session",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", "cross-site"}},
           "",
           true,
           403,
           Err("cross-site request refused")},
          {"same-site is not same-origin",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", "same-site"}},
           "",
           true,
           403,
           Err("cross-site request refused")},
          {"cross-site before sign-in check",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", "cross-site"}},
           "",
           false,
           403,
           Err("cross-site request refused")},
          {"same-origin",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", "same-origin"}},
           "",
           true,
           200,
           ""},
          {"none", "GET", "/api/status", {{"Sec-Fetch-Site", "none"}}, "", true, 200, ""},
          {"empty header passes",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", ""}},
           "",
           true,
           200,
           ""},
          {"login as text/plain",
           "POST",
           "/api/login",
           {{"Content-Type", "text/plain"}},
           kLogin,
           false,
           415,
           Err("Content-Type must be application/json")},
          {"login with a charset",
           "POST",
           "/api/login",
           {{"Content-Type", "Application/JSON; charset=utf-8"}},
           kLogin,
           false,
           200,
           ""},
          {"unparsable media type",
           "POST",
           "/api/login",
           {{"Content-Type", "application/json; charset"}},
           kLogin,
           false,
           415,
           Err("Content-Type must be application/json")},
          {"415 before 401",
           "POST",
           "/api/start",
           {},
           "",
           false,
           415,
           Err("Content-Type must be application/json")},
          {"401 after the type", "POST", "/api/start", json, "", false, 401, Err("sign in first")},
          {"other method, JSON", "DELETE", "/api/status", json, "", false, 404,
           Err("no such endpoint")},
          {"other method, no type",
           "DELETE",
           "/api/status",
           {},
           "",
           false,
           415,
           Err("Content-Type must be application/json")},
          {"unknown path is open",
           "GET",
           "/api/nothing",
           {},
           "",
           false,
           404,
           Err("no such endpoint")},
          {"{id} is one segment", "POST", "/api/sessions/a/b/disconnect", json, "", true, 404,
           Err("no such endpoint")},
          {"empty {id}", "DELETE", "/api/tokens/", json, "", true, 404, Err("no such endpoint")},
          {"desktop routes are absent", "POST", "/api/desktop/folder", json, R"({"current":""})",
           true, 404, Err("no such endpoint")},
          {"logout needs a session", "POST", "/api/logout", json, "", false, 401,
           Err("sign in first")},
          {"login body with an unknown key", "POST", "/api/login", json,
           R"({"password":"x","user":"y"})", false, 400,
           Err(R"(request body: unknown key \"user\")")},
          {"login with an empty body", "POST", "/api/login", json, "", false, 400, ""},
      });
  // The decoder's message follows the marker.
  Response r = env.Do("POST", "/api/login", "", {{"Content-Type", "application/json"}});
  // Only the prefix is compared, so the wording of the JSON reader's own message can change
  // without touching this test.
  EXPECT_THAT(r.Body, ::testing::StartsWith(R"({"error":"request body: )"));
}

TEST(Front, DesktopModeAsksNoSignIn) {
  Env env(Kind::kDesktop);
  const std::vector<Header> json = {{"Content-Type", std::string(kJSON)}};
  // No row carries a cookie, since desktop mode has no sign-in. The type and cross-site checks
  // still apply, because a page open in a browser could otherwise send requests to the local port.
  RunCases(
      env,
      {
          {"app", "GET", "/api/app", {}, "", false, 200, "{\"desktop\":true}\n"},
          {"status without a cookie", "GET", "/api/status", {}, "", false, 200, ""},
          {"a wrong token is ignored",
           "GET",
           "/api/status",
           {{"Authorization", "Bearer nope"}},
           "",
           false,
           200,
           ""},
          {"tokens list without a cookie",
           "GET",
           "/api/tokens",
           {},
           "",
           false,
           200,
           "{\"tokens\":[],\"max\":20}\n"},
          {"no login route", "POST", "/api/login", json, kLogin, false, 404,
           Err("no such endpoint")},
          {"no logout route", "POST", "/api/logout", json, "", false, 404, Err("no such endpoint")},
          {"the type is still checked",
           "POST",
           "/api/stop",
           {},
           "",
           false,
           415,
           Err("Content-Type must be application/json")},
          {"cross-site is still refused",
           "GET",
           "/api/status",
           {{"Sec-Fetch-Site", "cross-site"}},
           "",
           false,
           403,
           Err("cross-site request refused")},
          {"folder", "POST", "/api/desktop/folder", json, R"({"current":"/home/x"})", false, 200,
           "{\"path\":\"/chosen/folder\"}\n"},
          {"folder body with an unknown key", "POST", "/api/desktop/folder", json,
           R"({"current":"","x":1})", false, 400, Err(R"(request body: unknown key \"x\")")},
      });
  // The last row of the table sent an empty "current" along with an unknown key. The value still
  // being /home/x shows that the refused body never reached the folder dialog.
  EXPECT_EQ(env.folder_asked, "/home/x");
  // An empty answer from the dialog is passed on as an empty path, not as an error.
  env.folder_answer = std::string();
  EXPECT_EQ(env.Api("POST", "/api/desktop/folder", R"({"current":""})").Body, "{\"path\":\"\"}\n");
  // A failing dialog is a 500 with its message, unlike the empty answer above.
  env.folder_answer = Fail(Error("the dialog broke"));
  Response r = env.Api("POST", "/api/desktop/folder", R"({"current":""})");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, Err("the dialog broke"));
}

TEST(Front, NetworkModeNeedsABcryptHash) {
  testutil::TempDir dir;
  auto cfg = testutil::TestConfig(dir);
  // The handler is built by hand here, without Env, because its creation is what has to fail. It
  // gets a plain pointer to the manager, which therefore has to stay alive longer than the
  // handler.
  auto mgr = core::Manager::New(dir.Path("c.json"), cfg, Logger());
  HandlerOptions ho;
  ho.Manager = mgr.get();
  // Stands for a password written where its hash belongs. The error must name the setting but not
  // repeat the value, since the message may end up on a screen or in a log.
  ho.Admin.PasswordHash = "plain text";
  auto h = NewHandler(std::move(ho));
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().message(),
              ::testing::StartsWith("admin.password_hash is not a bcrypt hash: "));
  EXPECT_THAT(h.error().message(), ::testing::Not(HasSubstr("plain text")));
  // Desktop mode does not look at the hash.
  HandlerOptions desk;
  desk.Manager = mgr.get();
  // Having a Desktop object is what selects desktop mode. The admin hash is left empty, which
  // network mode would refuse.
  desk.Desktop = std::make_unique<Desktop>();
  EXPECT_TRUE(NewHandler(std::move(desk)).has_value());
  mgr->Close();
}

TEST(Front, SignInSetsTheCookieAndRecordsEvents) {
  // The flag changes one thing in the cookie, the Secure attribute. Browsers do not send a Secure
  // cookie over plain HTTP, so setting it there would make signing in useless.
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    Env env(Kind::kNetwork, testutil::TestConfig, secure);
    Response r = env.Do("POST", "/api/login", kLogin, {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.Status, 200);
    // Max-Age is 43200 seconds, which is 12 hours, the same span the server gives a session. The
    // pattern has to match the whole header, so an extra attribute or another order fails.
    const std::string want = std::string(
                                 "tarnwick_session=[0-9a-f]{64}; Path=/; Max-Age=43200; "
                                 "HttpOnly") +
                             (secure ? "; Secure" : "") + "; SameSite=Strict";
    EXPECT_TRUE(std::regex_match(std::string(r.HeaderValue("Set-Cookie")), std::regex(want)))
        << r.HeaderValue("Set-Cookie");
    // The answer is the status.
    std::string status;
    JsonWriter w(status);
    core::WriteJSON(w, env.manager->Status());
    EXPECT_EQ(r.Body, status + "\n");
    // One sign-in gives one event. Its only attribute is the remote host without the port, so
    // nothing of the password or the session gets into the log.
    auto events = env.capture.Named(events::kAdminLogin);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Keys(), std::vector<std::string>{"remote"});
    EXPECT_EQ(events[0].Text("remote"), "192.0.2.7");

    r = env.Do("POST", "/api/login", kWrongLogin, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, Err("wrong password"));
    // A failed attempt must not hand out a cookie, even though the same client signed in a moment
    // earlier.
    EXPECT_TRUE(r.HeaderValue("Set-Cookie").empty());
    auto failed = env.capture.Named(events::kAdminLoginFailed);
    ASSERT_EQ(failed.size(), 1u);
    // Failures are logged as warnings, so they stand out from ordinary sign-ins.
    EXPECT_EQ(failed[0].level, Level::kWarn);
    EXPECT_EQ(failed[0].Text("remote"), "192.0.2.7");
  }
}

TEST(Front, SessionsLastTwelveHoursAndLogoutEndsThem) {
  Env env(Kind::kNetwork);
  env.SignIn();
  const std::string first = env.session;
  // Exactly at the twelve-hour mark the session still counts; one second later it does not. Using
  // the session in between does not extend it, as the request right after this step shows.
  env.Advance(std::chrono::hours(12));
  EXPECT_EQ(env.Api("GET", "/api/status").Status, 200);  // expiry not yet before now
  env.Advance(std::chrono::seconds(1));
  EXPECT_EQ(env.Api("GET", "/api/status").Body, Err("sign in first"));

  env.SignIn();
  // A new sign-in must make a new id and not bring back the expired one.
  ASSERT_NE(env.session, first);
  Response out = env.Api("POST", "/api/logout");
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(out.Body, "{}\n");
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path is the same as at
  // sign-in, because a browser treats a cookie with another path as a different one.
  EXPECT_EQ(out.HeaderValue("Set-Cookie"),
            "tarnwick_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(env.Api("GET", "/api/status").Body, Err("sign in first"));
  // A cookie that never was a session.
  env.session = std::string(64, 'a');
  EXPECT_EQ(env.Api("GET", "/api/status").Status, 401);
}

TEST(Front, LockoutAfterFiveWrongPasswords) {
  Env env(Kind::kNetwork);
  const std::vector<Header> json = {{"Content-Type", "application/json"}};
  // A body that cannot be read compares nothing, so it counts nothing.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(env.Do("POST", "/api/login", "{", json).Status, 400);
  // The failures fall at 0, 1, 2, 3 and 4 seconds, and the clock stands at 5 when the loop ends.
  // Each failure keeps its own time, which matters for the expiry further down.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(env.Do("POST", "/api/login", kWrongLogin, json).Status, 401) << i;
    env.Advance(std::chrono::seconds(1));
  }
  // 5 s after the first failure, plus 0.4 s: 54.6 s to wait, answered as 55.
  env.Advance(std::chrono::milliseconds(400));
  // The password is right, yet the answer is 429: a locked host is turned away before any
  // comparison, so the reply does not reveal whether the guess was good.
  Response r = env.Do("POST", "/api/login", kLogin, json);
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Body, Err("too many wrong passwords; try again in a minute"));
  EXPECT_EQ(r.HeaderValue("Retry-After"), "55");
  // Another host is not locked out.
  EXPECT_EQ(env.Do("POST", "/api/login", kLogin, json, "198.51.100.1:1").Status, 200);
  // Tokens from the locked host are refused before they are looked at.
  r = env.Do("GET", "/api/status", "", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.Body, Err("too many wrong tokens or passwords; try again in a minute"));
  // No event, because the token was never checked. Only tokens that were looked at and found wrong
  // are recorded.
  EXPECT_EQ(env.capture.Count(events::kApiTokenFailed), 0u);
  // A minute after the first failure, four remain: sign-in works and clears the list.
  env.Advance(std::chrono::milliseconds(54'600));
  // 5.4 s and 54.6 s make 60 s, at which point the failure from second 0 no longer counts. Those
  // from seconds 1 to 4 still do, one short of the limit.
  EXPECT_EQ(env.Do("POST", "/api/login", kLogin, json).Status, 200);
  // Four more wrong passwords are possible only because the sign-in cleared the list. With the
  // four old failures kept, the second of these would already be refused.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(env.Do("POST", "/api/login", kWrongLogin, json).Status, 401);
  EXPECT_EQ(env.Do("POST", "/api/login", kLogin, json).Status, 200);
  // Five from the first round and four from the second. The refused attempts in between added no
  // event.
  EXPECT_EQ(env.capture.Count(events::kAdminLoginFailed), 9u);
}

// Wrong passwords sent at once: every attempt takes its place in the count before its
// comparison, so however many arrive together, at most five are compared.
TEST(Front, ParallelWrongPasswordsAreComparedAtMostFiveTimes) {
  // A comparison long enough that all the requests are under way before the first one ends.
  Env env(Kind::kNetwork, [](const testutil::TempDir& dir) {
    config::Config c = testutil::TestConfig(dir);
    // The higher bcrypt cost of 10 is what makes a comparison slow. With a quick hash the requests
    // could finish one after another, and the test would pass without any overlap.
    c.Admin->PasswordHash = *auth::HashPassword(testutil::kAdminPassword, 10);
    return c;
  });
  constexpr int kRequests = 16;
  // Threads start at slightly different times. The latch holds each one until all 16 have arrived,
  // then lets them go together.
  std::latch go(kRequests);
  // Sized before the threads start, so each writes only its own element and no lock is needed.
  // Growing the vector from the threads would move elements under the others.
  std::vector<Response> answers(kRequests);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the answers. They
    // must not be read before that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value. By reference, a thread could see the loop's later values
      // and write into another thread's place.
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[static_cast<size_t>(i)] =
            env.Do("POST", "/api/login", kWrongLogin, {{"Content-Type", "application/json"}});
      });
    }
  }
  int compared = 0, refused = 0;
  for (const Response& r : answers) {
    if (r.Status == 401) {
      ++compared;
      EXPECT_EQ(r.Body, Err("wrong password"));
    } else {
      EXPECT_EQ(r.Status, 429) << r.Body;
      EXPECT_EQ(r.Body, Err("too many wrong passwords; try again in a minute"));
      // The wait is given in whole seconds, with one added after cutting off the fraction: 54.6 s
      // gives 55 and exactly 60 s gives 61. A client that waits this long is never early.
      EXPECT_EQ(r.HeaderValue("Retry-After"), "61");  // the clock stands still: 60 s to wait
      ++refused;
    }
  }
  // Counting a failure only after its comparison would let several requests pass the check at
  // once, and this number would be above five. Of the 16 requests, 11 must be refused.
  EXPECT_EQ(compared, kMaxFailures);
  EXPECT_EQ(refused, kRequests - kMaxFailures);
  // A refused request adds no failure event, so the log shows the comparisons made and not the
  // requests sent.
  EXPECT_EQ(env.capture.Count(events::kAdminLoginFailed), static_cast<size_t>(kMaxFailures));
}

TEST(Front, WrongTokensAndPasswordsShareTheLockout) {
  Env env(Kind::kNetwork);
  // Five different wrong tokens count together: the list belongs to the host, not to the token
  // that was tried.
  for (int i = 0; i < 5; ++i) {
    Response r =
        env.Do("GET", "/api/status", "", {{"Authorization", "Bearer wrong" + std::to_string(i)}});
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, Err("invalid API token"));
    EXPECT_EQ(r.HeaderValue("WWW-Authenticate"), "Bearer realm=\"tarnwick\"");
  }
  // The right password is refused although none was wrong before, because tokens and passwords
  // fill the same list. Separate lists would double the number of guesses a host has.
  Response r = env.Do("POST", "/api/login", kLogin, {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(r.HeaderValue("Retry-After"), "61");  // a wait of exactly 60 s
  auto failed = env.capture.Named(events::kApiTokenFailed);
  ASSERT_EQ(failed.size(), 5u);
  // The event says where the token was tried but not what it was, so a mistyped real token does
  // not end up in the log.
  EXPECT_EQ(failed[0].Keys(), (std::vector<std::string>{"remote", "path"}));
  EXPECT_EQ(failed[0].Text("path"), "/api/status");
}

TEST(Front, TokenScopes) {
  Env env(Kind::kNetwork);
  auto read = env.manager->CreateToken("reader", "read");
  auto full = env.manager->CreateToken("writer", "full");
  ASSERT_TRUE(read && full);
  // The token text is available from the creation result, so the headers are put together here and
  // reused by the rows.
  const Header rd{"Authorization", "Bearer " + read->Token};
  const Header fl{"Authorization", "Bearer " + full->Token};
  const std::string needs_admin =
      Err("this endpoint needs the signed-in administrator, not an API token");
  // None of these requests is signed in; the token alone decides. A read token may only send GET,
  // so even HEAD is refused. A full token may change things but not manage tokens or log out. The
  // content type is not asked for with a token, as the unblock row without one shows. Three rows
  // present a wrong token, which stays below the five that would lock the host out for the rest of
  // the table.
  RunCases(env, {
                    {"read: logs", "GET", "/api/logs", {rd}, "", false, 200, ""},
                    {"read: csv", "GET", "/api/logs.csv", {rd}, "", false, 200, ""},
                    {"read: put config",
                     "PUT",
                     "/api/config",
                     {rd},
                     "{}",
                     false,
                     403,
                     Err("this API token is read-only")},
                    {"read: HEAD is not GET",
                     "HEAD",
                     "/api/status",
                     {rd},
                     "",
                     false,
                     403,
                     Err("this API token is read-only")},
                    {"read: tokens", "GET", "/api/tokens", {rd}, "", false, 403, needs_admin},
                    {"full: tokens", "GET", "/api/tokens", {fl}, "", false, 403, needs_admin},
                    {"full: logout", "POST", "/api/logout", {fl}, "", false, 403, needs_admin},
                    {"full: stop with any type",
                     "POST",
                     "/api/stop",
                     {fl, {"Content-Type", "text/plain"}},
                     "",
                     false,
                     200,
                     ""},
                    {"full: unblock without a type",
                     "POST",
                     "/api/unblock",
                     {fl},
                     R"({"address":"192.0.2.1"})",
                     false,
                     200,
                     "{\"blocked\":[]}\n"},
                    {"full: body past the cap",
                     "PUT",
                     "/api/config",
                     {fl},
                     std::string(kMaxBody + 1, ' '),
                     false,
                     400,
                     Err("request body: larger than 1048576 bytes")},
                    {"lower-case scheme and spaces",
                     "GET",
                     "/api/status",
                     {{"Authorization", "bearer    " + read->Token + "  "}},
                     "",
                     false,
                     200,
                     ""},
                    {"Basic is a wrong token",
                     "GET",
                     "/api/status",
                     {{"Authorization", "Basic abc"}},
                     "",
                     false,
                     401,
                     Err("invalid API token")},
                    {"no space",
                     "GET",
                     "/api/status",
                     {{"Authorization", "Bearer"}},
                     "",
                     false,
                     401,
                     Err("invalid API token")},
                    {"upper-case token",
                     "GET",
                     "/api/status",
                     {{"Authorization", "Bearer " +
                                            [&] {
                                              // Changes only the case of the letters, to show that
                                              // tokens are compared exactly, while the word Bearer
                                              // before them may be in any case.
                                              std::string t = read->Token;
                                              for (char& c : t) c = static_cast<char>(toupper(c));
                                              return t;
                                            }()}},
                     "",
                     false,
                     401,
                     Err("invalid API token")},
                    {"app ignores tokens",
                     "GET",
                     "/api/app",
                     {{"Authorization", "Bearer zzz"}},
                     "",
                     false,
                     200,
                     ""},
                    {"fallback ignores tokens",
                     "GET",
                     "/api/zzz",
                     {{"Authorization", "Bearer zzz"}},
                     "",
                     false,
                     404,
                     Err("no such endpoint")},
                });
  // Every request let through with a token is recorded, attributes in order.
  auto used = env.capture.Named(events::kApiTokenUsed);
  // The six are logs, the CSV, stop, unblock, the body past the cap and the lower-case scheme. The
  // oversized body counts although it ends in 400, since the guard had already let the request
  // through.
  ASSERT_EQ(used.size(), 6u);
  EXPECT_EQ(used[0].Keys(), (std::vector<std::string>{"token", "id", "method", "path", "remote"}));
  EXPECT_EQ(used[0].Text("token"), "reader");
  // The event carries the token's label and id and not the token itself, so a use can be traced
  // without the log holding anything that grants access.
  EXPECT_EQ(used[0].Text("id"), read->Info.ID);
  EXPECT_EQ(used[0].Text("method"), "GET");
  EXPECT_EQ(used[0].Text("path"), "/api/logs");
  EXPECT_EQ(used[0].Text("remote"), "192.0.2.7");
  // Accepted uses are recorded on the token.
  auto tokens = env.manager->ListTokens();
  ASSERT_EQ(tokens.size(), 2u);
  // The use is stored on the token as well as logged, so the token list can show it.
  EXPECT_TRUE(tokens[0].LastUsed.has_value());
  // Basic, the missing space and the upper-case token. The app and fallback rows add nothing,
  // since those open routes do not look at the header.
  EXPECT_EQ(env.capture.Count(events::kApiTokenFailed), 3u);
}

TEST(Front, PageFiles) {
  Env env(Kind::kNetwork);
  // Both names give the same page, so a bookmark to either one works.
  for (const std::string target : {"/", "/index.html"}) {
    Response r = env.Do("GET", target);
    EXPECT_EQ(r.Status, 200) << target;
    EXPECT_EQ(r.HeaderValue("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(r.Body, HasSubstr("<html"));
  }
  // Paths that climb out with dots, plain or escaped, and an escape that cannot be decoded get the
  // same 404 as a missing file. "/api" without a slash after it is no API path and is looked up as
  // a page file.
  for (const std::string target : {"/nope.js", "/../CMakeLists.txt", "/%2e%2e/x", "/%zz", "/api"}) {
    EXPECT_EQ(env.Do("GET", target).Status, 404) << target;
  }
  // The page answers other methods with 405, whereas under /api/ a method that does not fit is a
  // 404.
  EXPECT_EQ(env.Do("POST", "/").Status, 405);
  struct {
    std::string_view name, type;
  } types[] = {
      {"app.js", "text/javascript; charset=utf-8"},     {"app.css", "text/css; charset=utf-8"},
      {"i18n.vi.js", "text/javascript; charset=utf-8"}, {"x.SVG", "image/svg+xml"},
      {"dir.js/file", "application/octet-stream"},      {"noext", "application/octet-stream"}};
  // The type follows the last extension in any case, so x.SVG is an image and i18n.vi.js a script.
  // A dot in a folder name does not count: dir.js/file has no extension and gets the general
  // binary type.
  for (const auto& t : types) EXPECT_EQ(ContentTypeFor(t.name), t.type) << t.name;
}

}  // namespace
}  // namespace tarnwick::admin
