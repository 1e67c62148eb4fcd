#include "hooks/hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/text.h"
#include "hooks/internal.h"
#include "hooks/test_util.h"

namespace tarnwick::hooks {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::HttpRequest;
using testing::LogCapture;
using testing::Receiver;

// Short retry waits so that retries take milliseconds.
DispatcherOptions FastOptions() {
  DispatcherOptions o;
  o.first_retry_wait = 10ms;
  o.second_retry_wait = 20ms;
  return o;
}

logbuf::Entry MakeEntry(uint64_t id, std::string event) {
  logbuf::Entry e;
  e.ID = id;
  e.Time = Time::FromUnix(1'714'557'600, 250'000'000, 2 * 3600);
  e.Level = "INFO";
  e.Event = std::move(event);
  e.Attrs = logbuf::AttrMap(std::vector<Attr>{
      {"path", "/reports/<q1>&.pdf"}, {"bytes", uint64_t{1234}}, {"user", "alice"}});
  return e;
}

config::HookConfig Hook(std::string url, std::vector<std::string> events = {},
                        std::string secret = "") {
  config::HookConfig h;
  h.URL = std::move(url);
  h.Events = std::move(events);
  h.Secret = std::move(secret);
  return h;
}

std::vector<std::string> Events(const std::vector<HttpRequest>& requests) {
  std::vector<std::string> events;
  for (const HttpRequest& r : requests) events.push_back(r.Header("x-tarnwick-event").value_or(""));
  return events;
}

TEST(SignTest, IsHmacSha256InLowerHex) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Sign("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SafeURLTest, KeepsSchemeHostPortAndPathOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"https://bob:s3cret@hooks.example.com:8443/in/events?token=abc#frag",
       "https://hooks.example.com:8443/in/events"},
      {"http://example.com/hook", "http://example.com/hook"},
      {"http://[2001:db8::1]:9000/a?b=c", "http://[2001:db8::1]:9000/a"},
      {"", ""},
      {"http://exa mple.com/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeURL(c.in), c.want) << c.in;
}

TEST(ShortenErrorTest, CutsAtOneHundredCodePoints) {
  const std::string e_acute = "\u00e9";
  std::string hundred_accents;
  std::string ninety_nine_accents;
  for (int i = 0; i < 100; ++i) hundred_accents += e_acute;
  for (int i = 0; i < 99; ++i) ninety_nine_accents += e_acute;
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"connection refused", "connection refused"},
      {std::string(100, 'a'), std::string(100, 'a')},
      {std::string(101, 'a'), std::string(99, 'a') + "\u2026"},
      {hundred_accents, hundred_accents},
      {hundred_accents + "x", ninety_nine_accents + "\u2026"},
  };
  for (const Case& c : cases) {
    const std::string got = ShortenError(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(RuneCount(got), 100u);
  }
}

TEST(ResultTest, JsonLeavesOutZeroStatusAndEmptyError) {
  const Result ok{Time::FromUnix(1'714'557'600, 500'000'000), "upload", "h:1", true, 200, "", 1};
  const Result failed{Time::FromUnix(1'714'557'600), "login", "h", false, 0, "timed <out>", 3};
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  WriteJSON(w, ok);
  WriteJSON(w, failed);
  w.EndArray();
  EXPECT_EQ(out, R"([{"time":"2024-05-01T10:00:00.5Z","event":"upload","host":"h:1","ok":true,)"
                 R"("status":200,"attempts":1},)"
                 R"({"time":"2024-05-01T10:00:00Z","event":"login","host":"h","ok":false,)"
                 R"("error":"timed \u003cout\u003e","attempts":3}])");
}

TEST(DispatcherTest, PostsTheEntryJsonWithHeadersAndSignature) {
  Receiver rx([](const HttpRequest&, size_t) { return 200; });
  LogCapture logs;
  Dispatcher d(logs.logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL("/signed"), {}, "k3y"),
                                                 Hook(rx.URL("/plain"))};
  d.Configure(hooks);
  const logbuf::Entry entry = MakeEntry(7, "upload");
  d.Deliver(entry);
  d.Close(10s);

  const std::vector<HttpRequest> got = rx.Requests();
  ASSERT_EQ(got.size(), 2u);
  for (const HttpRequest& r : got) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, logbuf::ToJSON(entry));
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("user-agent"), "tarnwick/1.0.0");
    EXPECT_EQ(r.Header("x-tarnwick-event"), "upload");
    if (r.target == "/signed") {
      EXPECT_EQ(r.Header("x-tarnwick-signature"), Sign("k3y", r.body));
    } else {
      EXPECT_EQ(r.target, "/plain");
      EXPECT_FALSE(r.Header("x-tarnwick-signature").has_value());
    }
  }
  const std::vector<Result> results = d.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const Result& r : results) {
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Attempts, 1);
    EXPECT_EQ(r.Event, "upload");
    EXPECT_EQ(r.Host, "127.0.0.1:" + std::to_string(rx.port()));
    EXPECT_TRUE(r.Error.empty());
  }
  EXPECT_TRUE(logs.Named("hook_failed").empty());
}

// The close-on-exec flags of this process's sockets connected to 127.0.0.1:`port`.
std::vector<bool> CloexecOfConnectionsTo(uint16_t port) {
  std::vector<bool> flags;
  for (const auto& f : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(f.path().filename());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return flags;
}

// libcurl's own sockets are not close-on-exec; a webhook's connection is, like every other
// descriptor of the program, so a command started meanwhile cannot inherit it.
TEST(DispatcherTest, ItsConnectionsAreCloseOnExec) {
  std::promise<std::vector<bool>> seen;
  std::future<std::vector<bool>> flags = seen.get_future();
  std::atomic<uint16_t> port = 0;
  Receiver rx([&](const HttpRequest&, size_t index) {
    // While the request waits for its answer.
    if (index == 0) seen.set_value(CloexecOfConnectionsTo(port));
    return 200;
  });
  port = rx.port();
  Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
  d.Configure(hooks);
  d.Deliver(MakeEntry(1, "upload"));
  ASSERT_EQ(flags.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(flags.get(), std::vector<bool>{true});
  d.Close(10s);
}

TEST(DispatcherTest, OwnEventsAreNeverPostedAndEventNamesAreTrimmed) {
  Receiver rx([](const HttpRequest&, size_t) { return 204; });
  Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL("/all")),
                                                 Hook(rx.URL("/uploads"), {"  upload\t"})};
  d.Configure(hooks);
  for (const char* event : {"hook_failed", "command_done", "upload", "hook_dropped", "login"}) {
    d.Deliver(MakeEntry(1, event));
  }
  d.Close(10s);

  std::vector<HttpRequest> all;
  std::vector<HttpRequest> uploads;
  for (const HttpRequest& r : rx.Requests()) (r.target == "/all" ? all : uploads).push_back(r);
  EXPECT_EQ(Events(all), (std::vector<std::string>{"command_done", "upload", "login"}));
  EXPECT_EQ(Events(uploads), (std::vector<std::string>{"upload"}));
}

TEST(DispatcherTest, RetriesOnlyMissingAnswers5xxAnd429) {
  struct Case {
    std::vector<int> answers;
    bool ok;
    int status;
    int attempts;
  };
  const Case cases[] = {
      {{503, 503, 200}, true, 200, 3},  {{429, 200}, true, 200, 2},
      {{404}, false, 404, 1},           {{302}, false, 302, 1},  // the redirect is not followed
      {{500, 502, 429}, false, 429, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    Receiver rx(
        [&](const HttpRequest&, size_t i) { return i < c.answers.size() ? c.answers[i] : 599; });
    LogCapture logs;
    Dispatcher d(logs.logger(), std::string(kUserAgent), FastOptions());
    const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
    d.Configure(hooks);
    d.Deliver(MakeEntry(1, "upload"));
    d.Close(10s);

    EXPECT_EQ(rx.Requests().size(), static_cast<size_t>(c.attempts));
    const std::vector<Result> results = d.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].OK, c.ok);
    EXPECT_EQ(results[0].Status, c.status);
    EXPECT_EQ(results[0].Attempts, c.attempts);
    EXPECT_TRUE(results[0].Error.empty());
    const auto failed = logs.Named("hook_failed");
    if (c.ok) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].level, Level::kWarn);
      EXPECT_EQ(failed[0].Keys(), (std::vector<std::string>{"url", "status"}));
      EXPECT_EQ(failed[0].Find("url")->Text(), rx.URL());
      EXPECT_EQ(failed[0].Find("status")->int64(), c.status);
    }
  }
}

TEST(DispatcherTest, ReadsAtMost64KiBOfAnAnswerAndKeepsItsStatus) {
  Receiver rx([](const HttpRequest&, size_t) { return 201; }, 1 << 20);
  Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
  d.Configure(hooks);
  d.Deliver(MakeEntry(1, "upload"));
  d.Close(10s);
  const std::vector<Result> results = d.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].OK);
  EXPECT_EQ(results[0].Status, 201);
  EXPECT_EQ(results[0].Attempts, 1);
}

// Regression: a 2xx answer whose body broke off or stalled was taken as no answer, so the entry
// the receiver had accepted was posted three times and recorded as failed. The status line is
// the answer, whatever happens after it.
TEST(DispatcherTest, AnAnswerWhoseBodyBreaksOffKeepsItsStatus) {
  using testing::Ending;
  struct Case {
    const char* name;
    Ending ending;
    int status;
  };
  const Case cases[] = {
      {"cut short", Ending::kCutShort, 200},
      {"stalled", Ending::kStalled, 202},
      {"headers stalled", Ending::kHeadersStall, 204},
      {"5xx cut short is still retried", Ending::kCutShort, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx([&](const HttpRequest&, size_t) { return c.status; }, 1000, c.ending);
    LogCapture logs;
    DispatcherOptions o = FastOptions();
    o.request_timeout = 300ms;  // how long a stalled body is waited for
    Dispatcher d(logs.logger(), std::string(kUserAgent), o);
    const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
    d.Configure(hooks);
    d.Deliver(MakeEntry(1, "upload"));
    d.Close(20s);

    const bool ok = c.status < 300;
    const int attempts = ok ? 1 : 3;
    EXPECT_EQ(rx.Requests().size(), static_cast<size_t>(attempts));
    const std::vector<Result> results = d.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].OK, ok);
    EXPECT_EQ(results[0].Status, c.status);
    EXPECT_EQ(results[0].Attempts, attempts);
    EXPECT_EQ(results[0].Error, "");
    EXPECT_EQ(logs.Count("hook_failed"), ok ? 0u : 1u);
  }
}

TEST(DispatcherTest, NoAnswerGivesShortenedErrorAfterThreeAttempts) {
  Receiver rx([](const HttpRequest&, size_t) { return -1; });
  LogCapture logs;
  DispatcherOptions o = FastOptions();
  o.request_timeout = 100ms;
  Dispatcher d(logs.logger(), std::string(kUserAgent), o);
  // The secret-looking parts of the address must not reach the log.
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(rx.port()) + "/in?key=x";
  const std::vector<config::HookConfig> hooks = {Hook(url)};
  d.Configure(hooks);
  d.Deliver(MakeEntry(1, "upload"));
  d.Deliver(MakeEntry(2, "upload"));
  d.Close(20s);

  EXPECT_EQ(rx.Requests().size(), 6u);
  const std::vector<Result> results = d.Results();
  ASSERT_EQ(results.size(), 2u);
  for (const Result& r : results) {
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Attempts, 3);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_LE(RuneCount(r.Error), 100u);
    EXPECT_EQ(r.Error.find("key=x"), std::string::npos);
  }
  // The second failure falls within the minute of the first report.
  const auto failed = logs.Named("hook_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Keys(), (std::vector<std::string>{"url", "error"}));
  EXPECT_EQ(failed[0].Find("url")->Text(), "http://127.0.0.1:" + std::to_string(rx.port()) + "/in");
  EXPECT_EQ(failed[0].Find("error")->Text(), results[1].Error);  // short enough to be whole
}

TEST(DispatcherTest, InvalidAddressFailsWithoutRequest) {
  LogCapture logs;
  Dispatcher d(logs.logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook("http://exa mple.com/")};
  d.Configure(hooks);
  d.Deliver(MakeEntry(1, "upload"));
  d.Close(10s);
  const std::vector<Result> results = d.Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Error, "invalid address");
  EXPECT_EQ(results[0].Host, "");
  EXPECT_EQ(results[0].Attempts, 3);
}

TEST(DispatcherTest, FullQueueDropsAndReportsTheCountOnce) {
  Gate gate;
  Receiver rx([&](const HttpRequest&, size_t i) {
    if (i == 0) gate.Wait();
    return 200;
  });
  LogCapture logs;
  Dispatcher d(logs.logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
  d.Configure(hooks);
  d.Deliver(MakeEntry(1, "upload"));
  ASSERT_TRUE(rx.WaitForRequests(1));  // the worker is busy with the first entry
  for (uint64_t id = 2; id <= 301; ++id) d.Deliver(MakeEntry(id, "upload"));
  gate.Open();
  d.Close(30s);

  const std::vector<HttpRequest> got = rx.Requests();
  ASSERT_EQ(got.size(), 257u);  // the busy one and a full queue of 256
  EXPECT_EQ(got.back().body, logbuf::ToJSON(MakeEntry(257, "upload")));
  const auto dropped = logs.Named("hook_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::kWarn);
  EXPECT_EQ(dropped[0].Keys(), (std::vector<std::string>{"url", "count", "reason"}));
  EXPECT_EQ(dropped[0].Find("url")->Text(), rx.URL());
  EXPECT_EQ(dropped[0].Find("count")->uint64(), 44u);
  EXPECT_EQ(dropped[0].Find("reason")->Text(), "queue is full");
}

TEST(DispatcherTest, UnchangedConfigureKeepsTheQueueAChangedOneDiscardsIt) {
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed events" : "unchanged");
    Gate gate;
    Receiver rx([&](const HttpRequest&, size_t i) {
      if (i == 0) gate.Wait();
      return 200;
    });
    Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
    const std::vector<config::HookConfig> before = {Hook(rx.URL(), {"upload"}, "s")};
    d.Configure(before);
    d.Deliver(MakeEntry(1, "upload"));
    ASSERT_TRUE(rx.WaitForRequests(1));
    for (uint64_t id = 2; id <= 4; ++id) d.Deliver(MakeEntry(id, "upload"));

    std::vector<config::HookConfig> after = before;
    if (change) after[0].Events.push_back("login");
    d.Configure(after);
    d.Deliver(MakeEntry(5, "upload"));
    gate.Open();
    d.Close(30s);

    std::vector<uint64_t> ids;
    for (const HttpRequest& r : rx.Requests()) {
      auto e = logbuf::ParseEntry(r.body);
      ASSERT_TRUE(e.has_value());
      ids.push_back(e->ID);
    }
    if (change) {
      // The request in progress was aborted without a result; 2 to 4 were discarded.
      EXPECT_EQ(ids, (std::vector<uint64_t>{1, 5}));
      ASSERT_EQ(d.Results().size(), 1u);
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
      EXPECT_EQ(d.Results().size(), 5u);
    }
  }
}

TEST(DispatcherTest, KeepsThirtyResultsNewestFirst) {
  Receiver rx([](const HttpRequest&, size_t) { return 200; });
  Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
  const std::vector<config::HookConfig> hooks = {Hook(rx.URL())};
  d.Configure(hooks);
  for (int i = 1; i <= 31; ++i) d.Deliver(MakeEntry(1, "e" + std::to_string(i)));
  d.Close(30s);
  const std::vector<Result> results = d.Results();
  ASSERT_EQ(results.size(), 30u);
  EXPECT_EQ(results.front().Event, "e31");
  EXPECT_EQ(results.back().Event, "e2");
}

TEST(DispatcherTest, DisabledHooksGetNoWorkerAndAbsentDispatcherIsEmpty) {
  Receiver rx([](const HttpRequest&, size_t) { return 200; });
  Dispatcher d(Logger(), std::string(kUserAgent), FastOptions());
  config::HookConfig off = Hook(rx.URL("/off"));
  off.Disabled = true;
  const std::vector<config::HookConfig> hooks = {off, Hook(rx.URL("/on"))};
  Configure(&d, hooks);
  Deliver(&d, MakeEntry(1, "upload"));
  Close(&d, 10s);
  const std::vector<HttpRequest> got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/on");

  Dispatcher* absent = nullptr;
  Configure(absent, hooks);
  Deliver(absent, MakeEntry(1, "upload"));
  Close(absent, 1s);
  EXPECT_TRUE(Results(absent).empty());
}

}  // namespace
}  // namespace tarnwick::hooks
