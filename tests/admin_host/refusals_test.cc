// What the host answers by itself, seen from the wire: framing refusals end the connection with
// nothing read after them, a body past the cap is answered so that clients which send before
// they read (Python's http.client, requests) see the answer, a connection over the limit is
// refused inside TLS, and a crowd of slow connections does not keep complete requests out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "admin/http_host.h"
#include "admin/test_util.h"
#include "admin_host/raw_peer.h"
#include "support/host_files.h"
#include "support/process.h"

namespace tarnwick::admin {
namespace {

using testing::ClosedWithin;
using testing::DialFrom;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Env;
namespace tu = tarnwick::testutil;
using namespace std::chrono_literals;

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Refusals : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions o;
    o.Address = "127.0.0.1:0";
    o.Handler = std::shared_ptr<const Handler>(std::move(env_.handler));
    auto host = HttpHost::Start(std::move(o));
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
  }
  // Sends `wire` on a new connection and returns all that comes back before the host closes.
  std::string Exchange(const std::string& wire) {
    const int fd = DialFrom("127.0.0.1", host_->Addr());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
    std::string got;
    const bool closed = ClosedWithin(fd, 20s, &got);
    EXPECT_TRUE(closed) << got;
    ::close(fd);
    return got;
  }

  Env env_{Env::Kind::kNetwork};
  std::unique_ptr<HttpHost> host_;
};

TEST_F(Refusals, AmbiguousFramingIsRefusedAndNothingAfterItIsRead) {
  const std::string smuggled = "GET /api/app HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  } cases[] = {
      {"length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked with length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"two lengths", "Content-Length: 0\r\nContent-Length: 5\r\n", 400},
      {"a list of two lengths", "Content-Length: 0, 5\r\n", 400},
      {"a malformed length", "Content-Length: +5\r\n", 400},
      {"another coding", "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const Case& c : cases) {
    const std::string got =
        Exchange("POST /api/app HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n0\r\n\r\n" + smuggled);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + std::to_string(c.status))) << c.name;
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n")) << c.name;
    EXPECT_THAT(got, HasSubstr(R"({"error":"request)")) << c.name;
    // One answer only: the request hidden behind it was never taken for one.
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << c.name << "\n" << got;
    EXPECT_EQ(got.find("desktop"), std::string::npos) << c.name;
  }
  // Well-framed requests in one go are each answered, in order, on the same connection.
  const std::string got =
      Exchange("POST /api/app HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}" + smuggled +
               "GET /api/app HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Count(got, "HTTP/1.1 "), 3u) << got;
  EXPECT_EQ(Count(got, R"({"desktop":false})"), 2u) << got;
}

// Python's http.client (and requests, built on it) sends the whole body before it reads a byte
// of the answer.
constexpr std::string_view kBigPut = R"(
import http.client, json, ssl, sys
scheme, addr = sys.argv[1], sys.argv[2]
host, port = addr.rsplit(":", 1)
def conn():
    if scheme == "https":
        return http.client.HTTPSConnection(host, int(port), timeout=30,
                                           context=ssl._create_unverified_context())
    return http.client.HTTPConnection(host, int(port), timeout=30)
c = conn()
c.request("POST", "/api/login", body=json.dumps({"password": "correct horse"}),
          headers={"Content-Type": "application/json"})
r = c.getresponse()
cookie = r.getheader("Set-Cookie").split(";")[0]
r.read()
c = conn()
c.request("PUT", "/api/config", body=b"[" * (3 << 20),
          headers={"Content-Type": "application/json", "Cookie": cookie})
r = c.getresponse()
print(r.status, r.read().decode())
)";

TEST(HostBodies, AnswerPastTheCapIsReadByClientsThatSendFirst) {
  for (const bool secure : {false, true}) {
    Env env(Env::Kind::kNetwork);
    HostOptions o;
    o.Address = "127.0.0.1:0";
    o.Handler = std::shared_ptr<const Handler>(std::move(env.handler));
    if (secure) {
      auto cert = keys::Certificate(env.dir.Path("data"), "", "");
      ASSERT_TRUE(cert.has_value()) << cert.error().message();
      o.TLS = *cert;
    }
    auto host = HttpHost::Start(std::move(o));
    ASSERT_TRUE(host.has_value());
    const std::string script = env.dir.Path("put.py");
    tu::WriteHostFile(script, std::string(kBigPut));
    auto r = tu::Run({"python3", script, secure ? "https" : "http", (*host)->Addr()}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "400 {\"error\":\"request body: larger than 1048576 bytes\"}\n\n")
        << (secure ? "https" : "http");
  }
}

// A peer that handshakes, then sends part of a request while every slot is taken.
constexpr std::string_view kTLSProbe = R"(
import socket, ssl, sys
host, port = sys.argv[2].rsplit(":", 1)
ctx = ssl._create_unverified_context()
s = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=30))
s.sendall(b"GET /api/app HTTP/1.1\r\nHost: a\r\n" if sys.argv[1] == "partial" else
          b"GET /api/app HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
got = b""
while True:
    try:
        piece = s.recv(4096)
    except ssl.SSLError as e:
        print("tls error:", e); break
    if not piece: break
    got += piece
print(got.decode().split("\r\n")[0])
print(got.decode().split("\r\n\r\n", 1)[-1])
)";

TEST(HostLimitsTLS, OverTheLimitIsRefusedInsideTLSAndWholeRequestsAreServed) {
  Env env(Env::Kind::kNetwork);
  auto cert = keys::Certificate(env.dir.Path("data"), "", "");
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  HostOptions o;
  o.Address = "127.0.0.1:0";
  o.Handler = std::shared_ptr<const Handler>(std::move(env.handler));
  o.TLS = *cert;
  o.MaxConnections = 2;
  o.RequestDeadline = 60s;
  o.Grace = 1s;
  auto host = HttpHost::Start(std::move(o));
  ASSERT_TRUE(host.has_value());
  const std::string addr = (*host)->Addr();
  // Two peers that never even start the handshake hold both slots.
  std::vector<int> holders;
  for (int i = 0; i < 2; ++i) holders.push_back(DialFrom("127.0.0.1", addr));
  const std::string script = env.dir.Path("probe.py");
  tu::WriteHostFile(script, std::string(kTLSProbe));
  auto r = tu::Run({"python3", script, "partial", addr}, 60s);
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), "HTTP/1.1 503 Service Unavailable")
      << r.output;
  EXPECT_THAT(r.output, HasSubstr("busy"));
  r = tu::Run({"python3", script, "whole", addr}, 60s);
  EXPECT_EQ(r.output, "HTTP/1.1 200 OK\n{\"desktop\":false}\n\n");
  for (int fd : holders) ::close(fd);
}

// Slow connections from six addresses, each sending a header line now and then and coming back
// when cut off, try to hold the host; the administrator's requests and a new sign-in, from
// another address, are all answered meanwhile.
TEST(HostLimits, ASlowFloodDoesNotKeepTheAdministratorOut) {
  Env env(Env::Kind::kNetwork);
  HostOptions o;
  o.Address = "127.0.0.1:0";
  o.Handler = std::shared_ptr<const Handler>(std::move(env.handler));
  o.Grace = 1s;
  auto host = HttpHost::Start(std::move(o));
  ASSERT_TRUE(host.has_value());
  const std::string addr = (*host)->Addr();

  constexpr int kFlood = 100;
  std::atomic<int> refused{0};
  std::atomic<int> answered_other{0};
  std::jthread flood([&](std::stop_token stop) {
    std::vector<int> fds(kFlood, -1);
    const std::string start = "GET / HTTP/1.1\r\nHost: a\r\n";
    const std::string line = "X-Slow: 1\r\n";
    while (!stop.stop_requested()) {
      for (int i = 0; i < kFlood && !stop.stop_requested(); ++i) {
        if (fds[i] < 0) {
          fds[i] = DialFrom("127.0.0." + std::to_string(11 + i % 6), addr);
          if (fds[i] >= 0) (void)::send(fds[i], start.data(), start.size(), MSG_NOSIGNAL);
          continue;
        }
        char buf[512];
        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        const bool answered = n > 0;
        const std::string_view status(buf, std::min<size_t>(12, static_cast<size_t>(n)));
        if (answered && status == "HTTP/1.1 503") {
          ++refused;
        } else if (answered && status != "HTTP/1.1 408") {  // held a slot past the deadline
          ++answered_other;
        }
        const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (answered || gone || ::send(fds[i], line.data(), line.size(), MSG_NOSIGNAL) < 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  // The flood has taken every slot once its extra connections are being turned away.
  for (int i = 0; i < 600 && refused.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(refused.load(), 0);
  EXPECT_EQ(answered_other.load(), 0);  // nothing but "busy" or "too late" for the slow ones

  const std::string base = "http://" + addr;
  const std::string jar = env.dir.Path("jar");
  auto login = tu::Run({"curl", "-sS", "--max-time", "20", "-c", jar, "-o", "/dev/null", "-w",
                        "%{http_code}", "-H", "Content-Type: application/json", "-d",
                        R"({"password":"correct horse"})", base + "/api/login"},
                       30s);
  EXPECT_EQ(login.output, "200");
  for (int i = 0; i < 10; ++i) {
    auto r = tu::Run({"curl", "-sS", "--max-time", "20", "-b", jar, "-o", "/dev/null", "-w",
                      "%{http_code}", base + "/api/status"},
                     30s);
    EXPECT_EQ(r.output, "200") << "request " << i;
  }
}

}  // namespace
}  // namespace tarnwick::admin
