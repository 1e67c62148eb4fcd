// Server time of the administration handler's busiest answers, called in-process (no socket):
//
//   BM_LogsAfter/10      GET /api/logs?after=N with 5000 entries held: the page's poll (10 new)
//   BM_LogsAfter/1000    the same when 1000 or more are new (the most one answer carries)
//   BM_Dashboard         GET /api/dashboard with 200 live sessions (fake listeners) and 5000
//                        entries to pick recent file events from
//   BM_CSVExport         GET /api/logs.csv of a saved log of 64 MiB on disk, the body streamed
//                        into a sink that drops it (bytes/s: the CSV written)
//   BM_SavedLogRead      reading that saved log back without writing CSV (the floor under it)
//   BM_WrongPasswords    10,000 sign-ins with a wrong password from one address (bcrypt at
//                        cost 10 for the first five, then the lockout)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "auth/auth.h"
#include "base/fs.h"
#include "core/core.h"
#include "logbuf/logbuf.h"
#include "server/server.h"

namespace tarnwick::admin {
namespace {

// A listener that serves nothing and reports a fixed list of sessions.
class FakeListener final : public server::Listener {
 public:
  explicit FakeListener(std::vector<session::Info> sessions) : sessions_(std::move(sessions)) {}
  std::string Addr() const override { return "127.0.0.1:1"; }
  bool Disconnect(std::string_view) override { return false; }
  Error Listen() override { return Error(); }
  Error Serve() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
    return Error();
  }
  std::vector<session::Info> SessionList() const override { return sessions_; }
  size_t Sessions() const override { return sessions_.size(); }
  Error Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return Error();
  }

 private:
  const std::vector<session::Info> sessions_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

class Setup {
 public:
  // `saved_mib` > 0: a saved log of about that size is written before the manager attaches it.
  explicit Setup(bool desktop, int sessions = 0, int saved_mib = 0) {
    char pattern[] = "/tmp/tarnwick-admin-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    cfg_.Root = dir_;
    cfg_.DataDir = dir_ + "/data";
    config::ServerConfig ftp;
    ftp.Protocol = "ftp";
    ftp.Bind = "127.0.0.1";
    ftp.Port = 2001;
    cfg_.Servers = OptList<config::ServerConfig>({ftp});
    cfg_.Log = config::LogConfig{saved_mib > 0, 0, 0};
    cfg_.Admin =
        config::AdminConfig{"127.0.0.1", 8080, *auth::HashPassword("right", auth::kDefaultCost)};
    (void)cfg_.Save(dir_ + "/tarnwick.json");
    if (saved_mib > 0) WriteSavedLog(saved_mib);
    buffer = logbuf::NewBuffer(5000);
    Logger log(buffer->Handler(nullptr));
    core::ManagerOptions mo;
    std::vector<session::Info> infos;
    for (int i = 0; i < sessions; ++i) {
      session::Info s;
      s.ID = "s" + std::to_string(i);
      s.Protocol = i % 2 ? "ftp" : "sftp";
      s.Remote = "192.0.2." + std::to_string(i % 250) + ":40000";
      s.User = "user" + std::to_string(i % 20);
      s.Since = Now();
      s.BytesUp = i * 1000;
      infos.push_back(s);
    }
    mo.Builders.Ftp =
        [infos](server::Params,
                std::optional<keys::TLSCertificate>) -> Result<std::unique_ptr<server::Listener>> {
      return std::unique_ptr<server::Listener>(new FakeListener(infos));
    };
    manager = core::Manager::New(dir_ + "/tarnwick.json", cfg_, log, std::move(mo));
    manager->KeepLogs(buffer);
    if (sessions > 0) (void)manager->Start();
    for (int i = 0; i < 5000; ++i) {
      log.Info(i % 3 ? "upload" : "login", {{"proto", "sftp"},
                                            {"user", "alice"},
                                            {"path", "/f" + std::to_string(i)},
                                            {"bytes", int64_t{4096}},
                                            {"remote", "192.0.2.1:40000"}});
    }
    HandlerOptions ho;
    ho.Admin = *cfg_.Admin;
    ho.Manager = manager.get();
    ho.Logs = buffer;
    ho.Log = log;
    if (desktop) ho.Desktop = std::make_unique<Desktop>();
    handler = std::move(*NewHandler(std::move(ho)));
  }
  ~Setup() {
    handler.reset();
    (void)manager->Stop();
    manager->Close();
    manager.reset();
    (void)buffer->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Response Get(const std::string& target) const {
    Request req;
    req.Method = "GET";
    const size_t q = target.find('?');
    req.Path = target.substr(0, q);
    if (q != std::string::npos) req.Query = target.substr(q + 1);
    return handler->Serve(req);
  }

  std::shared_ptr<logbuf::Buffer> buffer;
  std::unique_ptr<core::Manager> manager;
  std::unique_ptr<Handler> handler;

 private:
  void WriteSavedLog(int mib) {
    (void)MkdirAll(dir_ + "/data/logs", 0700);
    const int64_t want = int64_t{mib} << 20;
    int64_t written = 0;
    uint64_t id = 1;
    for (int seg = 1; written < want; ++seg) {
      char name[64];
      std::snprintf(name, sizeof name, "/data/logs/events-%08d.jsonl", seg);
      std::ofstream out(dir_ + name);
      for (int64_t seg_bytes = 0; seg_bytes < (8 << 20) && written < want; ++id) {
        const std::string line =
            R"({"id":)" + std::to_string(id) +
            R"(,"time":"2024-05-01T10:00:00.123Z","level":"INFO","event":"upload","attrs":{"bytes":123456,"path":"/projects/2024/report-)" +
            std::to_string(id) +
            R"(.pdf","proto":"sftp","remote":"192.0.2.17:51234","user":"alice","duration_ms":42}})"
            "\n";
        out << line;
        seg_bytes += static_cast<int64_t>(line.size());
        written += static_cast<int64_t>(line.size());
      }
    }
  }

  std::string dir_;
  config::Config cfg_;
};

void BM_LogsAfter(benchmark::State& state) {
  Setup s(true);
  const auto all = s.buffer->After(0, 5000);
  const uint64_t after = all[all.size() - static_cast<size_t>(state.range(0))].ID - 1;
  const std::string target = "/api/logs?after=" + std::to_string(after);
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = s.Get(target);
    bytes = r.Body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LogsAfter)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Dashboard(benchmark::State& state) {
  Setup s(true, 200);
  size_t bytes = 0;
  for (auto _ : state) {
    Response r = s.Get("/api/dashboard");
    bytes = r.Body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Dashboard)->Unit(benchmark::kMicrosecond);

void BM_CSVExport(benchmark::State& state) {
  Setup s(true, 0, 64);
  int64_t total = 0;
  for (auto _ : state) {
    Response r = s.Get("/api/logs.csv");
    r.Stream([&](std::string_view piece) {
      total += static_cast<int64_t>(piece.size());
      return true;
    });
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_CSVExport)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor under BM_CSVExport: reading the same saved log back (Each) without writing anything.
void BM_SavedLogRead(benchmark::State& state) {
  Setup s(true, 0, 64);
  int64_t entries = 0;
  for (auto _ : state) {
    (void)s.buffer->Each([&](const logbuf::Entry&) {
      ++entries;
      return Error();
    });
  }
  state.counters["entries"] =
      static_cast<double>(entries) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SavedLogRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WrongPasswords(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Setup s(false);
    Request req;
    req.Method = "POST";
    req.Path = "/api/login";
    req.Headers = {{"Content-Type", "application/json"}};
    req.Body = R"({"password":"wrong"})";
    req.Remote = "192.0.2.99:1234";
    state.ResumeTiming();
    int locked = 0;
    for (int i = 0; i < 10000; ++i) locked += s.handler->Serve(req).Status == 429;
    state.counters["refused_429"] = locked;
  }
}
BENCHMARK(BM_WrongPasswords)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarnwick::admin

BENCHMARK_MAIN();
