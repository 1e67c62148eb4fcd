// The network host and peers on a slow line (a relay on loopback, support/slow_link.h): a large
// streamed answer read slowly and a body sent slowly both get through, however long they take,
// as long as bytes keep moving; an answer nobody reads any more ends after the I/O time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin/http_host.h"
#include "support/host_files.h"
#include "support/process.h"
#include "support/slow_link.h"
#include "support/temp_dir.h"

namespace tarnwick::admin {
namespace {

using namespace std::chrono_literals;
namespace tu = tarnwick::testutil;
using tu::SlowLink;

// The host's limits in these tests; each slow exchange lasts several of them.
constexpr auto kLimit = 1s;
// Larger than the send queue a loopback connection grows, so that the host has to wait for the
// peer to drain it.
constexpr size_t kAnswerSize = 5 << 20;
constexpr size_t kBodySize = 1000 * 1000;  // under the 1 MiB cap
// 10 KB/s for the first 32 KiB each way (over three limits), then full speed.
constexpr SlowLink::Options kSlowStart{.slice = 1 << 10, .period = 100ms, .slow_bytes = 32 << 10};

// GET /big streams kAnswerSize bytes and notes whether the peer took them all; POST /sum answers
// the body's size and digest.
class StreamHandler final : public Handler {
 public:
  explicit StreamHandler(std::string answer) : answer_(std::move(answer)) {}

  Response Serve(const Request& req) const override {
    Response res;
    if (req.Path == "/sum") {
      res.Body = Sum(req.Body);
      return res;
    }
    res.Headers = {{"Content-Type", "application/octet-stream"}};
    res.Stream = [this](const BodySink& sink) {
      for (size_t off = 0; off < answer_.size(); off += 64 << 10) {
        if (!sink(std::string_view(answer_).substr(off, 64 << 10))) {
          cut_.store(true);
          return;
        }
      }
    };
    return res;
  }

  static std::string Sum(const std::string& body) {
    return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body));
  }
  bool cut() const { return cut_.load(); }

 private:
  const std::string answer_;
  mutable std::atomic<bool> cut_{false};
};

class SlowPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    answer_ = tu::Pattern(kAnswerSize, 3);
    handler_ = std::make_shared<StreamHandler>(answer_);
    HostOptions o;
    o.Address = "127.0.0.1:0";
    o.Handler = handler_;
    o.IOTimeout = kLimit;
    o.RequestDeadline = kLimit;
    auto host = HttpHost::Start(std::move(o));
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  tu::ProcessResult Curl(const SlowLink& link, std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.back() = "http://" + link.Addr() + argv.back();
    return tu::Run(argv, 90s);
  }

  tu::TempDir dir_;
  std::string answer_;
  std::shared_ptr<StreamHandler> handler_;
  std::unique_ptr<HttpHost> host_;
};

TEST_F(SlowPeers, ASlowReaderGetsTheWholeStreamedAnswer) {
  SlowLink link(host_->Addr(), kSlowStart);
  const std::string out = dir_.Path("big");
  const auto r = Curl(link, {"-o", out, "/big"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(tu::ReadHostFile(out) == answer_);
  EXPECT_FALSE(handler_->cut());
}

TEST_F(SlowPeers, ASlowSenderGetsItsBodyRead) {
  const std::string body = tu::Pattern(kBodySize, 4);
  const std::string in = dir_.Path("body");
  tu::WriteHostFile(in, body);
  SlowLink link(host_->Addr(), kSlowStart);
  const auto r = Curl(link, {"-H", "Content-Type: application/octet-stream", "--data-binary",
                             "@" + in, "-w", "\n%{http_code}", "/sum"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, StreamHandler::Sum(body) + "\n200");
}

// A peer that stops reading: the answer ends once nothing has moved for the I/O time-out.
TEST_F(SlowPeers, AReaderThatStopsIsCutOff) {
  auto link = std::make_unique<SlowLink>(
      host_->Addr(), SlowLink::Options{.slice = 1 << 10, .period = 100ms, .stall_after = 16 << 10});
  auto curl = tu::Child::Start(
      {"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "http://" + link->Addr() + "/big"});
  ASSERT_NE(curl, nullptr);
  bool cut = false;
  for (int i = 0; i < 3000 && !(cut = handler_->cut()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cut);
  link.reset();  // the line closes, and curl ends
  EXPECT_NE(curl->Wait(30s), 0);
}

}  // namespace
}  // namespace tarnwick::admin
