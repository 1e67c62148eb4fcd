/*
 * Wraps POSIX calls on descriptors, files, folders and the environment, and handles paths as plain
 * text. The path functions rest on CleanPath, which resolves "." and ".." without touching the
 * disk. WriteFileAtomic uses them and RandomUint64 to create a temporary file beside its target
 * and rename it into place. RemoveStaleTemporaries recognises such files by prefix, digits and
 * suffix, so both must be given the same prefix and suffix. Failures come back as Error or Result
 * values, except that RandomUint64 ends the process.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tarnwick {

// F_SETFL replaces the whole set of status flags, so the current ones are read first and
// O_NONBLOCK is added to them; a flag such as O_APPEND stays on.
Error SetNonBlocking(int fd, std::string_view what) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Errno(what);
  return Error();
}

Result<uint64_t> RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errno("getrlimit"));
  // With the soft limit already at the hard one, setrlimit is skipped.
  if (lim.rlim_cur == lim.rlim_max) return static_cast<uint64_t>(lim.rlim_cur);
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Errno("setrlimit"));
  return static_cast<uint64_t>(lim.rlim_cur);
}

Result<Pipe> OpenPipe(int flags, std::string_view what) {
  int fds[2];
  // Setting O_CLOEXEC in pipe2 itself leaves no moment in which another thread could fork and exec
  // with the ends still inheritable.
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return Fail(Errno(what));
  return Pipe{.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

// The old descriptor is closed before the new one is taken over, so `fd` must not be the one
// already held.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Keeps the elements on a stack: "/a/./b//../c" pushes a and b, ".." takes b off again, then c
// goes on, giving "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../x" stays as it is. With nothing
      // to take off, a rooted path drops the "..", since "/" is its own parent.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/c" gives "/"; without it the empty text would become ".".
  // A trailing slash ends the folder part: "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// An absolute `b` does not replace `a`: "/a" and "/b" give "/a/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small, so it is doubled (4096, 8192, ...) and the
    // call repeated.
    if (errno != ERANGE) return Fail(Errno("getwd"));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

bool IsLocalRelative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Cleaning first brings a hidden climb to the front: "a/../../b" becomes "../b" and is refused.
  // The slash in the prefix test lets a name such as "..a" pass.
  const std::string clean = CleanPath(path);
  return clean != ".." && !clean.starts_with("../");
}

Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Errno("open " + path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno("stat " + path));
  if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(EISDIR, "read " + path));
  // Refuses a large file before reading any of it. The size is only a first hint: files under
  // /proc report 0, and a file can grow meanwhile, so the loop below checks the limit again.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_size) {
    return Fail(Error(ErrorKind::kInvalidArgument,
                      "read " + path + ": file is larger than " + std::to_string(max_size) +
                          " bytes"));
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read " + path));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_size) {
      return Fail(Error(ErrorKind::kInvalidArgument,
                        "read " + path + ": file is larger than " + std::to_string(max_size) +
                            " bytes"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix, std::string_view temp_suffix) {
  const std::string dir = DirName(path);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    // The temporary file must sit in the target's own folder, because rename cannot cross file
    // systems. Digits alone between prefix and suffix are what RemoveStaleTemporaries looks for.
    temp = JoinPath(dir, std::string(temp_prefix) + std::to_string(RandomUint64() % 10'000'000'000ULL) +
                             std::string(temp_suffix));
    // O_EXCL: a name that exists already is never reused.
    fd.Reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Only a name already taken is worth another try; a missing folder or a lack of rights would
    // fail the same way each time.
    if (!fd.valid() && errno != EEXIST) return Errno("open " + temp);
  }
  if (!fd.valid()) return Error::FromErrno(EEXIST, "open " + temp);
  // The caller builds the Error before this runs, so close and unlink cannot overwrite the errno
  // it reports.
  auto fail = [&](Error e) {
    fd.Reset();
    ::unlink(temp.c_str());
    return e;
  };
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(Errno("chmod " + temp));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Errno("write " + temp));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(Errno("sync " + temp));
  // Ownership is given up before the result is known, so a failed close is not repeated on a
  // number that may already belong to another file.
  if (::close(fd.release()) != 0) return fail(Errno("close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Errno("rename " + temp + " " + path));
  return Error();
}

Result<int> RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds min_age,
                                   std::string_view temp_prefix, std::string_view temp_suffix) {
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) {
    if (errno == ENOENT) return 0;
    return Fail(Errno("open " + dir));
  }
  // The stream owns its own descriptor, so dfd stays usable for the *at calls.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0)),
                                             ::closedir);
  if (!stream) return Fail(Errno("read " + dir));
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  int removed = 0;
  while (const dirent* e = ::readdir(stream.get())) {
    const std::string_view name = e->d_name;
    // Demands at least one character between prefix and suffix, which also keeps the subtraction
    // below from wrapping. The defaults take 10 and 4 characters, so the shortest match has 15.
    if (name.size() <= temp_prefix.size() + temp_suffix.size() || !name.starts_with(temp_prefix) ||
        !name.ends_with(temp_suffix)) {
      continue;
    }
    const std::string_view digits =
        name.substr(temp_prefix.size(), name.size() - temp_prefix.size() - temp_suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    // Looks at the entry itself and not at a link's target, so symbolic links are passed over.
    if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (changed > cutoff) continue;
    // A file that another process removed first is simply not counted.
    if (::unlinkat(dfd.get(), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno(ENOTDIR, "mkdir " + path);
  }
  const std::string parent = DirName(path);
  // Parents are made first, and the recursion ends at ".", "/" or a folder that exists.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another process may have created the folder since the first stat, which is success. So is
    // "a/b/": its parent text is "a/b", which the recursion has just made.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Errno("mkdir " + path);
  }
  // mkdir applies the umask, so the mode is set again here.
  if (::chmod(path.c_str(), mode) != 0) return Errno("chmod " + path);
  return Error();
}

Result<std::string> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] != '\0') {
    // A relative value is an error and does not fall back to $HOME; an empty one counts as unset.
    if (xdg[0] != '/') {
      return Fail(Error(ErrorKind::kNotFound, "path in $XDG_CONFIG_HOME is relative"));
    }
    return std::string(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return JoinPath(home, ".config");
  }
  return Fail(Error(ErrorKind::kNotFound, "neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

Result<std::string> UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into `buf`, so the text is copied before the buffer goes.
    return std::string(found->pw_dir);
  }
  return Fail(Error(ErrorKind::kNotFound, "$HOME is not defined"));
}

Error RandomBytes(void* out, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    return Error(ErrorKind::kIO, "the random source failed");
  }
  return Error();
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  if (RandomBytes(&v, sizeof v)) std::abort();  // no safe way on without randomness
  return v;
}

}  // namespace tarnwick
