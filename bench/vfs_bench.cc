// What confinement costs: open + read + close and open + write + close of small (4 KiB) files
// through an FS (path mapping, confined lookup, permission checks, counting, the transfer event)
// against plain open/read/close on the same files. Both confinement methods are measured; the
// summary at the end prints each FS time as a multiple of the plain one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "vfs/vfs.h"

namespace tarnwick::vfs {
namespace {

// Both plain loops treat a transfer of any other length as a failure, so the files must keep
// exactly this size. The write benchmarks put the same number of bytes back, which lets reads and
// writes run in any order on one set of files.
constexpr size_t kFileSize = 4096;
constexpr int kFiles = 64;

// Enabled from INFO up like the console writer, but writes nothing: the event is built and
// handed over, as in the server, without the cost of a terminal.
class NopInfoHandler final : public Handler {
 public:
  bool Enabled(Level level) const override { return level >= Level::kInfo; }
  Error Handle(const Record&) const override { return Error(); }
  // The attributes are dropped because Handle never reads them. Returning the same kind of handler
  // keeps a derived logger enabled from INFO up.
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override {
    return std::make_shared<NopInfoHandler>();
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view) const override {
    return std::make_shared<NopInfoHandler>();
  }
};

// Atomic adds keep the totals right even when calls come from several threads.
class AtomicMeter final : public Meter {
 public:
  void Downloaded(int64_t b) override { down_ += b; }
  void FileDone() override { ++files_; }
  void Uploaded(int64_t b) override { up_ += b; }

 private:
  std::atomic<int64_t> down_{0}, up_{0}, files_{0};
};

// A shared root with a home "alice" holding projects/2024/file-N.bin.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-vfs-bench-XXXXXX");
    // mkdtemp replaces the trailing XXXXXX in place, so pattern holds the real directory name only
    // after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/alice/projects/2024");
    const std::string data(kFileSize, 'q');
    for (int i = 0; i < kFiles; ++i) {
      // The two lists run in step: for i = 0 the client path is /projects/2024/file-0.bin and the
      // host path is the root, then /alice, then that same path. One index therefore names the
      // same file for the FS and plain loops.
      client_.push_back("/projects/2024/file-" + std::to_string(i) + ".bin");
      host_.push_back(root_ + "/alice" + client_.back());
      FILE* f = std::fopen(host_.back().c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
    }
  }
  ~Fixture() {
    std::error_code ec;
    // With an error_code, a failed removal is ignored; an exception leaving a destructor would end
    // the program.
    std::filesystem::remove_all(root_, ec);
  }

  // Builds a fresh FS with its own logger and meter on the shared home directory. The benchmarks
  // call it before their timed loop, so opening the home is not part of the measured cost.
  FS Make(Confinement how) const {
    Result<Home> home = OpenHome(root_, "alice", how);
    if (!home) std::abort();
    Logger log = Logger(std::make_shared<NopInfoHandler>())
                     .With({{"proto", "sftp"}, {"remote", "192.0.2.10:50022"}, {"user", "alice"}});
    Perms perms;
    perms.Read = perms.Write = perms.Delete = perms.List = true;
    return FS(std::move(*home), perms, log, 0, std::make_shared<AtomicMeter>());
  }

  const std::string& client(int i) const { return client_[static_cast<size_t>(i)]; }
  const std::string& host(int i) const { return host_[static_cast<size_t>(i)]; }

 private:
  std::string root_;
  std::vector<std::string> client_, host_;
};

Fixture& TheFixture() {
  // Built on first use and destroyed at normal exit, so the files are written once, however often
  // the library calls the benchmark functions.
  static Fixture f;
  return f;
}

void PlainRead(benchmark::State& state) {
  const Fixture& fx = TheFixture();
  std::vector<char> buf(kFileSize);
  int i = 0;
  for (auto _ : state) {
    const int fd = ::open(fx.host(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, buf.data(), buf.size()) != static_cast<ssize_t>(kFileSize)) {
      state.SkipWithError("plain read failed");
    }
    ::close(fd);
    // Steps through the files in turn, going from 63 back to 0.
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

void FSRead(benchmark::State& state, Confinement how) {
  const Fixture& fx = TheFixture();
  FS fs = fx.Make(how);
  std::vector<std::byte> buf(kFileSize);
  int i = 0;
  for (auto _ : state) {
    Result<std::unique_ptr<File>> f = fs.Open(fx.client(i));
    if (!f || !(*f)->Read(buf) || !(*f)->Close().ok()) state.SkipWithError("FS read failed");
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

void PlainWrite(benchmark::State& state) {
  const Fixture& fx = TheFixture();
  const std::string data(kFileSize, 'w');
  int i = 0;
  for (auto _ : state) {
    // O_TRUNC empties the file first, so each iteration writes a whole file anew; FSWrite passes
    // the same flags and mode, O_CLOEXEC aside, to keep the two comparable.
    const int fd = ::open(fx.host(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(kFileSize)) {
      state.SkipWithError("plain write failed");
    }
    ::close(fd);
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

void FSWrite(benchmark::State& state, Confinement how) {
  const Fixture& fx = TheFixture();
  FS fs = fx.Make(how);
  const std::string data(kFileSize, 'w');
  int i = 0;
  for (auto _ : state) {
    Result<std::unique_ptr<File>> f = fs.OpenFile(fx.client(i), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f || !(*f)->WriteString(data) || !(*f)->Close().ok())
      state.SkipWithError("FS write failed");
    i = (i + 1) % kFiles;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(PlainRead);
// The case name becomes part of the benchmark's name, here FSRead/openat2. PrintRatios looks
// results up by these exact strings, so a renamed case loses its summary row without an error.
BENCHMARK_CAPTURE(FSRead, openat2, Confinement::kBeneath);
BENCHMARK_CAPTURE(FSRead, walk, Confinement::kWalk);
BENCHMARK(PlainWrite);
BENCHMARK_CAPTURE(FSWrite, openat2, Confinement::kBeneath);
BENCHMARK_CAPTURE(FSWrite, walk, Confinement::kWalk);

// Prints as usual and keeps each benchmark's time per iteration for the summary.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out aggregates such as mean and median. When a benchmark is repeated, each
      // repetition overwrites the one before, so the last one's times are kept.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
  }

  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"FSRead/openat2", "PlainRead"},
        {"FSRead/walk", "PlainRead"},
        {"FSWrite/openat2", "PlainWrite"},
        {"FSWrite/walk", "PlainWrite"},
    };
    // CPU time is the steadier measure on a machine shared with other work.
    std::printf("\nFS time / plain POSIX time (target for openat2: at most 1.50)\n");
    std::printf("  %-16s %6s %6s\n", "", "real", "cpu");
    for (const auto& [fs, plain] : pairs) {
      const auto a = times_.find(fs);
      const auto b = times_.find(plain);
      // A filter on the command line may leave out either half of a pair; such a row is skipped,
      // as is one whose plain time would be a zero divisor.
      if (a == times_.end() || b == times_.end() || b->second.real <= 0 || b->second.cpu <= 0) {
        continue;
      }
      // With 6 µs for the FS and 4 µs for plain calls this prints 1.50.
      std::printf("  %-16s %6.2f %6.2f\n", fs, a->second.real / b->second.real,
                  a->second.cpu / b->second.cpu);
    }
  }

 private:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  std::map<std::string, Times> times_;
};

}  // namespace
}  // namespace tarnwick::vfs

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains here is a
  // mistake and ends the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnwick::vfs::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter's times are filled in only while benchmarks report.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
