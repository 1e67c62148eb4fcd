// Cost of recording one activity entry through the handler chain, as the file servers do it:
// a session logger carrying proto, remote and user, and a record carrying path and bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "logbuf/logbuf.h"

namespace tarnwick::logbuf {
namespace {

// Enabled from INFO up like the console writer, but does nothing: leaves the buffer's own cost.
class NopInfoHandler final : public tarnwick::Handler {
 public:
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  Error Handle(const Record&) const override { return Error(); }
  std::shared_ptr<const tarnwick::Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<NopInfoHandler>();
  }
  std::shared_ptr<const tarnwick::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<NopInfoHandler>();
  }
};

// A fresh folder under /tmp, removed with everything in it at the end of the benchmark.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/tarnwick-logbuf-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void RecordUploads(benchmark::State& state, std::shared_ptr<const tarnwick::Handler> next,
                   const std::string& saved_dir = "") {
  auto buf = NewBuffer(5000);
  if (!saved_dir.empty()) {
    // The production limits; the size limit keeps long runs from filling the disk.
    if (Error err = buf->Keep({.Dir = saved_dir, .MaxBytes = 32 << 20})) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  Logger session =
      Logger(buf->Handler(std::move(next)))
          .With({{"proto", "sftp"}, {"remote", "192.168.10.27:53122"}, {"user", "alice"}});
  uint64_t bytes = 1'048'576;
  for (auto _ : state) {
    session.Info("upload", {{"path", "/projects/2024/quarterly-report.pdf"}, {"bytes", bytes++}});
  }
  state.SetItemsProcessed(state.iterations());
  (void)buf->Close();
}

void BM_BufferOnly(benchmark::State& state) {
  RecordUploads(state, std::make_shared<NopInfoHandler>());
}
BENCHMARK(BM_BufferOnly);

void BM_BufferAndConsole(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  RecordUploads(state, NewJsonLineHandler(fd, Level::kInfo));
  ::close(fd);
}
BENCHMARK(BM_BufferAndConsole);

// The same with the saved log attached: every entry is also appended to the current segment
// (one write call, no sync), with rotation every 1 MiB and pruning by size.
void BM_BufferAndSavedLog(benchmark::State& state) {
  ScratchDir dir;
  if (dir.path().empty()) {
    state.SkipWithError("cannot create a folder under /tmp");
    return;
  }
  RecordUploads(state, std::make_shared<NopInfoHandler>(), dir.path() + "/logs");
}
BENCHMARK(BM_BufferAndSavedLog);

// Start-up with a saved history: attaching a fresh buffer of 5000 to a folder of 20 000 saved
// entries reads the newest segments back until 5000 are loaded.
void BM_LoadSavedLog(benchmark::State& state) {
  ScratchDir dir;
  const std::string logs = dir.path() + "/logs";
  {
    auto buf = NewBuffer(5000);
    if (dir.path().empty() || buf->Keep({.Dir = logs})) {
      state.SkipWithError("cannot attach a saved log under /tmp");
      return;
    }
    Logger session =
        Logger(buf->Handler(nullptr))
            .With({{"proto", "sftp"}, {"remote", "192.168.10.27:53122"}, {"user", "alice"}});
    for (uint64_t i = 0; i < 20'000; ++i) {
      session.Info("upload", {{"path", "/projects/2024/quarterly-report.pdf"}, {"bytes", i}});
    }
    (void)buf->Close();
  }
  for (auto _ : state) {
    auto buf = NewBuffer(5000);
    if (Error err = buf->Keep({.Dir = logs})) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(buf->After(0, 1));
    (void)buf->Close();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_LoadSavedLog)->Unit(benchmark::kMillisecond);

// The JSON form of an entry, as the saved log, webhooks and the API write it.
void BM_EntryJSON(benchmark::State& state) {
  Entry e;
  e.ID = 123456;
  e.Time = Now();
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs.Set("proto", "sftp");
  e.Attrs.Set("remote", "192.168.10.27:53122");
  e.Attrs.Set("user", "alice");
  e.Attrs.Set("path", "/projects/2024/quarterly-report.pdf");
  e.Attrs.Set("bytes", uint64_t{1'048'576});
  std::string out;
  for (auto _ : state) {
    out.clear();
    WriteJSON(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryJSON);

}  // namespace
}  // namespace tarnwick::logbuf

BENCHMARK_MAIN();
