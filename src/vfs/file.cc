/*
 * Wraps one open descriptor as a file or folder handle and accounts for the transfer made through
 * it. Operations hold fd_mu_ shared and test closed_ first, so the descriptor stays open while
 * they run; closing takes the same lock exclusively. Calls that use the descriptor's own offset
 * also take pos_mu_, after fd_mu_, to keep pos_ in step with the kernel. Reads and writes add to
 * byte counters, and size refusals and write errors are remembered. The first Close turns that
 * state into a single upload or download event, or its failed form, and later calls get the stored
 * result.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "base/events.h"
#include "vfs/internal.h"

namespace tarnwick::vfs {

using internal::PathError;

namespace {

Error FileClosed(std::string_view op, std::string_view name) {
  return PathError(op, name, Error(ErrorKind::kClosed, "file already closed"));
}

// Writes all of `data`, at `offset` or (offset < 0) at the descriptor's offset. Returns the bytes
// written and the errno that stopped it (0 when all were written).
std::pair<size_t, int> WriteAll(int fd, std::span<const std::byte> data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    // The offset is worked out again on each turn, so a short write resumes where it stopped: 10
    // bytes at offset 100, of which 4 are taken, go on with 6 bytes at 104.
    const ssize_t n = offset < 0 ? ::write(fd, data.data() + done, data.size() - done)
                                 : ::pwrite(fd, data.data() + done, data.size() - done,
                                            offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    if (n == 0) return {done, EIO};  // no progress: report instead of spinning
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

}  // namespace

// Owns the DIR and, through closedir, the descriptor beneath it, so resetting the pointer frees
// both.
struct File::DirStream {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d;
};

// Takes over the descriptor. `writing` selects upload or download reporting at close, `fresh`
// allows an oversized upload to be unlinked, and `appending` makes the size check start from the
// end of the file instead of pos_.
File::File(std::shared_ptr<const FSCore> fs, UniqueFd fd, std::string name, std::string local,
           Kind kind, bool writing, bool fresh, bool appending)
    : fs_(std::move(fs)),
      f_(std::move(fd)),
      name_(std::move(name)),
      local_(std::move(local)),
      kind_(kind),
      writing_(writing),
      fresh_(fresh),
      appending_(appending) {}

// The result is dropped because a destructor cannot report it. After an explicit Close this does
// nothing more, so no second event is logged.
File::~File() { (void)Close(); }

// Looks the kind up once and caches it. The caller must hold fd_mu_ and know that the file is
// still open. Relaxed order is enough: racing threads work out the same answer, and no other data
// depends on it.
File::Kind File::kind() {
  Kind k = kind_.load(std::memory_order_relaxed);
  if (k != Kind::kUnknown) return k;
  struct stat st {};
  // A descriptor we hold does not fail fstat in practice; call it a file if it does.
  k = ::fstat(f_.get(), &st) == 0 && S_ISDIR(st.st_mode) ? Kind::kDir : Kind::kFile;
  kind_.store(k, std::memory_order_relaxed);
  return k;
}

bool File::IsDir() {
  std::shared_lock lock(fd_mu_);
  // The descriptor is gone by now, so only the cached kind can answer; one that is still unknown
  // yields false.
  if (closed_) return kind_.load(std::memory_order_relaxed) == Kind::kDir;
  return kind() == Kind::kDir;
}

void File::CountRead(size_t n) {
  // A count of 0 may just be the end of the file or an empty buffer, so it must not settle the
  // kind.
  if (n == 0) return;
  // Only files yield bytes: a read on a folder fails with EISDIR.
  kind_.store(Kind::kFile, std::memory_order_relaxed);
  read_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (fs_->meter) fs_->meter->Downloaded(static_cast<int64_t>(n));
}

void File::CountWritten(size_t n) {
  if (n == 0) return;
  written_.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  if (fs_->meter) fs_->meter->Uploaded(static_cast<int64_t>(n));
}

// `n` is the size the file would reach, not the number of bytes being written. A limit of 0 or
// less means none; with a limit of 1000, 1000 passes and 1001 is refused. The refusal sticks:
// too_large_ is not cleared, so Close reports a failure even if later writes fit.
Error File::fits(int64_t n) {
  if (fs_->max_size > 0 && n > fs_->max_size) {
    too_large_.store(true);
    return PathError("write", name_, internal::TooLargeError());
  }
  return Error();
}

Result<size_t> File::Read(std::span<std::byte> buf) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("read", name_));
  // Held across the system call and the update of pos_; otherwise two readers could leave pos_
  // different from the descriptor's offset.
  std::lock_guard pos_lock(pos_mu_);
  ssize_t n;
  do {
    n = ::read(f_.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EISDIR) kind_.store(Kind::kDir, std::memory_order_relaxed);
    return Fail(PathError("read", name_, errno));
  }
  pos_ += n;
  CountRead(static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

// Keeps reading until the buffer is full or the file ends, so a short result means the end was
// reached: 100 bytes asked for at offset 950 of a 1000-byte file give 50, then 0, and 50 is
// returned. pread leaves the shared offset alone, so pos_mu_ is not needed and calls can run in
// parallel.
Result<size_t> File::ReadAt(std::span<std::byte> buf, int64_t offset) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("read", name_));
  if (offset < 0) return Fail(PathError("read", name_, EINVAL));
  size_t done = 0;
  int code = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(f_.get(), buf.data() + done, buf.size() - done,
                              offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      code = errno;
      if (code == EISDIR) kind_.store(Kind::kDir, std::memory_order_relaxed);
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Counted before the error is looked at: bytes read ahead of a failure still show in the totals,
  // though the caller gets only the error.
  CountRead(done);
  if (code != 0) return Fail(PathError("read", name_, code));
  return done;
}

// Checks the whole request before its first byte is written, so a refusal leaves the file as it
// was. The caller must hold pos_mu_. With a limit of 1000 and pos_ at 900, 100 bytes pass and 101
// do not.
Error File::FitsAtOffset(size_t n) {
  if (fs_->max_size <= 0) return Error();
  int64_t start = pos_;
  if (appending_) {
    // The write lands at the end, wherever that is now.
    struct stat st {};
    if (::fstat(f_.get(), &st) != 0) return PathError("write", name_, errno);
    start = st.st_size;
  }
  int64_t end = 0;
  // A sum beyond the int64_t range is pinned to the maximum, as a wrapped negative end would pass
  // the limit check.
  if (__builtin_add_overflow(start, static_cast<int64_t>(n), &end)) {
    end = std::numeric_limits<int64_t>::max();
  }
  return fits(end);
}

Result<size_t> File::Write(std::span<const std::byte> data) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("write", name_));
  std::lock_guard pos_lock(pos_mu_);
  if (Error err = FitsAtOffset(data.size())) return Fail(err);
  const auto [done, code] = WriteAll(f_.get(), data, -1);
  // Done before the error check, because a failed write may have stored part of the data and moved
  // the offset: 10 of 30 bytes still count as 10.
  pos_ += static_cast<int64_t>(done);
  CountWritten(done);
  if (code != 0) return Fail(WriteFailed(code));
  return done;
}

// Moves exactly `n` bytes from the pipe or fails; the limit is checked against all of `n` first.
// splice moves the data without a copy through user memory.
Result<size_t> File::WriteFromPipe(int pipe_fd, size_t n) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("write", name_));
  std::lock_guard pos_lock(pos_mu_);
  if (Error err = FitsAtOffset(n)) return Fail(err);
  size_t done = 0;
  int code = 0;
  while (done < n) {
    const ssize_t m = ::splice(pipe_fd, nullptr, f_.get(), nullptr, n - done, SPLICE_F_MOVE);
    if (m > 0) {
      done += static_cast<size_t>(m);
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    // Linux also gives EINVAL for a target opened with O_APPEND, so appends take this path too.
    // `done` is kept, and the copy goes on from the current offset.
    if (m < 0 && errno == EINVAL) {
      // This file system cannot splice: copy the rest through memory.
      std::byte buf[64 * 1024];
      while (done < n && code == 0) {
        // Capped at what is still owed, so bytes after the promised `n` stay in the pipe.
        const ssize_t r = ::read(pipe_fd, buf, std::min(sizeof buf, n - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          code = r < 0 ? errno : EIO;  // the caller promised the bytes: a short pipe is a fault
          break;
        }
        const auto [w, wcode] = WriteAll(f_.get(), std::span(buf, static_cast<size_t>(r)), -1);
        done += w;
        code = wcode;
      }
      break;
    }
    code = m < 0 ? errno : EIO;
    break;
  }
  pos_ += static_cast<int64_t>(done);
  CountWritten(done);
  if (code != 0) return Fail(WriteFailed(code));
  return done;
}

// Makes one transfer of at most `max` bytes, which may send fewer, and 0 at the end of the file.
// The null offset makes sendfile use and advance the file's own offset, hence the update of pos_.
Result<size_t> File::SendTo(int out_fd, size_t max) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("read", name_));
  std::lock_guard pos_lock(pos_mu_);
  ssize_t n;
  do {
    n = ::sendfile(out_fd, f_.get(), nullptr, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EISDIR) kind_.store(Kind::kDir, std::memory_order_relaxed);
    // Given its own error kind so that a caller can tell this case from a real read error and use
    // Read instead.
    if (errno == EINVAL || errno == ENOSYS) {
      return Fail(PathError("read", name_, Error(ErrorKind::kUnsupported, "cannot send directly")));
    }
    return Fail(PathError("read", name_, errno));
  }
  pos_ += n;
  CountRead(static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

Result<size_t> File::WriteString(std::string_view data) {
  return Write(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

Result<size_t> File::WriteAt(std::span<const std::byte> data, int64_t offset) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("write", name_));
  // Must be refused here, since WriteAll takes a negative offset to mean the descriptor's current
  // one.
  if (offset < 0) return Fail(PathError("write", name_, EINVAL));
  int64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<int64_t>(data.size()), &end)) {
    end = std::numeric_limits<int64_t>::max();
  }
  if (Error err = fits(end)) return Fail(err);
  const auto [done, code] = WriteAll(f_.get(), data, offset);
  CountWritten(done);
  if (code != 0) return Fail(WriteFailed(code));
  return done;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("seek", name_));
  std::lock_guard pos_lock(pos_mu_);
  const off_t r = ::lseek(f_.get(), offset, whence);
  if (r < 0) return Fail(PathError("seek", name_, errno));
  // Takes the kernel's result rather than `offset`, which may be relative: -10 from SEEK_END in a
  // 100-byte file gives 90. A failed seek leaves pos_ unchanged.
  pos_ = r;
  return static_cast<int64_t>(r);
}

Error File::Truncate(int64_t size) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return FileClosed("truncate", name_);
  // Growing past the limit is refused like an oversized write, and it marks the transfer as too
  // large as well.
  if (Error err = fits(size)) return err;
  if (::ftruncate(f_.get(), size) != 0) return PathError("truncate", name_, errno);
  return Error();
}

Result<FileInfo> File::Stat() {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("stat", name_));
  struct stat st {};
  if (::fstat(f_.get(), &st) != 0) return Fail(PathError("stat", name_, errno));
  return internal::InfoFromStat(BaseName(local_), st);
}

Error File::Sync() {
  std::shared_lock lock(fd_mu_);
  if (closed_) return FileClosed("sync", name_);
  if (::fsync(f_.get()) != 0) return PathError("sync", name_, errno);
  return Error();
}

// The stream is kept between calls, so each call continues where the last one stopped. A count of
// 0 or less reads all that remains, and once the end is reached the result is an empty list, not
// an error.
Result<std::vector<FileInfo>> File::ReadEntries(int count, bool stat_entries) {
  std::shared_lock lock(fd_mu_);
  if (closed_) return Fail(FileClosed("readdir", name_));
  std::lock_guard dir_lock(dir_mu_);
  if (!dir_stream_) {
    // The stream gets its own descriptor: closedir must not close f_.
    const int fd = ::fcntl(f_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(PathError("readdir", name_, errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // Saved first because the close below may overwrite errno. That close is needed since a
      // failed fdopendir does not take the descriptor over.
      const int code = errno;
      ::close(fd);
      return Fail(PathError("readdir", name_, code));
    }
    dir_stream_ = std::make_unique<DirStream>();
    dir_stream_->d.reset(d);
  }
  std::vector<FileInfo> out;
  if (Error err = internal::ReadEntries(dir_stream_->d.get(), count, stat_entries, out)) {
    return Fail(PathError("readdir", name_, err));
  }
  return out;
}

Result<std::vector<FileInfo>> File::Readdir(int count) { return ReadEntries(count, true); }

Result<std::vector<std::string>> File::Readdirnames(int count) {
  // Without stat_entries no status call is made per entry; only the names are filled in reliably.
  Result<std::vector<FileInfo>> entries = ReadEntries(count, false);
  if (!entries) return Fail(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (FileInfo& fi : *entries) names.push_back(std::move(fi.Name));
  return names;
}

Error File::WriteFailed(int sys_errno) {
  // Bytes the disk did not take (full, quota, I/O error) leave the upload incomplete, whatever
  // the protocol does next: its end is a failure with this error, not an "upload".
  Error err = PathError("write", name_, sys_errno);
  TransferError(err);
  return err;
}

// Keeps the first error, which later ones do not replace. It shows up in the event logged by
// Close, so it has to be recorded before then.
void File::TransferError(const Error& err) {
  if (err.ok()) return;
  std::lock_guard lock(failed_mu_);
  if (failed_.ok()) failed_ = err;
}

Error File::Close() {
  // Held during DoClose, so a second caller waits and then gets the same result.
  std::lock_guard lock(close_mu_);
  if (!close_done_) {
    close_err_ = DoClose();
    close_done_ = true;
  }
  return close_err_;
}

Error File::DoClose() {
  Error err;
  bool is_dir = false;
  {
    // Waits for reads and writes in flight, so the counts below are final.
    std::unique_lock lock(fd_mu_);
    // Must run before the descriptor is released, as kind() may need fstat. Bytes already read
    // prove it is a file, which spares the lookup.
    if (!writing_ && read_.load() == 0) is_dir = kind() == Kind::kDir;
    closed_ = true;
    {
      std::lock_guard dir_lock(dir_mu_);
      dir_stream_.reset();
    }
    // Linux releases the descriptor even when close reports an error: never retry.
    if (::close(f_.release()) != 0) err = PathError("close", name_, errno);
  }
  // Listing a folder is not a download, so it logs no event and does not reach FileDone.
  if (is_dir) return err;
  // A file system that reports a lost write only at close (NFS, a full disk on some) has not
  // stored the upload either.
  if (writing_ && err) TransferError(err);

  const std::string_view event = writing_ ? events::kUpload : events::kDownload;
  const std::string_view failed_event = writing_ ? events::kUploadFailed : events::kDownloadFailed;
  const int64_t bytes = writing_ ? written_.load() : read_.load();
  Error failed;
  {
    std::lock_guard lock(failed_mu_);
    failed = failed_;
  }
  const FSCore& c = *fs_;
  // Tested before `failed`, so the size limit is the reported cause when both are set. If a fresh
  // upload stores 1000 bytes and the next write is refused, the file is unlinked and the failed
  // event still says 1000 bytes.
  if (too_large_.load()) {
    if (fresh_) {
      // A created or emptied upload is not left behind half-written.
      Result<internal::Parent> p = internal::OpenParent(c.root.get(), c.how, local_);
      if (p) (void)::unlinkat(p->fd, p->base.c_str(), 0);
    }
    c.log.Warn(failed_event, {{events::attr::kPath, name_},
                              {events::attr::kBytes, bytes},
                              {events::attr::kError, std::string(kTooLargeText)}});
  } else if (failed) {
    c.log.Warn(failed_event, {{events::attr::kPath, name_},
                              {events::attr::kBytes, bytes},
                              {events::attr::kError, failed.message()}});
  } else {
    if (c.meter) c.meter->FileDone();
    c.log.Info(event, {{events::attr::kPath, name_}, {events::attr::kBytes, bytes}});
  }
  // Carries only the error of close itself; an earlier transfer failure is logged above but not
  // returned here.
  return err;
}

}  // namespace tarnwick::vfs
