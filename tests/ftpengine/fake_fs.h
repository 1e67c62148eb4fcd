// A client file system on a host folder for the FTP engine tests, with a recorder of what the
// engine asked of it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "ftpd/engine/engine.h"

namespace tarnwick::ftpd::engine::testing {

// Serves client paths from a folder on the host through plain POSIX calls and records how each
// open file ended. TestFS turns a client path into a host path, and OpenFile hands the descriptor
// to a TestFile that carries out the transfer. Every TestFile shares the file system's Recorder by
// shared_ptr, so the record stays valid whichever of them goes first. Both lists in it are guarded
// by one mutex, since sessions may report from several threads. Errors name the client path, not
// the host one.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> transfer_errors;  // "<path>: <error>"
  std::vector<std::string> closed;           // paths of closed files
  // `v` must be one of this recorder's own lists, as `mu` guards no others.
  void Add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lock(mu);
    v.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a caller can walk it while files are still being
  // closed.
  std::vector<std::string> Get(const std::vector<std::string>& v) {
    std::lock_guard lock(mu);
    return v;
  }
};

// Reads errno, so call it straight after the failed system call, before anything else can change
// it.
inline Error OsError(std::string_view op, std::string_view name) {
  return Error::FromErrno(errno, std::string(op) + " " + std::string(name));
}

class TestFile final : public File {
 public:
  TestFile(UniqueFd fd, std::string name, int64_t max_size, std::shared_ptr<Recorder> rec)
      : fd_(std::move(fd)), name_(std::move(name)), max_size_(max_size), rec_(std::move(rec)) {}
  ~TestFile() override {
    // A file already closed holds no descriptor, so its path is not recorded a second time here.
    if (fd_.valid()) Close();
  }
  Result<size_t> Read(std::span<std::byte> buf) override {
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n < 0) return Fail(OsError("read", name_));
    return static_cast<size_t>(n);
  }
  Result<size_t> Write(std::span<const std::byte> data) override {
    const off_t pos = ::lseek(fd_.get(), 0, SEEK_CUR);
    // A limit of 0 means none. The whole block is refused before any byte of it is written: with a
    // limit of 10 and the position at 8, 2 bytes pass and 3 fail.
    if (max_size_ > 0 && pos + static_cast<int64_t>(data.size()) > max_size_) {
      return Fail(Error("write " + name_ + ": file is larger than the upload limit"));
    }
    size_t done = 0;
    // write(2) may take only part of the data, so go on from `done` until all of it is stored.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
      if (n < 0) return Fail(OsError("write", name_));
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Downloads on plain connections take this way; TLS ones, and uploads (WriteFromPipe is left
  // to the engine's copying default here), read and write.
  Result<size_t> SendTo(int out_fd, size_t max) override {
    // The null offset makes sendfile use and advance the file's own position, so a preceding Seek
    // decides where a resumed download starts.
    const ssize_t n = ::sendfile(out_fd, fd_.get(), nullptr, max);
    // EINVAL means sendfile cannot serve this pair of descriptors; nothing has moved yet, so the
    // base class can take over from the same position.
    if (n < 0 && errno == EINVAL) return File::SendTo(out_fd, max);
    if (n < 0) return Fail(OsError("read", name_));
    return static_cast<size_t>(n);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    const off_t r = ::lseek(fd_.get(), offset, whence);
    if (r < 0) return Fail(OsError("seek", name_));
    return static_cast<int64_t>(r);
  }
  bool IsRegular() override {
    struct stat st {};
    return ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode);
  }
  void TransferError(const Error& err) override {
    rec_->Add(rec_->transfer_errors, name_ + ": " + err.message());
  }
  // The descriptor is released before the path is recorded, so a path in `closed` means its file
  // is no longer open.
  Error Close() override {
    fd_.Reset();
    rec_->Add(rec_->closed, name_);
    return Error();
  }

 private:
  UniqueFd fd_;
  const std::string name_;
  const int64_t max_size_;
  const std::shared_ptr<Recorder> rec_;
};

// Client paths map below `root`; the engine hands over absolute, cleaned paths only.
class TestFS final : public ClientFS {
 public:
  TestFS(std::string root, int64_t max_size, std::shared_ptr<Recorder> rec)
      : root_(std::move(root)), max_size_(max_size), rec_(std::move(rec)) {}

  Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags, uint32_t mode) override {
    // The mask drops execute and special bits, so 0755 becomes 0644 before the umask applies.
    // O_CLOEXEC keeps the descriptor out of programs the tests start.
    UniqueFd fd(::open(Local(name).c_str(), flags | O_CLOEXEC, mode & 0666));
    if (!fd.valid()) return Fail(OsError("open", name));
    return std::unique_ptr<File>(
        std::make_unique<TestFile>(std::move(fd), std::string(name), max_size_, rec_));
  }
  Result<FileInfo> Stat(std::string_view name) override {
    struct stat st {};
    if (::stat(Local(name).c_str(), &st) != 0) return Fail(OsError("stat", name));
    return Info(BaseName(name), st);
  }
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) override {
    const std::string dir = Local(name);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(OsError("readdir", name));
    std::vector<FileInfo> out;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // lstat lists a symbolic link as itself, while Stat follows it. An entry that vanishes after
      // readdir is left out without failing the listing.
      if (::lstat((dir + "/" + n).c_str(), &st) == 0) out.push_back(Info(n, st));
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting by name lets tests compare whole listings.
    std::sort(out.begin(), out.end(),
              [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
    return out;
  }
  Error Mkdir(std::string_view name, uint32_t mode) override {
    if (::mkdir(Local(name).c_str(), mode) != 0) return OsError("mkdir", name);
    return Error();
  }
  Error Remove(std::string_view name) override {
    const std::string p = Local(name);
    if (::unlink(p.c_str()) == 0) return Error();
    // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX, so one call removes
    // files and empty directories alike. If rmdir fails too, its errno is the one reported.
    if ((errno == EISDIR || errno == EPERM) && ::rmdir(p.c_str()) == 0) return Error();
    return OsError("remove", name);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    if (::rename(Local(from).c_str(), Local(to).c_str()) != 0) return OsError("rename", from);
    return Error();
  }
  Error Chtimes(std::string_view name, Time atime, Time mtime) override {
    // utimensat expects the access time first, then the modification time.
    timespec ts[2] = {{atime.Unix(), atime.Nanosecond()}, {mtime.Unix(), mtime.Nanosecond()}};
    if (::utimensat(AT_FDCWD, Local(name).c_str(), ts, 0) != 0) return OsError("chtimes", name);
    return Error();
  }

 private:
  // Plain concatenation: the cleaned path must bring its own leading slash, as in "/srv" +
  // "/a.txt".
  std::string Local(std::string_view name) const { return root_ + CleanPath(name); }
  static FileInfo Info(std::string name, const struct stat& st) {
    FileInfo fi;
    fi.Name = std::move(name);
    fi.Size = st.st_size;
    fi.Mode = st.st_mode;
    fi.ModTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return fi;
  }

  const std::string root_;
  const int64_t max_size_;
  const std::shared_ptr<Recorder> rec_;
};

}  // namespace tarnwick::ftpd::engine::testing
