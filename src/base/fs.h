// Files, folders and path texts at the operating-system edge. errno is turned into Error here,
// with the path as context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tarnwick {

// Owns one file descriptor; closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Sets O_NONBLOCK on `fd`; fails with the errno text under `what`.
Error SetNonBlocking(int fd, std::string_view what);

// Raises the soft limit on open descriptors to the hard limit, so that every connection a
// server holds does not run it into the often low default (1024). Returns the soft limit now in
// force; fails with the OS error, the limit unchanged.
Result<uint64_t> RaiseOpenFileLimit();

// The two ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// A new pipe with pipe2 `flags` on both ends (O_CLOEXEC is always added); fails with the errno
// text under `what`.
Result<Pipe> OpenPipe(int flags, std::string_view what);

// ---- Path texts (lexical, no file system access) ----

// The shortest equivalent path: repeated separators, "." elements and ".." elements that follow
// a name are removed; ".." at the start of an absolute path is dropped. "" becomes ".".
std::string CleanPath(std::string_view path);
// Everything before the last element, cleaned ("/a/b/c" → "/a/b", "c" → ".").
std::string DirName(std::string_view path);
// The last element ("/a/b/c" → "c").
std::string BaseName(std::string_view path);
// Joins with "/" and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// `path` made absolute against the current working folder, cleaned.
Result<std::string> AbsolutePath(std::string_view path);
// True for a path that is not empty, not absolute and does not climb above its start.
bool IsLocalRelative(std::string_view path);

// ---- Files ----

// Reads a whole file. Files larger than `max_size` are refused (kInvalidArgument).
Result<std::string> ReadFile(const std::string& path, size_t max_size = 64u << 20);

// Replaces `path` atomically with `data`: a new file named prefix + random digits + suffix is
// created exclusively in the same folder with `mode`, written, flushed to stable storage, closed
// and renamed over `path`. On failure the temporary file is removed and `path` is untouched.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix = ".tarnwick-",
                      std::string_view temp_suffix = ".tmp");

// Removes the temporary files that WriteFileAtomic leaves in `dir` when the process dies between
// creating and renaming one (they are full copies, secrets included). Only regular files named
// exactly prefix + digits + suffix whose last change is at least `min_age` old are removed, so
// the write of another process now under way is left alone. Returns how many were removed; a
// missing folder removes none.
Result<int> RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds min_age,
                                   std::string_view temp_prefix = ".tarnwick-",
                                   std::string_view temp_suffix = ".tmp");

// Creates `path` and any missing parents with `mode` (subject to the umask is NOT applied: the
// mode is set exactly on the folders this call creates). Existing folders are left as they are.
Error MkdirAll(const std::string& path, mode_t mode);

// The per-user settings folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();
// The user's home folder: $HOME, else the password database.
Result<std::string> UserHomeDir();

// n bytes from the cryptographic random source.
Error RandomBytes(void* out, size_t n);
// A random unsigned 64-bit number from the cryptographic random source.
uint64_t RandomUint64();

}  // namespace tarnwick
