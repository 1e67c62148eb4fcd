#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "logbuf/internal.h"

namespace tarnwick::logbuf {

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr size_t kReadChunk = 64 << 10;

constexpr std::string_view kReportPrefix = "tarnwick: the activity log could not be written: ";

// Straight to the descriptor: this runs under the buffer's mutex, where the logger is off limits,
// and a half-written line on a failing terminal is no reason to try again.
void ReportToStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Time ModTime(const struct stat& st) {
  return Time{static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, 0};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string SegmentName(uint64_t seq) { return fmt::format("events-{:08d}.jsonl", seq); }

Result<SegmentList> ListSegments(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return Fail(Errno("open " + dir));
  SegmentList list;
  for (;;) {
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(Errno("read " + dir));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    uint64_t seq = 0;
    auto [ptr, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), seq);
    if (ec != std::errc() || ptr == middle.data()) continue;
    std::string path = JoinPath(dir, name);
    // The type as the entry itself has it: a link is not followed.
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // The program never makes folders here; one named like a segment is not one.
    if (type == DT_DIR) continue;
    (type == DT_REG ? list.paths : list.others).push_back(std::move(path));
    list.highest = std::max(list.highest, seq);
  }
  std::sort(list.paths.begin(), list.paths.end());
  std::sort(list.others.begin(), list.others.end());
  return list;
}

Error ReadSegment(const std::string& path, const Visitor& visit) {
  // SECURITY: a pipe put here would block open(2) and a link to /dev/zero would never end, both
  // before any server starts: nothing is followed or waited for, and only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return Errno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kUnsupported, path + ": not a regular file");

  auto deliver = [&](std::string_view line) -> Error {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto entry = ParseEntry(line);
    // A bad line costs only itself: it may be the half-written last line of a crashed run or
    // one being appended right now. An ID that counting cannot have reached is damage too.
    if (!entry || entry->Event.empty() || entry->ID > kMaxSavedID) return Error();
    return visit(*entry);
  };

  std::string chunk(kReadChunk, '\0');
  std::string line;       // the start of a line that continues in the next chunk
  bool skipping = false;  // inside a line too long to read: dropped up to its line feed
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read " + path);
    }
    if (n == 0) break;
    std::string_view rest(chunk.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view part = rest.substr(0, nl);
      // A line is read when it fits into kMaxLine bytes together with its line feed. An
      // oversized one (only a foreign file or a failed rotation can leave it in the middle of a
      // segment) is skipped like any other bad line, so the lines after it are not lost.
      if (!skipping && line.size() + part.size() >= kMaxLine) {
        skipping = true;
        line.clear();
      }
      if (nl == std::string_view::npos) {
        if (!skipping) line.append(part);
        break;
      }
      if (!skipping) {
        Error err;
        if (line.empty()) {
          err = deliver(part);
        } else {
          line.append(part);
          err = deliver(line);
          line.clear();
        }
        if (err) return err;
      }
      skipping = false;
      rest.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) return deliver(line);
  return Error();
}

Error EachSaved(const std::vector<std::string>& paths, const Visitor& visit) {
  for (const std::string& path : paths) {
    // The visitor's errors pass unchanged, whatever their kind; only a segment that vanished
    // before it could be opened is skipped.
    Error visitor_err;
    Error err = ReadSegment(path, [&](const Entry& e) {
      visitor_err = visit(e);
      return visitor_err;
    });
    if (visitor_err) return visitor_err;
    if (err && !err.Is(ErrorKind::kNotFound)) return err;
  }
  return Error();
}

// ---- store -----------------------------------------------------------------------------------

Store::Store(Keep keep, uint64_t seq, StoreOptions options)
    : keep_(std::move(keep)), options_(std::move(options)), seq_(seq) {
  if (!options_.now) options_.now = [] { return tarnwick::Now(); };
  if (!options_.report) options_.report = ReportToStderr;
}

void Store::SetLimits(Duration max_age, int64_t max_bytes) {
  keep_.MaxAge = max_age;
  keep_.MaxBytes = max_bytes;
}

Error Store::rotate(Time now) {
  if (seq_ == std::numeric_limits<uint64_t>::max()) {
    return Error(ErrorKind::kIO, "no segment number left in " + keep_.Dir);
  }
  std::string path = JoinPath(keep_.Dir, SegmentName(seq_ + 1));
  // Not through a link, and never waiting on a pipe (one without a reader fails at once).
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return Errno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno("stat " + path);
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kUnsupported, path + ": not a regular file");
  file_ = std::move(fd);  // closes the previous segment
  path_ = std::move(path);
  ++seq_;
  size_ = 0;
  torn_ = false;
  started_ = now;
  prune(now);
  return Error();
}

void Store::prune(Time now) {
  last_prune_ = now;
  auto list = ListSegments(keep_.Dir);
  if (!list) return;
  const std::string current = JoinPath(keep_.Dir, SegmentName(seq_));
  struct Segment {
    const std::string* path;
    int64_t size;
  };
  std::vector<Segment> kept;
  int64_t total = 0;
  for (const std::string& path : list->paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool is_current = path == current;
    // An empty old segment holds nothing worth its name in the listing.
    if (!is_current && st.st_size == 0) {
      ::unlink(path.c_str());
      continue;
    }
    if (!is_current && keep_.MaxAge > Duration::zero() && now.Sub(ModTime(st)) > keep_.MaxAge) {
      ::unlink(path.c_str());
      continue;
    }
    kept.push_back(Segment{&path, static_cast<int64_t>(st.st_size)});
    total += st.st_size;
  }
  for (const Segment& seg : kept) {
    if (keep_.MaxBytes == 0 || total <= keep_.MaxBytes || *seg.path == current) break;
    // A segment that cannot be removed still counts as removed: retrying it on every prune
    // would not free the space either, and the newer history is worth more.
    ::unlink(seg.path->c_str());
    total -= seg.size;
  }
}

Error Store::append(std::string_view data) {
  if (!file_.valid()) return Error(ErrorKind::kClosed, "no segment is open in " + keep_.Dir);
  if (torn_) {
    // The fragment left by an earlier failure stays a damaged line of its own.
    if (::write(file_.get(), "\n", 1) != 1) return Errno("write " + path_);
    torn_ = false;
    ++size_;
  }
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(file_.get(), data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("write " + path_);
      if (written > 0) {
        // Appending leaves the offset at the end of what was written: the fragment ends there.
        const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
        torn_ = end < static_cast<off_t>(written) ||
                ::ftruncate(file_.get(), end - static_cast<off_t>(written)) != 0;
      }
      return err;
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return Error();
}

void Store::write(const Entry& entry) {
  const Time now = options_.now();
  line_.clear();
  WriteJSON(line_, entry);
  line_ += '\n';
  Error err;
  // Checked before writing, so a segment ends with the line that takes it to the limit.
  if (size_ >= options_.segment_bytes || now.Sub(started_) >= options_.segment_age) {
    err = rotate(now);
  } else if (now.Sub(last_prune_) >= options_.prune_interval) {
    prune(now);
  }
  if (!err) err = append(line_);
  if (err) report(now, err);
}

void Store::report(Time now, const Error& err) {
  if (reported_ && now.Sub(last_err_) < options_.report_interval) return;
  reported_ = true;
  last_err_ = now;
  std::string line(kReportPrefix);
  line += err.message();
  line += '\n';
  options_.report(line);
}

Error Store::close() {
  if (!file_.valid()) return Error();
  if (::close(file_.release()) != 0) return Errno("close " + path_);
  return Error();
}

// ---- Buffer: the saved log -------------------------------------------------------------------

void Buffer::LoadSaved(const std::vector<std::string>& paths) {
  // Newest segments first, whole segments at a time, until the capacity is reached: start-up
  // reads only as much history as the buffer can show.
  std::vector<std::vector<Entry>> newest_first;
  size_t count = 0;
  for (auto it = paths.rbegin(); it != paths.rend() && count < capacity_; ++it) {
    std::vector<Entry> part;
    // A read error leaves what was read before it; the rest of the history still loads.
    (void)ReadSegment(*it, [&](const Entry& e) {
      part.push_back(e);
      return Error();
    });
    count += part.size();
    newest_first.push_back(std::move(part));
  }
  size_t skip = count > capacity_ ? count - capacity_ : 0;
  const bool older_left = skip > 0 || newest_first.size() < paths.size();
  entries_.reserve(2 * capacity_);
  for (auto part = newest_first.rbegin(); part != newest_first.rend(); ++part) {
    for (Entry& e : *part) {
      if (skip > 0) {
        --skip;
        continue;
      }
      entries_.push_back(std::move(e));
    }
  }
  if (entries_.empty()) return;
  // Files copied in from elsewhere may restart their numbering; readers rely on IDs increasing.
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].ID <= entries_[i - 1].ID) entries_[i].ID = entries_[i - 1].ID + 1;
  }
  last_id_ = entries_.back().ID;
  saved_ = last_id_;
  // History older than what was loaded stays on disk only: a reader from the start missed it.
  if (older_left && entries_.front().ID > 1) gone_ = entries_.front().ID - 1;
}

Error Buffer::Keep(const logbuf::Keep& k) {
  std::lock_guard lock(mu_);
  if (store_ && store_->dir() == k.Dir) {
    store_->SetLimits(k.MaxAge, k.MaxBytes);
    store_->prune(store_->now());
    return Error();
  }
  if (store_) {
    (void)store_->close();  // nothing more goes into it; its lines are all written
    store_.reset();
  }
  if (k.Dir.empty()) return Error();
  if (Error err = MkdirAll(k.Dir, 0700)) return err;
  auto list = ListSegments(k.Dir);
  if (!list) return list.error();
  // Said once per attach; reading, pruning and the export pass them over in silence.
  for (const std::string& path : list->others) {
    const std::string line = "tarnwick: the activity log skips " + path + ": not a regular file\n";
    store_options_.report ? store_options_.report(line) : ReportToStderr(line);
  }
  if (entries_.empty() && last_id_ == 0) LoadSaved(list->paths);

  auto attached = std::make_unique<Store>(k, list->highest, store_options_);
  if (Error err = attached->rotate(attached->now())) return err;
  store_ = std::move(attached);
  // Entries recorded while nothing was attached, as far as they are still held.
  for (const Entry& e : entries_) {
    if (e.ID <= saved_) continue;
    store_->write(e);
    saved_ = e.ID;
  }
  return Error();
}

Error Buffer::Close() {
  std::lock_guard lock(mu_);
  if (!store_) return Error();
  Error err = store_->close();
  store_.reset();
  return err;
}

}  // namespace tarnwick::logbuf
