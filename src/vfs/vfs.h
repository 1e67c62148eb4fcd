// The confined, permission-checked view of one account's home folder: the only way the file
// servers touch the disk.
//
// An FS maps every client path below the home, refuses lookups that would leave it (also through
// symbolic links), checks the account's Perms on every operation, enforces the upload size limit,
// counts traffic into a Meter and logs file activity ("mkdir", "delete", "rename", "upload",
// "download", "upload_failed", "download_failed", "denied").
//
// Errors are path errors: "<op> <client path>: <cause>", for example
// "open /a.txt: permission denied". The client path is shown exactly as given; the real location of
// the shared folder never appears. Callers map errors by kind (Error::Is):
//   ErrorKind::kPermission  refused by the account's permissions (a "denied" event was logged),
//                           or by the operating system;
//   ErrorKind::kNotFound    no such file or folder (also a missing folder on the way);
//   ErrorKind::kExists      the name exists already, or a folder is not empty;
//   ErrorKind::kEscape      the lookup would leave the home ("path escapes from parent");
//   ErrorKind::kClosed      the FS or File was closed;
//   IsTooLarge()            the upload limit ("file is larger than the upload limit");
//   anything else           other failures of the operating system.
//
// Thread safety: an FS may be used from any number of threads at once, except Close, SetMeter and
// SetMaxFileSize (see there). A File may be read, written and closed from several threads at
// once; counters and flags are atomic, sequential reads, writes and seeks are serialised, Close
// runs once and waits for operations in flight.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "vfs/perms.h"

namespace tarnwick::vfs {

// How lookups are kept inside a home.
enum class Confinement {
  kAuto,     // kBeneath where the kernel answers openat2, kWalk where it refuses it
  kBeneath,  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS
  kWalk,     // one component at a time with O_NOFOLLOW, symbolic links expanded by us
};

// The cause texts that callers and tests may rely on.
inline constexpr std::string_view kPermissionDenied = "permission denied";
inline constexpr std::string_view kEscapeText = "path escapes from parent";
inline constexpr std::string_view kTooLargeText = "file is larger than the upload limit";
inline constexpr std::string_view kNotDirText = "not a directory";

// True when `err` is (or wraps) the upload size-limit refusal.
bool IsTooLarge(const Error& err);
// True when `err` is (or wraps) FS::ReadDir's refusal of a listing above its memory bound.
bool IsListingTooLarge(const Error& err);
inline constexpr std::string_view kListingTooLargeText = "folder listing is too large";

// The status of a file or folder.
struct FileInfo {
  std::string Name;  // the last element of the path ("." for the home itself)
  int64_t Size = 0;
  uint32_t Mode = 0;  // st_mode: type bits and permission bits
  Time ModTime;
  Time AccessTime;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint64_t Nlink = 0;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
  uint32_t Perm() const { return Mode & 07777; }
};

// The memory a listing holds: its records, and the names too long to fit inside their strings.
size_t ListingBytes(const std::vector<FileInfo>& entries);

// A confined directory handle on a home folder. Move-only; owns its descriptor.
class Home {
 public:
  Home() = default;
  Home(Home&&) noexcept = default;
  Home& operator=(Home&&) noexcept = default;

  bool valid() const { return fd_.valid(); }
  // The method in use: kBeneath or kWalk (never kAuto).
  Confinement confinement() const { return how_; }

 private:
  friend class FS;
  friend Result<Home> OpenHome(std::string_view root, std::string_view home, Confinement how);
  Home(UniqueFd fd, Confinement how) : fd_(std::move(fd)), how_(how) {}

  UniqueFd fd_;  // O_PATH | O_DIRECTORY
  Confinement how_ = Confinement::kBeneath;
};

// Opens the shared root folder `root` (a trusted path from the configuration) and, below it, the
// account's home folder `home` (relative to the root; "." is the root itself). Missing folders
// of `home` are created with mode 0755, inside the confinement. A home that is absolute or
// climbs above the root is refused with "path escapes from parent". Errors name the folders; they
// are meant for the server's log, not for the client.
Result<Home> OpenHome(std::string_view root, std::string_view home,
                      Confinement how = Confinement::kAuto);

class File;
struct FSCore;  // private: the state shared by an FS and its open Files

class FS {
 public:
  // Builds the file system of one login. `log` carries the session's "proto", "remote" and
  // "user"; `max_size` is the upload limit in bytes (0 or less: none); `meter` may be null.
  FS(Home home, Perms perms, Logger log, int64_t max_size = 0,
     std::shared_ptr<Meter> meter = nullptr);
  FS(FS&&) noexcept;
  FS& operator=(FS&&) noexcept;
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;
  ~FS();

  // Open files. `flags` are the standard open flags O_RDONLY, O_WRONLY, O_RDWR, O_APPEND, O_CREAT,
  // O_TRUNC, O_EXCL; others are ignored. The File is owned by the caller; it may outlive the FS.
  Result<std::unique_ptr<File>> Open(std::string_view name) const;  // read-only
  Result<std::unique_ptr<File>> Create(
      std::string_view name) const;  // O_RDWR|O_CREAT|O_TRUNC, 0644
  Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags, uint32_t mode) const;

  // Status, following (Stat) or not following (Lstat) a final symbolic link.
  Result<FileInfo> Stat(std::string_view name) const;
  Result<FileInfo> Lstat(std::string_view name) const;
  // The entries of a folder (without "." and ".."), sorted by name in byte order. Entries are
  // described without following symbolic links.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name) const;
  // The same, for a caller that may hold at most `max_bytes` of listing (ListingBytes): reading
  // stops soon after the entries cost more, and the call fails with IsListingTooLarge. So a
  // listing that cannot be kept costs little more than the room it was given.
  Result<std::vector<FileInfo>> ReadDir(std::string_view name, size_t max_bytes) const;

  Error Mkdir(std::string_view name, uint32_t mode) const;
  Error MkdirAll(std::string_view name, uint32_t mode) const;
  // A file or an empty folder.
  Error Remove(std::string_view name) const;
  // A whole tree; a missing name is no error.
  Error RemoveAll(std::string_view name) const;
  // Replaces an existing target only with Delete.
  Error Rename(std::string_view from, std::string_view to) const;
  Error Truncate(std::string_view name, int64_t size) const;
  Error Chmod(std::string_view name, uint32_t mode) const;
  // Always refused.
  Error Chown(std::string_view name, int uid, int gid) const;
  Error Chtimes(std::string_view name, Time atime, Time mtime) const;

  // Gives up this FS's hold on the home handle; later calls fail with kClosed. Files still open
  // keep the handle until they are closed, so an oversized upload can still be removed.
  // REQUIRES: no other call on this FS is running.
  Error Close();
  // The file-system name "tarnwick".
  std::string_view Name() const { return "tarnwick"; }
  Confinement confinement() const;

  // REQUIRES: the FS has not been shared with other threads and no File is open.
  void SetMaxFileSize(int64_t max_size);
  void SetMeter(std::shared_ptr<Meter> meter);

 private:
  std::shared_ptr<FSCore> core_;
};

// An open file or folder. Made by FS; owned by the caller. Destroying an unclosed File closes it
// (with its transfer event).
class File {
 public:
  // What the open object is. FS's opens always know (they must refuse anything that is neither);
  // kUnknown makes the File find out with a status query when a read, IsDir or Close needs it.
  enum class Kind : uint8_t { kUnknown, kFile, kDir };

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // One read at the current offset; 0 at the end of the file.
  Result<size_t> Read(std::span<std::byte> buf);
  // Reads at `offset` until `buf` is full or the file ends; fewer bytes only at the end.
  Result<size_t> ReadAt(std::span<std::byte> buf, int64_t offset);
  // Writes all of `data` at the current offset (the end in append mode), after the size check.
  Result<size_t> Write(std::span<const std::byte> data);
  Result<size_t> WriteString(std::string_view data);
  // Moves `n` bytes waiting in a pipe (its read end `pipe_fd`) into the file like Write, without
  // copying them through this process where the file system allows. The pipe must already hold
  // the `n` bytes.
  Result<size_t> WriteFromPipe(int pipe_fd, size_t n);
  // Sends up to `max` bytes from the current offset to `out_fd` (a socket or pipe) like Read,
  // without copying them through this process; 0 at the end. When `out_fd` is non-blocking and
  // full it fails with the OS error EAGAIN (sys_errno) and nothing was sent. Fails with
  // kUnsupported, nothing sent, where the file cannot be sent this way: use Read then.
  Result<size_t> SendTo(int out_fd, size_t max);
  // Writes all of `data` at `offset`, after the size check; the current offset is unchanged.
  Result<size_t> WriteAt(std::span<const std::byte> data, int64_t offset);
  // `whence` is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  Result<int64_t> Seek(int64_t offset, int whence);
  // Size check, then the OS truncate (no permission check: the open decided).
  Error Truncate(int64_t size);
  Result<FileInfo> Stat();
  Error Sync();
  // The next `count` entries of a folder (all remaining for count <= 0); empty at the end.
  Result<std::vector<FileInfo>> Readdir(int count);
  Result<std::vector<std::string>> Readdirnames(int count);
  // The client's path.
  const std::string& Name() const { return name_; }
  bool IsDir();

  // Records that the transfer on this file broke; Close then logs "<event>_failed" with this
  // error's text. The first error is kept. A write the OS refuses (a full disk) and a failed close
  // of a written file record their own error.
  void TransferError(const Error& err);
  // Closes once and logs the transfer event; later calls return the first result.
  Error Close();

 private:
  friend class FS;
  struct DirStream;
  File(std::shared_ptr<const FSCore> fs, UniqueFd fd, std::string name, std::string local,
       Kind kind, bool writing, bool fresh, bool appending);

  // REQUIRES: fd_mu_ held (shared or exclusive) and the file not closed.
  Kind kind();
  Error fits(int64_t n);
  // fits for `n` bytes written at the current offset (the end in append mode).
  // REQUIRES: pos_mu_ held.
  Error FitsAtOffset(size_t n);
  void CountRead(size_t n);
  void CountWritten(size_t n);
  Error DoClose();
  // The error of a write the OS refused with `sys_errno`, also recorded as the transfer's
  // failure (TransferError).
  Error WriteFailed(int sys_errno);
  Result<std::vector<FileInfo>> ReadEntries(int count, bool stat_entries);

  const std::shared_ptr<const FSCore> fs_;
  UniqueFd f_;
  const std::string name_;
  const std::string local_;
  std::atomic<Kind> kind_;  // only ever leaves kUnknown
  const bool writing_;
  const bool fresh_;
  const bool appending_;

  // Held shared by every operation on f_ and exclusively by Close, so the descriptor is never
  // closed (and its number reused) under a running call.
  std::shared_mutex fd_mu_;
  bool closed_ = false;  // guarded by fd_mu_

  std::mutex pos_mu_;
  int64_t pos_ = 0;  // guarded by pos_mu_: the offset of the next sequential read or write

  std::atomic<bool> too_large_{false};
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> written_{0};

  std::mutex failed_mu_;
  Error failed_;  // guarded by failed_mu_

  // Close runs once. A plain mutex, not std::call_once: glibc's pthread_once makes a futex call
  // on every first run, and a File is closed once per transfer.
  std::mutex close_mu_;
  bool close_done_ = false;  // guarded by close_mu_
  Error close_err_;          // guarded by close_mu_

  std::mutex dir_mu_;
  std::unique_ptr<DirStream> dir_stream_;  // guarded by dir_mu_
};

}  // namespace tarnwick::vfs
