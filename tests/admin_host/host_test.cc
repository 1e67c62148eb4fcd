// The administration handler through the network host, driven by curl and by raw sockets on
// loopback: sign-in and cookie, polling the log, the configuration round trip, tokens, the
// lockout, a large CSV download, and hostile input.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "admin/http_host.h"
#include "admin/test_util.h"
#include "admin_host/raw_peer.h"
#include "base/events.h"
#include "support/host_files.h"
#include "support/ports.h"
#include "support/process.h"

namespace tarnwick::admin {
namespace {

using tarnwick::testutil::ProcessResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Env;
namespace tu = tarnwick::testutil;
using Kind = Env::Kind;
using namespace std::chrono_literals;

// The saved log is kept without limits, so that a large one stays whole.
config::Config SavedLogConfig(const tarnwick::testutil::TempDir& dir) {
  config::Config c = testutil::TestConfig(dir);
  c.Log = config::LogConfig{true, 0, 0};
  return c;
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = ServeAdmin("127.0.0.1:0", env_.cfg, env_.manager.get(), env_.buffer, env_.logger);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
    base_ = "http://" + host_->Addr();
    jar_ = env_.dir.Path("cookies");
  }

  // curl with the cookie jar; prints the body, then a line with the status.
  ProcessResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-b",
                                     jar_,   "-c",  jar_,         "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tu::Run(argv, 90s);
  }
  static int Code(const ProcessResult& r) {
    return std::atoi(r.output.substr(r.output.rfind('\n') + 1).c_str());
  }
  static std::string Body(const ProcessResult& r) {
    return r.output.substr(0, r.output.rfind('\n'));
  }
  ProcessResult Json(std::string method, std::string path, std::string body = "",
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Content-Type: application/json"};
    if (!body.empty()) {
      const std::string file = env_.dir.Path("body");
      tarnwick::testutil::WriteHostFile(file, body);
      args.insert(args.end(), {"--data-binary", "@" + file});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + path);
    return Curl(args);
  }
  void SignIn() {
    auto r = Json("POST", "/api/login", R"({"password":"correct horse"})");
    ASSERT_EQ(Code(r), 200) << r.output;
  }

  Env env_{Kind::kNetwork};
  std::unique_ptr<HttpHost> host_;
  std::string base_;
  std::string jar_;
};

TEST_F(Host, SignInCookieAndPolling) {
  auto listening = env_.capture.Named(events::kAdminListening);
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].Text("address"), host_->Addr());

  EXPECT_EQ(Code(Json("GET", "/api/status")), 401);
  SignIn();
  EXPECT_THAT(tarnwick::testutil::ReadHostFile(jar_), HasSubstr("tarnwick_session"));
  auto r = Json("GET", "/api/status");
  EXPECT_EQ(Code(r), 200);
  EXPECT_THAT(Body(r), StartsWith(R"({"version":"1.0.0","running":false)"));

  r = Json("GET", "/api/logs?after=0");
  ASSERT_EQ(Code(r), 200);
  auto first = ParseJson(Body(r));
  ASSERT_TRUE(first.has_value());
  const auto& entries = first->Find("entries")->items;
  ASSERT_FALSE(entries.empty());
  const std::string last = entries.back().Find("id")->text;
  env_.logger.Info("upload", {{"path", "/new.txt"}});
  r = Json("GET", "/api/logs?after=" + last);
  auto next = ParseJson(Body(r));
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->Find("entries")->items.size(), 1u);
  EXPECT_EQ(next->Find("entries")->items[0].Find("event")->text, "upload");

  // The page's files and their headers.
  r = Curl({"-D", "-", "-o", "/dev/null", base_ + "/"});
  EXPECT_EQ(Code(r), 200);
  EXPECT_THAT(r.output, HasSubstr("Content-Security-Policy: default-src 'self'"));
  EXPECT_THAT(r.output, HasSubstr("Content-Type: text/html; charset=utf-8"));

  EXPECT_EQ(Code(Json("POST", "/api/logout")), 200);
  EXPECT_EQ(Code(Json("GET", "/api/status")), 401);
}

TEST_F(Host, ConfigRoundTripAndTokens) {
  SignIn();
  auto got = Json("GET", "/api/config");
  ASSERT_EQ(Code(got), 200);
  const std::string hash = env_.manager->Saved().Users[0].PasswordHash;
  auto put = Json("PUT", "/api/config", Body(got));
  ASSERT_EQ(Code(put), 200) << put.output;
  auto saved = config::Load(env_.path);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Users[0].PasswordHash, hash);
  EXPECT_EQ(saved->Admin->PasswordHash, testutil::AdminHash());

  auto created = Json("POST", "/api/tokens", R"({"label":"ci","scope":"read"})");
  ASSERT_EQ(Code(created), 200);
  auto token = ParseJson(Body(created));
  ASSERT_TRUE(token.has_value());
  const std::string bearer = "Authorization: Bearer " + token->Find("token")->text;
  std::remove(jar_.c_str());  // from here on, the token alone
  auto r = Curl({"-H", bearer, base_ + "/api/dashboard"});
  EXPECT_EQ(Code(r), 200);
  EXPECT_THAT(Body(r), StartsWith(R"({"sessions":[],"counts":{})"));
  r = Json("PUT", "/api/config", Body(got), {"-H", bearer});
  EXPECT_EQ(Code(r), 403);
  EXPECT_EQ(Body(r), R"({"error":"this API token is read-only"})"
                     "\n");
  EXPECT_EQ(env_.capture.Count(events::kApiTokenUsed), 1u);
}

TEST_F(Host, LockoutWithRetryAfter) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Code(Json("POST", "/api/login", R"({"password":"nope"})")), 401);
  }
  auto r = Json("POST", "/api/login", R"({"password":"correct horse"})", {"-D", "-"});
  EXPECT_EQ(Code(r), 429);
  const size_t at = r.output.find("Retry-After: ");
  ASSERT_NE(at, std::string::npos) << r.output;
  const int secs = std::atoi(r.output.c_str() + at + 13);
  EXPECT_GE(secs, 1);
  EXPECT_LE(secs, 61);
  // 2,000 more wrong passwords from this address cost no bcrypt once it is locked out, and
  // another address is still served. (The benchmark sends 10,000.)
  std::vector<std::string> args = {
      "-o", "/dev/null", "-H", "Content-Type: application/json", "-d", R"({"password":"nope"})"};
  const std::string url = base_ + "/api/login";
  for (int i = 0; i < 200; ++i) args.push_back(url);
  for (int round = 0; round < 10; ++round) {
    auto many = Curl(args);
    ASSERT_EQ(many.status, 0) << many.output;
  }
  EXPECT_EQ(env_.capture.Count(events::kAdminLoginFailed), 5u);
  auto other = tu::Run(
      {"curl", "-sS", "--interface", "127.0.0.2", "-o", "/dev/null", "-w", "%{http_code}", "-H",
       "Content-Type: application/json", "-d", R"({"password":"correct horse"})", url},
      60s);
  EXPECT_EQ(other.output, "200");
}

TEST_F(Host, HostileInputGetsClearAnswers) {
  SignIn();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string prefix;
  } cases[] = {
      {"over the cap", std::string(2 << 20, '['), 400,
       R"({"error":"request body: larger than 1048576 bytes"})"},
      {"malformed", "{\"root\": ", 400, R"({"error":"request body: )"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), 400,
       R"({"error":"request body: )"},
      {"invalid UTF-8", "{\"root\":\"\xff\xfe\"}", 400, R"({"error":"request body: )"},
  };
  for (const Case& c : cases) {
    auto r = Json("PUT", "/api/config", c.body);
    EXPECT_EQ(Code(r), c.status) << c.name;
    EXPECT_THAT(Body(r), StartsWith(c.prefix)) << c.name;
  }
  // A body over the cap without a session is refused for the session, not read.
  std::remove(jar_.c_str());
  EXPECT_EQ(Code(Json("PUT", "/api/config", std::string(3 << 20, ' '))), 401);
  // Headers past the budget.
  auto r = Curl({"-H", "X-Big: " + std::string(100 << 10, 'a'), base_ + "/api/app"});
  EXPECT_NE(Code(r), 200);
  EXPECT_EQ(Body(Curl({base_ + "/api/app"})), "{\"desktop\":false}\n");
}

// A raw connection from `source` that sends the first bytes of a request and then nothing.
int SlowClient(const std::string& source, const std::string& addr) {
  const int fd = testing::DialFrom(source, addr);
  if (fd < 0) return -1;
  (void)::send(fd, "GET /api/app HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
  return fd;
}

using testing::ClosedWithin;

TEST(HostLimits, SlowClientsAreBoundedAndOthersServed) {
  Env env(Kind::kNetwork);
  const auto handler = std::shared_ptr<const Handler>(std::move(env.handler));
  HostOptions o;
  o.Address = "127.0.0.1:0";
  o.Handler = handler;
  o.MaxConnections = 8;
  o.MaxConnectionsPerIP = 4;
  o.RequestDeadline = 2s;
  auto host = HttpHost::Start(o);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const std::string addr = (*host)->Addr();

  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(SlowClient("127.0.0.1", addr));
  // The fifth from the same address is refused at once.
  const int extra = SlowClient("127.0.0.1", addr);
  std::string refused;
  EXPECT_TRUE(ClosedWithin(extra, 10s, &refused));
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503"));
  ::close(extra);
  // Another address is served while the slow ones hang.
  auto other = tu::Run({"curl", "-sS", "--interface", "127.0.0.2", "--max-time", "20",
                        "http://" + addr + "/api/app"},
                       30s);
  EXPECT_EQ(other.output, "{\"desktop\":false}\n");
  // The slow ones are dropped once their deadline passes (bounded wait, generous).
  for (int fd : slow) {
    EXPECT_TRUE(ClosedWithin(fd, 20s));
    ::close(fd);
  }
  (*host)->Stop();
  // The pool as a whole: more slow clients than threads, from several addresses. A host of its
  // own with a long deadline, so that no slow client is dropped (freeing a thread) while a loaded
  // machine is still opening the others.
  o.RequestDeadline = 60s;
  host = HttpHost::Start(o);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const std::string pool_addr = (*host)->Addr();
  slow.clear();
  for (int i = 0; i < 8; ++i)
    slow.push_back(SlowClient("127.0.0." + std::to_string(10 + i / 4), pool_addr));
  const int past_pool = SlowClient("127.0.0.30", pool_addr);
  refused.clear();
  EXPECT_TRUE(ClosedWithin(past_pool, 10s, &refused));
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503"));
  ::close(past_pool);
  for (int fd : slow) ::close(fd);
  (*host)->Stop();
}

config::Config RealFTPConfig(const tarnwick::testutil::TempDir& dir) {
  config::Config c = testutil::TestConfig(dir);
  c.Servers[0].Port = tarnwick::testutil::FreePort();
  (void)MkdirAll(dir.Path("root/alice"), 0755);
  return c;
}

TEST(HostLimits, FileServersKeepServingWhileTheHostIsFull) {
  Env env(Kind::kNetwork, RealFTPConfig);
  ASSERT_FALSE(env.manager->Start());
  HostOptions o;
  o.Address = "127.0.0.1:0";
  o.Handler = std::shared_ptr<const Handler>(std::move(env.handler));
  o.MaxConnections = 4;
  o.RequestDeadline = 60s;
  auto host = HttpHost::Start(std::move(o));
  ASSERT_TRUE(host.has_value());
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(SlowClient("127.0.0.1", (*host)->Addr()));
  const int refused = SlowClient("127.0.0.3", (*host)->Addr());
  std::string got;
  EXPECT_TRUE(ClosedWithin(refused, 10s, &got));
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503"));
  ::close(refused);
  auto listing =
      tu::Run({"curl", "-sS", "--max-time", "20", "--list-only",
               "ftp://alice:alice-pass@127.0.0.1:" + std::to_string(env.cfg.Servers[0].Port) + "/"},
              30s);
  EXPECT_EQ(listing.status, 0) << listing.output;
  for (int fd : slow) ::close(fd);
  (*host)->Stop();
}

TEST(HostLimits, LoopbackDecidesTLS) {
  struct {
    std::string_view host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},        {"127.1.2.3", true}, {"::1", true},
               {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},  {"::", false},
               {"192.168.1.4", false},     {"", false},         {"localhost", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(c.host), c.loopback) << c.host;
}

TEST(HostLimits, ServesHTTPSWithTheCertificate) {
  Env env(Kind::kNetwork);
  auto cert = keys::Certificate(env.dir.Path("data"), "", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  HostOptions o;
  o.Address = "127.0.0.1:0";
  o.Handler = std::shared_ptr<const Handler>(std::move(env.handler));
  o.TLS = *cert;
  auto host = HttpHost::Start(std::move(o));
  ASSERT_TRUE(host.has_value());
  const std::string url = "https://" + (*host)->Addr() + "/api/app";
  auto r = tu::Run({"curl", "-sS", "-k", "--tlsv1.2", url}, 30s);
  EXPECT_EQ(r.output, "{\"desktop\":false}\n");
  // Plain HTTP on the TLS port gets no answer of the handler.
  r = tu::Run({"curl", "-sS", "--max-time", "10", "http://" + (*host)->Addr() + "/api/app"}, 30s);
  EXPECT_NE(r.status, 0);
}

// RSS of this process in KiB.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class LargeLog : public ::testing::Test {
 protected:
  static config::Config Make(const tarnwick::testutil::TempDir& dir) {
    config::Config c = SavedLogConfig(dir);
    // A saved log of about 48 MiB in four segments, written as the store writes them.
    MkdirAll(dir.Path("data/logs"), 0700);
    std::string line;
    for (int seg = 1; seg <= 4; ++seg) {
      std::ofstream out(dir.Path("data/logs/events-0000000" + std::to_string(seg) + ".jsonl"));
      for (int i = 0; i < 100000; ++i) {
        line =
            R"({"id":)" + std::to_string(seg * 100000 + i) +
            R"(,"time":"2024-05-01T10:00:00Z","level":"INFO","event":"upload","attrs":{"bytes":1234,"path":"/some/folder/file-)" +
            std::to_string(i) +
            R"(.bin","proto":"sftp","remote":"192.0.2.1:40000","user":"alice","note":")" +
            std::string(20, 'n') + "\"}}\n";
        out << line;
      }
    }
    return c;
  }
  Env env_{Kind::kNetwork, Make};
};

// g++ says __SANITIZE_ADDRESS__, clang answers __has_feature (which g++ 12 lacks).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_CLANG_ASAN 1
#endif
#endif
#ifndef TARNWICK_CLANG_ASAN
#define TARNWICK_CLANG_ASAN 0
#endif

TEST_F(LargeLog, CSVDownloadStreamsWithFlatMemory) {
#if defined(__SANITIZE_ADDRESS__) || TARNWICK_CLANG_ASAN
  GTEST_SKIP() << "AddressSanitizer holds freed memory in quarantine: the RSS shows nothing here";
#endif
  auto host = ServeAdmin("127.0.0.1:0", env_.cfg, env_.manager.get(), env_.buffer, env_.logger);
  ASSERT_TRUE(host.has_value());
  const std::string base = "http://" + (*host)->Addr();
  const std::string jar = env_.dir.Path("jar");
  auto login = tu::Run({"curl", "-sS", "-c", jar, "-H", "Content-Type: application/json", "-d",
                        R"({"password":"correct horse"})", base + "/api/login"});
  ASSERT_EQ(login.status, 0);
  const long before = RssKiB();
  const std::string out = env_.dir.Path("log.csv");
  auto r = tu::Run(
      {"curl", "-sS", "-b", jar, "-o", out, "-w", "%{http_code}", base + "/api/logs.csv"}, 120s);
  const long after = RssKiB();
  EXPECT_EQ(r.output, "200");
  std::ifstream csv(out);
  std::string line, second;
  size_t lines = 0;
  while (std::getline(csv, line)) {
    if (++lines == 2) second = line;
  }
  // Every saved entry, far more than the 5000 held in memory, oldest first, and then the few
  // recorded since the log was attached.
  EXPECT_GT(lines, 400001u);
  EXPECT_LT(lines, 400100u);
  EXPECT_THAT(second, HasSubstr(",/some/folder/file-0.bin,"));
  // The export is streamed: the server's memory does not grow with the file (~50 MiB here).
  EXPECT_LT(after - before, 16 * 1024) << "VmRSS grew from " << before << " to " << after << " KiB";
}

}  // namespace
}  // namespace tarnwick::admin
