// Helpers shared by the guard tests: a clock the test moves by hand, a capture of the records
// logged, and an in-memory listener whose connections come from any address we like.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/time.h"
#include "config/config.h"
#include "guard/guard.h"
#include "support/log_capture.h"

namespace tarnwick::guard::testing {

// Starts at 2024-05-01T08:00:00Z and moves only when told; safe to read from any thread.
class FakeClock {
 public:
  explicit FakeClock(int32_t offset_seconds = 0) : offset_(offset_seconds) {}
  Time Now() const { return Time{nanos_.load(), offset_}; }
  void Advance(Duration d) { nanos_ += d.count(); }
  ClockFn Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> nanos_{int64_t{1'714'550'400} * 1'000'000'000};
  const int32_t offset_;
};

// Keeps every record; thread-safe. The guard logs through its logger as given, so binding
// attributes to that logger fails the test.
class Capture : public testutil::LogCapture {
 public:
  // Hides LogCapture::logger on purpose: the guard's logger must refuse WithAttrs.
  Logger logger() const {
    return Logger(std::make_shared<NoBinding>(LogCapture::logger().handler()));
  }

 private:
  class NoBinding final : public tarnwick::Handler {
   public:
    explicit NoBinding(std::shared_ptr<const tarnwick::Handler> next) : next_(std::move(next)) {}
    bool Enabled(Level level) const override { return next_->Enabled(level); }
    Error Handle(const Record& r) const override { return next_->Handle(r); }
    std::shared_ptr<const tarnwick::Handler> WithAttrs(std::span<const Attr>) const override {
      ADD_FAILURE() << "the guard logs through its logger as given";
      return std::make_shared<NoBinding>(next_);
    }
    std::shared_ptr<const tarnwick::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<NoBinding>(next_);
    }

   private:
    const std::shared_ptr<const tarnwick::Handler> next_;
  };
};

// A connection that only has addresses; it counts how often it was closed.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::string remote, std::shared_ptr<std::atomic<int>> closes = nullptr)
      : remote_(std::move(remote)),
        closes_(closes ? std::move(closes) : std::make_shared<std::atomic<int>>(0)) {}

  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Result<size_t> Write(std::string_view data) override { return data.size(); }
  Error Close() override {
    ++*closes_;
    return Error();
  }
  Error CloseWrite() override { return Error(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void SetIdleTimeout(Duration) override {}
  std::string LocalAddr() const override { return "192.0.2.1:21"; }
  std::string RemoteAddr() const override { return remote_; }

  const std::shared_ptr<std::atomic<int>>& closes() const { return closes_; }

 private:
  const std::string remote_;
  const std::shared_ptr<std::atomic<int>> closes_;
};

// Hands out queued connections; fails with kClosed when the queue is empty, so an Accept of the
// guard's listener that refuses everything queued ends instead of waiting.
class FakeListener final : public tarnwick::Listener {
 public:
  void Push(std::unique_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(c));
  }
  Result<std::unique_ptr<Conn>> Accept() override {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return Fail(Error(ErrorKind::kClosed, "queue empty"));
    auto c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  Error Close() override { return Error(ErrorKind::kIO, "fake close"); }
  std::string Addr() const override { return "192.0.2.1:21"; }

 private:
  std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> queue_;
};

// A guard on a fake clock and a capturing logger, with one wrapped fake listener.
class Harness {
 public:
  explicit Harness(const config::SecurityConfig& cfg, int32_t offset_seconds = 0)
      : clock(offset_seconds), g(Guard::New(log.logger(), cfg, clock.Fn())) {
    auto inner = std::make_unique<FakeListener>();
    inner_ = inner.get();
    ln = g->Listener(std::move(inner), "ftp");
  }

  // One connection from `remote` through the guard: the wrapped connection when admitted, an
  // error when refused (the guard then closed it and accepted on from the empty queue).
  Result<std::unique_ptr<Conn>> Connect(const std::string& remote) {
    auto conn = std::make_unique<FakeConn>(remote);
    last_closes = conn->closes();
    inner_->Push(std::move(conn));
    return ln->Accept();
  }

  // Connects and keeps the connection open; false when refused.
  bool Open(const std::string& remote) {
    auto c = Connect(remote);
    if (!c) return false;
    open.push_back(std::move(*c));
    return true;
  }

  // Enough wrong passwords from `remote` to ban it under the current settings.
  void Ban(const std::string& remote, int64_t failures) {
    for (int64_t i = 0; i < failures; ++i) g->LoginFailed(remote);
  }

  Capture log;
  FakeClock clock;
  std::shared_ptr<Guard> g;
  std::unique_ptr<tarnwick::Listener> ln;
  std::vector<std::unique_ptr<Conn>> open;
  std::shared_ptr<std::atomic<int>> last_closes;

 private:
  FakeListener* inner_;
};

// Settings with no limits at all, to change field by field.
inline config::SecurityConfig NoLimits() {
  config::SecurityConfig s;
  s.BanEscalation.Multiplier = 1;
  return s;
}

}  // namespace tarnwick::guard::testing
