// Cost of offering one activity entry to the webhooks and event commands when every queue is
// full: 20 webhooks pointed at a receiver that accepts connections but never answers, and 20
// commands whose four workers are busy running `sleep`. Deliver runs under the activity
// buffer's lock, so it must never wait: each call only counts a drop per webhook and command.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "hooks/commands.h"
#include "hooks/hooks.h"

namespace tarnwick::hooks {
namespace {

constexpr int kHooks = 20;
constexpr int kCommands = 20;

logbuf::Entry UploadEntry() {
  logbuf::Entry e;
  e.ID = 1;
  e.Time = Now();
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs = logbuf::AttrMap(std::vector<Attr>{{"proto", "sftp"},
                                              {"remote", "192.168.10.27:53122"},
                                              {"user", "alice"},
                                              {"path", "/projects/2024/quarterly-report.pdf"},
                                              {"bytes", uint64_t{1'048'576}}});
  return e;
}

// Dispatcher and runner with every queue full, torn down (programs killed, requests aborted)
// when the benchmark ends.
class FullQueues {
 public:
  FullQueues() : dispatcher_(Logger(), std::string(kUserAgent)), runner_(Logger(), 4, 64) {
    // Connections complete in the kernel's backlog; nothing ever accepts or answers them.
    silent_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!silent_.valid() || bind(silent_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(silent_.get(), 256) != 0 ||
        getsockname(silent_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/h";
    std::vector<config::HookConfig> hooks(kHooks);
    for (int i = 0; i < kHooks; ++i) hooks[i].URL = base + std::to_string(i);
    dispatcher_.Configure(hooks);

    std::vector<config::CommandConfig> commands(kCommands);
    for (int i = 0; i < kCommands; ++i) {
      commands[i].Name = "scan" + std::to_string(i);
      commands[i].Events = std::vector<std::string>{"upload"};
      commands[i].Path = "/bin/sleep";
      commands[i].Args = {"60"};
    }
    runner_.Configure(commands);

    const logbuf::Entry e = UploadEntry();
    for (int i = 0; i < 300; ++i) dispatcher_.Deliver(e);
    for (int i = 0; i < 10; ++i) runner_.Deliver(e);
    // Let the workers take their first entry and job so that the queues stay full.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 300; ++i) dispatcher_.Deliver(e);
    for (int i = 0; i < 10; ++i) runner_.Deliver(e);
    ok_ = true;
  }

  ~FullQueues() {
    runner_.Close(Duration::zero());
    dispatcher_.Close(Duration::zero());
  }

  bool ok() const { return ok_; }
  void Deliver(const logbuf::Entry& e) {
    dispatcher_.Deliver(e);
    runner_.Deliver(e);
  }
  Dispatcher& dispatcher() { return dispatcher_; }
  Runner& runner() { return runner_; }

 private:
  UniqueFd silent_;
  Dispatcher dispatcher_;
  Runner runner_;
  bool ok_ = false;
};

void BM_DeliverFullQueues(benchmark::State& state) {
  FullQueues q;
  if (!q.ok()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const logbuf::Entry e = UploadEntry();
  for (auto _ : state) q.Deliver(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverFullQueues)->UseRealTime();

// The two halves of the above, for where the time goes.
void BM_DeliverFullQueuesWebhooksOnly(benchmark::State& state) {
  FullQueues q;
  const logbuf::Entry e = UploadEntry();
  for (auto _ : state) q.dispatcher().Deliver(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverFullQueuesWebhooksOnly)->UseRealTime();

void BM_DeliverFullQueuesCommandsOnly(benchmark::State& state) {
  FullQueues q;
  const logbuf::Entry e = UploadEntry();
  for (auto _ : state) q.runner().Deliver(e);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliverFullQueuesCommandsOnly)->UseRealTime();

// The slowest single call out of many: a call that waited for a worker or a lock would show
// up here as milliseconds rather than nanoseconds.
void BM_DeliverFullQueuesWorstCall(benchmark::State& state) {
  FullQueues q;
  if (!q.ok()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const logbuf::Entry e = UploadEntry();
  using Clock = std::chrono::steady_clock;
  std::vector<int64_t> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    q.Deliver(e);
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
    state.counters["max_ns"] = static_cast<double>(ns.back());
  }
}
BENCHMARK(BM_DeliverFullQueuesWorstCall)->UseRealTime();

}  // namespace
}  // namespace tarnwick::hooks

BENCHMARK_MAIN();
