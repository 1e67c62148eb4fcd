// Confined lookups. Two implementations of one contract:
//
// kBeneath hands the whole path to openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; the
// kernel refuses any step that leaves the directory (EXDEV), including absolute symbolic links.
//
// kWalk does the same in user space for kernels (or seccomp profiles) without openat2: every
// component is opened with O_NOFOLLOW relative to the previous one, and a symbolic link is read
// and its target spliced into the remaining components. ".." (only ever from link targets) pops
// the logical stack of names and reopens the folder from the top, never through the ".." entry:
// a folder moved elsewhere meanwhile cannot take the walk with it. The walk refuses what the
// kernel refuses: absolute link targets, ".." above the top, more than 40 links.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>
#include <vector>

#include "vfs/internal.h"

namespace tarnwick::vfs::internal {
namespace {

// The kernel's own limit on links followed in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// A rename racing a lookup through ".." makes openat2 answer EAGAIN; a few retries suffice.
constexpr int kMaxBeneathRetries = 8;

int Openat2(int dir, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // The kernel insists on mode 0 unless a file may be created.
  const bool creating = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creating ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

Error ErrnoError(int code) {
  if (code == EXDEV) return EscapeError();
  return Error::FromErrno(code);
}

void SplitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

Result<std::string> ReadLink(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX) return Fail(Error::FromErrno(ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

class Walker {
 public:
  Walker(int top, int flags, mode_t mode) : top_(top), flags_(flags), mode_(mode) {}

  Result<UniqueFd> Run(std::string_view rel) {
    SplitInto(rel, todo_, false);
    return Continue();
  }

 private:
  int cur() const { return cur_.valid() ? cur_.get() : top_; }

  // Steps into an intermediate component: a folder, or a link to expand.
  Error Descend(const std::string& comp) {
    UniqueFd fd(OpenAt(cur(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0));
    if (!fd.valid()) {
      const int code = errno;
      // A link gives ENOTDIR here (ELOOP on some kernels); so does any other non-folder.
      if (code != ENOTDIR && code != ELOOP) return ErrnoError(code);
      Result<std::string> target = ReadLink(cur(), comp.c_str());
      if (!target) {
        return target.error().sys_errno() == EINVAL ? ErrnoError(code) : target.error();
      }
      return Splice(*target);
    }
    names_.push_back(comp);
    cur_ = std::move(fd);
    return Error();
  }

  // Puts a link's target in front of the remaining components.
  Error Splice(const std::string& target) {
    if (++links_ > kMaxLinks) return ErrnoError(ELOOP);
    if (target.empty()) return ErrnoError(ENOENT);
    // SECURITY: an absolute target would restart the lookup outside the home.
    if (target.front() == '/') return EscapeError();
    SplitInto(target, todo_, true);
    return Error();
  }

  // Reopens the current folder from the top along `names_`, never through "..".
  Error Reopen() {
    UniqueFd next;
    for (const std::string& n : names_) {
      UniqueFd fd(OpenAt(next.valid() ? next.get() : top_, n.c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW, 0));
      if (!fd.valid()) return ErrnoError(errno);
      next = std::move(fd);
    }
    cur_ = std::move(next);
    return Error();
  }

  Result<UniqueFd> OpenFinal(const std::string& comp) {
    const bool follow = (flags_ & O_NOFOLLOW) == 0;
    if (comp == ".") {
      UniqueFd fd(OpenAt(cur(), ".", flags_, mode_));
      if (!fd.valid()) return Fail(ErrnoError(errno));
      return fd;
    }
    UniqueFd fd(OpenAt(cur(), comp.c_str(), flags_ | O_NOFOLLOW, mode_));
    if (fd.valid()) {
      // O_PATH opens a final link itself instead of failing.
      if (follow && (flags_ & O_PATH) != 0) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno));
        if (S_ISLNK(st.st_mode)) {
          Result<std::string> target = ReadLink(fd.get(), "");
          if (!target) return Fail(target.error());
          if (Error err = Splice(*target)) return Fail(err);
          return Continue();
        }
      }
      return fd;
    }
    const int code = errno;
    // A final link gives ELOOP, or ENOTDIR together with O_DIRECTORY.
    if (!follow || (code != ELOOP && code != ENOTDIR)) return Fail(ErrnoError(code));
    Result<std::string> target = ReadLink(cur(), comp.c_str());
    if (!target) {
      if (target.error().sys_errno() == EINVAL) return Fail(ErrnoError(code));  // not a link
      return Fail(target.error());
    }
    if (Error err = Splice(*target)) return Fail(err);
    return Continue();
  }

  // Resolves the remaining components; a final link's target is spliced in and resolved the
  // same way.
  Result<UniqueFd> Continue() {
    if (todo_.empty()) return OpenFinal(".");
    while (!todo_.empty()) {
      std::string comp = std::move(todo_.front());
      todo_.pop_front();
      const bool last = todo_.empty();
      if (comp == ".") {
        if (last) return OpenFinal(".");
        continue;
      }
      if (comp == "..") {
        if (names_.empty()) return Fail(EscapeError());
        names_.pop_back();
        if (Error err = Reopen()) return Fail(err);
        if (last) return OpenFinal(".");
        continue;
      }
      if (last) return OpenFinal(comp);
      if (Error err = Descend(comp)) return Fail(err);
    }
    return OpenFinal(".");  // not reached: the last component returns above
  }

  const int top_;
  const int flags_;
  const mode_t mode_;
  UniqueFd cur_;                    // empty while at the top
  std::vector<std::string> names_;  // the real folders from the top to cur_
  std::deque<std::string> todo_;
  int links_ = 0;
};

}  // namespace

Error EscapeError() { return Error(ErrorKind::kEscape, std::string(kEscapeText)); }

Confinement Probe(int dir) {
  const int fd = Openat2(dir, ".", O_PATH | O_DIRECTORY, 0);
  if (fd >= 0) {
    ::close(fd);
    return Confinement::kBeneath;
  }
  // ENOSYS: an old kernel. EPERM: a seccomp profile that does not know the call.
  return (errno == ENOSYS || errno == EPERM) ? Confinement::kWalk : Confinement::kBeneath;
}

Result<UniqueFd> OpenBeneath(int dir, Confinement how, std::string_view rel, int flags,
                             mode_t mode) {
  if (rel.empty()) return Fail(ErrnoError(ENOENT));
  if (rel.front() == '/') return Fail(EscapeError());
  // The same limit for both methods, and the kernel's for whole paths.
  if (rel.size() >= PATH_MAX) return Fail(ErrnoError(ENAMETOOLONG));
  if (rel.find('\0') != std::string_view::npos) return Fail(ErrnoError(EINVAL));
  if (how != Confinement::kWalk) {
    const std::string path(rel);
    for (int attempt = 0;; ++attempt) {
      const int fd = Openat2(dir, path.c_str(), flags, mode);
      if (fd >= 0) return UniqueFd(fd);
      if ((errno == EAGAIN && attempt < kMaxBeneathRetries) || errno == EINTR) continue;
      if (errno == ENOSYS) break;  // the kernel lost it (checkpoint/restore): walk instead
      return Fail(ErrnoError(errno));
    }
  }
  return Walker(dir, flags, mode).Run(rel);
}

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<Parent> OpenParent(int dir, Confinement how, std::string_view rel) {
  Parent p;
  const size_t slash = rel.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (!ValidName(base)) return Fail(ErrnoError(EINVAL));
  p.base = std::string(base);
  if (slash == std::string_view::npos) {
    p.fd = dir;
    return p;
  }
  Result<UniqueFd> fd = OpenBeneath(dir, how, rel.substr(0, slash), O_PATH | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  p.owned = std::move(*fd);
  p.fd = p.owned.get();
  return p;
}

Error MkdirAllBeneath(int dir, Confinement how, std::string_view rel, mode_t mode) {
  if (rel == ".") return Error();
  // Refused before anything is made: the kernel would refuse the deeper lookups anyway.
  if (rel.size() >= PATH_MAX) return ErrnoError(ENAMETOOLONG);
  UniqueFd cur;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string name(rel.substr(start, slash - start));
    if (!ValidName(name)) return ErrnoError(EINVAL);
    const int parent = cur.valid() ? cur.get() : dir;
    // mkdirat never follows a final link, so only the confined open below can lead anywhere.
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError(errno);
    Result<UniqueFd> next = OpenBeneath(dir, how, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!next) return next.error();
    cur = std::move(*next);
    start = slash + 1;
  }
  return Error();
}

}  // namespace tarnwick::vfs::internal
