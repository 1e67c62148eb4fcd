// Cost of recording one activity entry through the buffer with the manager's listener attached
// (counters, then webhooks, then commands, all under the buffer's lock), and of recognising an
// API token among the most the configuration holds.
//
//   BM_Record/0        no webhooks or commands
//   BM_Record/1        2 webhooks and 1 command whose events do not match the entries
//   BM_Record/2        2 webhooks and 1 command that want every entry, with every queue full
//                      (a receiver that never answers; commands that sleep)
//   BM_LookupToken/1   20 stored tokens, a valid one presented; /0 an unknown one
//
// The saved activity log is off: its disk writes are the saved log's own cost (logbuf_bench).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "core/core.h"
#include "logbuf/logbuf.h"

namespace tarnwick::core {
namespace {

enum Hooks { kNone = 0, kUnmatched = 1, kFull = 2 };

// A temporary folder with a configuration file, a buffer and a manager on them.
class Setup {
 public:
  explicit Setup(Hooks hooks) {
    char pattern[] = "/tmp/tarnwick-core-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    cfg_.Root = dir_;
    config::ServerConfig ftp;
    ftp.Protocol = "ftp";
    ftp.Port = 2001;
    cfg_.Servers = OptList<config::ServerConfig>({ftp});
    cfg_.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
    if (hooks != kNone) AddHooks(hooks == kFull);
    (void)cfg_.Validate();
    (void)cfg_.Save(dir_ + "/tarnwick.json");
    buffer = logbuf::NewBuffer(5000);
    log = Logger(buffer->Handler(nullptr));
    manager = Manager::New(dir_ + "/tarnwick.json", cfg_, log);
    manager->KeepLogs(buffer);
    if (hooks == kFull) {
      // Fill every queue, and let the workers take their first entry and job so they stay full.
      for (int i = 0; i < 300; ++i) Record();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int i = 0; i < 300; ++i) Record();
    }
  }
  ~Setup() {
    manager.reset();  // kills the sleeping commands, aborts the waiting requests
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Record() const {
    log.Info("upload", {{"proto", "sftp"},
                        {"remote", "192.168.10.27:53122"},
                        {"user", "alice"},
                        {"path", "/projects/2024/quarterly-report.pdf"},
                        {"bytes", uint64_t{1'048'576}}});
  }

  std::shared_ptr<logbuf::Buffer> buffer;
  Logger log;
  std::unique_ptr<Manager> manager;

 private:
  void AddHooks(bool matching) {
    // Connections complete in the kernel's backlog; nothing ever accepts or answers them.
    silent_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)bind(silent_.get(), reinterpret_cast<sockaddr*>(&addr), len);
    (void)listen(silent_.get(), 256);
    (void)getsockname(silent_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/h";
    const std::vector<std::string> events = {matching ? "upload" : "mkdir"};
    std::vector<config::HookConfig> hooks(2);
    for (size_t i = 0; i < hooks.size(); ++i) {
      hooks[i].URL = base + std::to_string(i);
      hooks[i].Events = events;
    }
    cfg_.Hooks = OptList<config::HookConfig>(hooks);
    config::CommandConfig cmd;
    cmd.Name = "scan";
    cmd.Events = OptList<std::string>(events);
    cmd.Path = "/bin/sleep";
    cmd.Args = {"60"};
    cfg_.Commands = OptList<config::CommandConfig>({cmd});
  }

  std::string dir_;
  config::Config cfg_;
  UniqueFd silent_;
};

void BM_Record(benchmark::State& state) {
  Setup s(static_cast<Hooks>(state.range(0)));
  for (auto _ : state) s.Record();
  state.SetItemsProcessed(state.iterations());
  state.counters["uploads"] = static_cast<double>(s.manager->Stats().Uploads);
}
BENCHMARK(BM_Record)->Arg(kNone)->Arg(kUnmatched)->Arg(kFull);

void BM_LookupToken(benchmark::State& state) {
  Setup s(kNone);
  std::vector<std::string> tokens;
  for (int i = 0; i < kMaxTokens; ++i) {
    auto made = s.manager->CreateToken("script " + std::to_string(i), "read");
    if (!made) {
      state.SkipWithError(made.error().message().c_str());
      return;
    }
    tokens.push_back(made->Token);
  }
  const std::string presented =
      state.range(0) != 0 ? tokens[kMaxTokens / 2] : "twk_" + std::string(64, '0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.manager->LookupToken(presented));
  }
}
BENCHMARK(BM_LookupToken)->Arg(1)->Arg(0);

}  // namespace
}  // namespace tarnwick::core

BENCHMARK_MAIN();
