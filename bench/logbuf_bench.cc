// Cost of recording one activity entry through the handler chain, as the file servers do it:
// a session logger carrying proto, remote and user, and a record carrying path and bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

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

void RecordUploads(benchmark::State& state, std::shared_ptr<const tarnwick::Handler> next) {
  auto buf = NewBuffer(5000);
  Logger session =
      Logger(buf->Handler(std::move(next)))
          .With({{"proto", "sftp"}, {"remote", "192.168.10.27:53122"}, {"user", "alice"}});
  uint64_t bytes = 1'048'576;
  for (auto _ : state) {
    session.Info("upload", {{"path", "/projects/2024/quarterly-report.pdf"}, {"bytes", bytes++}});
  }
  state.SetItemsProcessed(state.iterations());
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
    AppendJSON(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryJSON);

}  // namespace
}  // namespace tarnwick::logbuf

BENCHMARK_MAIN();
