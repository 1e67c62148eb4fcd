// Cost of admitting and releasing one connection through the guard's listener: address
// parsing, the list scans and the counting under the guard's lock, and the release on Close.
// BM_AcceptWithoutGuard is the same loop without the guard, so the difference is the guard.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "config/config.h"
#include "guard/guard.h"

namespace tarnwick::guard {
namespace {

class NullConn final : public Conn {
 public:
  explicit NullConn(const std::string* remote) : remote_(remote) {}
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Result<size_t> Write(std::string_view d) override { return d.size(); }
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  void SetIdleTimeout(Duration) override {}
  std::string LocalAddr() const override { return "192.0.2.1:21"; }
  std::string RemoteAddr() const override { return *remote_; }

 private:
  const std::string* remote_;
};

// Connections without end, from `count` client addresses in turn.
class EndlessListener final : public tarnwick::Listener {
 public:
  explicit EndlessListener(int count) {
    for (int i = 0; i < count; ++i) {
      remotes_.push_back("198.51.100." + std::to_string(i % 250 + 1) + ":" +
                         std::to_string(40000 + i));
    }
  }
  Result<std::unique_ptr<Conn>> Accept() override {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % remotes_.size();
    return std::unique_ptr<Conn>(std::make_unique<NullConn>(&remotes_[i]));
  }
  Error Close() override { return Error(); }
  std::string Addr() const override { return "192.0.2.1:21"; }

 private:
  std::vector<std::string> remotes_;
  std::atomic<size_t> next_{0};
};

// The defaults (200 connections, 20 per address, bans after 5 wrong passwords) with a short
// deny list, as a typical installation has.
config::SecurityConfig Settings() {
  config::SecurityConfig cfg = config::DefaultSecurity();
  cfg.Deny = {"203.0.113.0/24", "192.0.2.0/24", "2001:db8::/32", "10.66.0.0/16"};
  return cfg;
}

void BM_AdmitRelease(benchmark::State& state) {
  // One guard for every thread, as the servers share the manager's; every connection is
  // closed again, so runs leave it as they found it.
  static const std::shared_ptr<Guard> g = Guard::New(Logger(), Settings());
  auto ln = g->Listener(std::make_unique<EndlessListener>(64), "ftp");
  for (auto _ : state) {
    auto conn = ln->Accept();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    (*conn)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitRelease)->Threads(1)->Threads(2)->UseRealTime();

void BM_AcceptWithoutGuard(benchmark::State& state) {
  EndlessListener ln(64);
  for (auto _ : state) {
    auto conn = ln.Accept();
    (*conn)->Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptWithoutGuard);

// The question every login asks first.
void BM_Blocked(benchmark::State& state) {
  auto g = Guard::New(Logger(), Settings());
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 5; ++k) g->LoginFailed("198.51.100." + std::to_string(i + 1) + ":1");
  }
  const std::string remote = "198.51.100.200:40000";
  for (auto _ : state) benchmark::DoNotOptimize(g->Blocked(remote));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Blocked);

}  // namespace
}  // namespace tarnwick::guard

BENCHMARK_MAIN();
