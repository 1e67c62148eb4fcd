#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/events.h"
#include "vfs/internal.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // Linux 6.6; the same number on every architecture
#endif

namespace tarnwick::vfs {

using internal::OpenBeneath;
using internal::OpenParent;
using internal::PathError;

// ---- Errors and file information --------------------------------------------------------------

namespace internal {

Error PathError(std::string_view op, std::string_view name, const Error& cause) {
  if (cause.ok()) return cause;
  std::string context;
  context.reserve(op.size() + 1 + name.size());
  context += op;
  context += ' ';
  context += name;
  return Wrap(context, cause);
}

Error PathError(std::string_view op, std::string_view name, int sys_errno) {
  return PathError(op, name, Error::FromErrno(sys_errno));
}

Error DeniedError() { return Error(ErrorKind::kPermission, std::string(kPermissionDenied)); }
Error TooLargeError() { return Error(ErrorKind::kInvalidArgument, std::string(kTooLargeText)); }

FileInfo InfoFromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = st.st_size;
  fi.Mode = st.st_mode;
  fi.ModTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.AccessTime = Time::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  fi.Uid = st.st_uid;
  fi.Gid = st.st_gid;
  fi.Nlink = st.st_nlink;
  return fi;
}

Error ReadEntries(DIR* dir, int count, bool stat_entries, std::vector<FileInfo>& out) {
  int added = 0;
  while (count <= 0 || added < count) {
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own
    const dirent* e = ::readdir(dir);
    if (e == nullptr) return errno != 0 ? Error::FromErrno(errno) : Error();
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (stat_entries && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      return Error::FromErrno(errno);
    }
    out.push_back(InfoFromStat(std::string(n), st));
    ++added;
  }
  return Error();
}

}  // namespace internal

bool IsTooLarge(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.kind() == ErrorKind::kInvalidArgument && e.message() == kTooLargeText) return true;
  }
  return false;
}

bool IsListingTooLarge(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.kind() == ErrorKind::kInvalidArgument && e.message() == kListingTooLargeText) {
      return true;
    }
  }
  return false;
}

namespace {

// What one entry adds to ListingBytes.
size_t EntryBytes(const FileInfo& e) {
  static const size_t kInline = std::string().capacity();
  return sizeof(FileInfo) + (e.Name.capacity() > kInline ? e.Name.capacity() + 1 : 0);
}

}  // namespace

size_t ListingBytes(const std::vector<FileInfo>& entries) {
  size_t n = (entries.capacity() - entries.size()) * sizeof(FileInfo);
  for (const FileInfo& e : entries) n += EntryBytes(e);
  return n;
}

bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsRegular() const { return S_ISREG(Mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }

namespace {

Error ClosedError(std::string_view op, std::string_view name) {
  return PathError(op, name, Error(ErrorKind::kClosed, "file system closed"));
}

// True for a path that CleanPath would leave as it is: "/" and names, nothing else.
bool IsCleanAbsolute(std::string_view name) {
  if (name.size() < 2 || name.front() != '/' || name.back() == '/') return false;
  size_t i = 1;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view elem = name.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

// The client path as a path relative to the home: "/" put in front, cleaned lexically (".."
// clamped at the top), the "/" taken off again, "" becoming "." (the home). Nothing for a path
// that cannot be mapped.
std::optional<std::string> MapPath(std::string_view name) {
  // SECURITY: the OS would end the path at a NUL byte and act on a different name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The servers hand over cleaned absolute paths: skip the general cleaning for them.
  if (IsCleanAbsolute(name)) return std::string(name.substr(1));
  std::string rooted;
  rooted.reserve(name.size() + 1);
  rooted += '/';
  rooted += name;
  std::string clean = CleanPath(rooted);
  clean.erase(0, 1);
  if (clean.empty()) return std::string(".");
  if (!IsLocalRelative(clean)) return std::nullopt;
  return clean;
}

// Records a refusal and returns its error.
Error Deny(const FSCore& c, std::string_view op, std::string_view name) {
  c.log.Warn(events::kDenied, {{events::attr::kOp, op}, {events::attr::kPath, name}});
  return PathError(op, name, internal::DeniedError());
}

// Maps `name` for an operation that `allowed` permits; a path that cannot be mapped and a missing
// permission are both refusals.
Result<std::string> MapFor(const FSCore& c, std::string_view op, std::string_view name,
                           bool allowed) {
  std::optional<std::string> local = MapPath(name);
  if (!local || !allowed) return Fail(Deny(c, op, name));
  return std::move(*local);
}

// The mode of a new folder: the permission bits asked for, or 0755 when none are.
mode_t FolderMode(uint32_t mode) {
  const mode_t m = mode & 0777;
  return m == 0 ? 0755 : m;
}

// Status of a mapped path, following a final link or not.
Error StatLocal(const FSCore& c, const std::string& local, bool follow, struct stat& st) {
  if (local == ".") {
    return ::fstat(c.root.get(), &st) == 0 ? Error() : Error::FromErrno(errno);
  }
  if (follow) {
    Result<UniqueFd> fd = OpenBeneath(c.root.get(), c.how, local, O_PATH);
    if (!fd) return fd.error();
    return ::fstat(fd->get(), &st) == 0 ? Error() : Error::FromErrno(errno);
  }
  Result<internal::Parent> p = OpenParent(c.root.get(), c.how, local);
  if (!p) return p.error();
  return ::fstatat(p->fd, p->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? Error()
                                                                          : Error::FromErrno(errno);
}

bool Exists(const FSCore& c, const std::string& local) {
  struct stat st {};
  return StatLocal(c, local, false, st).ok();
}

struct Opened {
  UniqueFd fd;
  File::Kind kind = File::Kind::kUnknown;
};

// SECURITY: opening a named pipe waits for its other end, and a device may wait too; a server
// thread stuck there would hold its client's connection slot for ever and stop the shutdown. Every
// open that may meet such an object is made with O_NONBLOCK (which returns at once) and is then
// refused unless it holds a regular file (or, on the read path, a folder).
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY;

// ENXIO: a socket, a pipe without a reader, a device without its driver; never a regular file.
bool IsSpecialOpenErrno(int code) { return code == ENXIO; }

// Undoes kNoWait's O_NONBLOCK on a regular file, so that reads and writes behave as always.
Error ClearNoWait(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return Error::FromErrno(errno);
  return Error();
}

// The read path: an account without Read and List cannot tell a missing name from a refused one.
Result<Opened> OpenForRead(const FSCore& c, std::string_view name, const std::string& local) {
  Result<UniqueFd> fd = OpenBeneath(c.root.get(), c.how, local, O_RDONLY | kNoWait);
  if (!fd) {
    if (!c.perms.Read && !c.perms.List) return Fail(Deny(c, "open", name));
    if (IsSpecialOpenErrno(fd.error().sys_errno())) return Fail(Deny(c, "open", name));
    return Fail(PathError("open", name, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("open", name, errno));
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return Fail(Deny(c, "open", name));
  if (dir ? !c.perms.List : !c.perms.Read) return Fail(Deny(c, "open", name));
  if (!dir) {
    if (Error err = ClearNoWait(fd->get())) return Fail(PathError("open", name, err));
  }
  return Opened{std::move(*fd), dir ? File::Kind::kDir : File::Kind::kFile};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Removes `name` in `dir` and, for a folder, everything in it. Nothing below follows a link:
// every step is one name relative to an open folder.
Error RemoveTree(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return Error();
  if (errno != EISDIR && errno != EPERM) return Error::FromErrno(errno);
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : Error::FromErrno(errno);
  DirPtr d(::fdopendir(fd));
  if (!d) {
    const int code = errno;
    ::close(fd);
    return Error::FromErrno(code);
  }
  // All names first: removing while reading may skip entries.
  std::vector<FileInfo> entries;
  if (Error err = internal::ReadEntries(d.get(), 0, false, entries)) return err;
  for (const FileInfo& e : entries) {
    if (Error err = RemoveTree(::dirfd(d.get()), e.Name.c_str())) return err;
  }
  d.reset();
  if (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Error();
  return Error::FromErrno(errno);
}

// Runs `op` on the object at `local` through an O_PATH descriptor, so a final link is followed
// only inside the home. `op` gets the descriptor and returns 0 or -1 with errno.
template <class Op>
Error AtPath(const FSCore& c, const std::string& local, Op op) {
  Result<UniqueFd> fd = OpenBeneath(c.root.get(), c.how, local, O_PATH);
  if (!fd) return fd.error();
  if (op(fd->get()) == 0) return Error();
  return Error::FromErrno(errno);
}

// chmod and utimes cannot act on an O_PATH descriptor directly; where the kernel lacks the
// AT_EMPTY_PATH forms, /proc/self/fd names the very object the descriptor holds.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

// ---- OpenHome ---------------------------------------------------------------------------------

Result<Home> OpenHome(std::string_view root, std::string_view home, Confinement how) {
  const std::string root_path(root);
  UniqueFd root_fd(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return Fail(Error::FromErrno(errno, "open root folder " + root_path));
  if (how == Confinement::kAuto) how = internal::Probe(root_fd.get());
  const std::string clean = CleanPath(home);
  if (clean == ".") return Home(std::move(root_fd), how);
  if (home.find('\0') != std::string_view::npos || !IsLocalRelative(clean)) {
    return Fail(Wrap("open home folder " + clean, internal::EscapeError()));
  }
  if (Error err = internal::MkdirAllBeneath(root_fd.get(), how, clean, 0755)) {
    return Fail(Wrap("create home folder " + clean, err));
  }
  Result<UniqueFd> fd = OpenBeneath(root_fd.get(), how, clean, O_PATH | O_DIRECTORY);
  if (!fd) return Fail(Wrap("open home folder " + clean, fd.error()));
  return Home(std::move(*fd), how);
}

// ---- FS ---------------------------------------------------------------------------------------

FS::FS(Home home, Perms perms, Logger log, int64_t max_size, std::shared_ptr<Meter> meter)
    : core_(std::make_shared<FSCore>()) {
  core_->root = std::move(home.fd_);
  core_->how = home.how_;
  core_->perms = perms;
  core_->log = std::move(log);
  core_->max_size = max_size;
  core_->meter = std::move(meter);
}

FS::FS(FS&&) noexcept = default;
FS& FS::operator=(FS&&) noexcept = default;
FS::~FS() = default;

Error FS::Close() {
  core_.reset();
  return Error();
}

Confinement FS::confinement() const { return core_ ? core_->how : Confinement::kAuto; }

void FS::SetMaxFileSize(int64_t max_size) {
  if (core_) core_->max_size = max_size;
}

void FS::SetMeter(std::shared_ptr<Meter> meter) {
  if (core_) core_->meter = std::move(meter);
}

Result<std::unique_ptr<File>> FS::Open(std::string_view name) const {
  return OpenFile(name, O_RDONLY, 0);
}

Result<std::unique_ptr<File>> FS::Create(std::string_view name) const {
  return OpenFile(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
}

Result<std::unique_ptr<File>> FS::OpenFile(std::string_view name, int flags, uint32_t mode) const {
  if (!core_) return Fail(ClosedError("open", name));
  const FSCore& c = *core_;
  std::optional<std::string> local = MapPath(name);
  if (!local) return Fail(Deny(c, "open", name));

  flags &= O_ACCMODE | O_APPEND | O_CREAT | O_TRUNC | O_EXCL;
  const int access = flags & O_ACCMODE;
  const bool write_type =
      access == O_WRONLY || access == O_RDWR || (flags & (O_APPEND | O_CREAT | O_TRUNC)) != 0;
  if (!write_type) {
    Result<Opened> o = OpenForRead(c, name, *local);
    if (!o) return Fail(o.error());
    return std::unique_ptr<File>(new File(core_, std::move(o->fd), std::string(name),
                                          std::move(*local), o->kind, false, false, false));
  }

  if (!c.perms.Write) return Fail(Deny(c, "open", name));
  if (access == O_RDWR && !c.perms.Read) return Fail(Deny(c, "open", name));
  if ((flags & O_TRUNC) != 0 && !c.perms.Delete) {
    // Emptying a file destroys data: without Delete only a new file may be made.
    if ((flags & O_CREAT) == 0) return Fail(Deny(c, "open", name));
    flags = (flags & ~O_TRUNC) | O_EXCL;
  }
  bool fresh = (flags & (O_TRUNC | O_EXCL)) != 0;
  if (!fresh && (flags & O_CREAT) != 0) fresh = !Exists(c, *local);
  mode_t create_mode = mode & 0666;
  if (create_mode == 0) create_mode = 0644;

  Result<UniqueFd> fd = OpenBeneath(c.root.get(), c.how, *local, flags | kNoWait, create_mode);
  if (!fd) {
    if (fd.error().sys_errno() == EEXIST && !c.perms.Delete) return Fail(Deny(c, "open", name));
    if (IsSpecialOpenErrno(fd.error().sys_errno())) return Fail(Deny(c, "open", name));
    return Fail(PathError("open", name, fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("open", name, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Deny(c, "open", name));
  if (Error err = ClearNoWait(fd->get())) return Fail(PathError("open", name, err));
  return std::unique_ptr<File>(new File(core_, std::move(*fd), std::string(name), std::move(*local),
                                        File::Kind::kFile, true, fresh, (flags & O_APPEND) != 0));
}

namespace {

Result<FileInfo> StatAs(const FSCore& c, std::string_view op, std::string_view name, bool follow) {
  std::optional<std::string> local = MapPath(name);
  if (!local) return Fail(Deny(c, op, name));
  struct stat st {};
  const Error err = StatLocal(c, *local, follow, st);
  if (c.perms.Read || c.perms.List) {
    if (err) return Fail(PathError(op, name, err));
  } else if (err || !S_ISDIR(st.st_mode)) {
    // Without Read and List only folders may be looked at (to change into them).
    return Fail(Deny(c, op, name));
  }
  return internal::InfoFromStat(BaseName(*local), st);
}

}  // namespace

Result<FileInfo> FS::Stat(std::string_view name) const {
  if (!core_) return Fail(ClosedError("stat", name));
  return StatAs(*core_, "stat", name, true);
}

Result<FileInfo> FS::Lstat(std::string_view name) const {
  if (!core_) return Fail(ClosedError("lstat", name));
  return StatAs(*core_, "lstat", name, false);
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name) const {
  return ReadDir(name, std::numeric_limits<size_t>::max());
}

Result<std::vector<FileInfo>> FS::ReadDir(std::string_view name, size_t max_bytes) const {
  if (!core_) return Fail(ClosedError("readdir", name));
  const FSCore& c = *core_;
  std::optional<std::string> local = MapPath(name);
  if (!local) return Fail(Deny(c, "open", name));
  Result<Opened> o = OpenForRead(c, name, *local);
  if (!o) return Fail(o.error());
  if (o->kind != File::Kind::kDir) {
    return Fail(PathError("readdir", name, Error(std::string(kNotDirText))));
  }

  DirPtr d(::fdopendir(o->fd.get()));
  if (!d) return Fail(PathError("readdir", name, errno));
  o->fd.release();  // now owned by the stream
  std::vector<FileInfo> out;
  // Entries are read (and described) a batch at a time, so that a bound stops the work early.
  constexpr int kBatch = 256;
  size_t bytes = 0;
  for (;;) {
    const size_t before = out.size();
    if (Error err = internal::ReadEntries(d.get(), kBatch, true, out)) {
      return Fail(PathError("readdir", name, err));
    }
    for (size_t i = before; i < out.size(); ++i) bytes += EntryBytes(out[i]);
    if (bytes > max_bytes) {
      return Fail(PathError("readdir", name,
                            Error(ErrorKind::kInvalidArgument, std::string(kListingTooLargeText))));
    }
    if (out.size() - before < static_cast<size_t>(kBatch)) break;
  }
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

Error FS::Mkdir(std::string_view name, uint32_t mode) const {
  if (!core_) return ClosedError("mkdir", name);
  const FSCore& c = *core_;
  Result<std::string> local = MapFor(c, "mkdir", name, c.perms.Write);
  if (!local) return local.error();
  if (*local == ".") return PathError("mkdir", name, EEXIST);
  Result<internal::Parent> p = OpenParent(c.root.get(), c.how, *local);
  if (!p) return PathError("mkdir", name, p.error());
  if (::mkdirat(p->fd, p->base.c_str(), FolderMode(mode)) != 0) {
    return PathError("mkdir", name, errno);
  }
  c.log.Info(events::kMkdir, {{events::attr::kPath, name}});
  return Error();
}

Error FS::MkdirAll(std::string_view name, uint32_t mode) const {
  if (!core_) return ClosedError("mkdir", name);
  const FSCore& c = *core_;
  Result<std::string> local = MapFor(c, "mkdir", name, c.perms.Write);
  if (!local) return local.error();
  if (Error err = internal::MkdirAllBeneath(c.root.get(), c.how, *local, FolderMode(mode))) {
    return PathError("mkdir", name, err);
  }
  c.log.Info(events::kMkdir, {{events::attr::kPath, name}});
  return Error();
}

namespace {

// The folder and name a removal acts on. The home itself is never removed.
Result<internal::Parent> RemovalTarget(const FSCore& c, std::string_view name) {
  Result<std::string> local = MapFor(c, "remove", name, c.perms.Delete);
  if (!local) return Fail(local.error());
  if (*local == ".") return Fail(Deny(c, "remove", name));
  Result<internal::Parent> p = OpenParent(c.root.get(), c.how, *local);
  if (!p) return Fail(PathError("remove", name, p.error()));
  return p;
}

}  // namespace

Error FS::Remove(std::string_view name) const {
  if (!core_) return ClosedError("remove", name);
  const FSCore& c = *core_;
  Result<internal::Parent> p = RemovalTarget(c, name);
  if (!p) return p.error();
  if (::unlinkat(p->fd, p->base.c_str(), 0) != 0) {
    const int code = errno;
    if (code != EISDIR && code != EPERM) return PathError("remove", name, code);
    if (::unlinkat(p->fd, p->base.c_str(), AT_REMOVEDIR) != 0) {
      // ENOTDIR: it was no folder after all, so the unlink error is the one that counts.
      return PathError("remove", name, errno == ENOTDIR ? code : errno);
    }
  }
  c.log.Info(events::kDelete, {{events::attr::kPath, name}});
  return Error();
}

Error FS::RemoveAll(std::string_view name) const {
  if (!core_) return ClosedError("remove", name);
  const FSCore& c = *core_;
  Result<internal::Parent> p = RemovalTarget(c, name);
  if (!p) {
    // A missing folder on the way means there is nothing to remove.
    if (!p.error().Is(ErrorKind::kNotFound)) return p.error();
  } else if (Error err = RemoveTree(p->fd, p->base.c_str())) {
    return PathError("remove", name, err);
  }
  c.log.Info(events::kDelete, {{events::attr::kPath, name}});
  return Error();
}

Error FS::Rename(std::string_view from, std::string_view to) const {
  if (!core_) return ClosedError("rename", from);
  const FSCore& c = *core_;
  std::optional<std::string> from_local = MapPath(from);
  if (!from_local) return Deny(c, "rename", from);
  std::optional<std::string> to_local = MapPath(to);
  if (!to_local) return Deny(c, "rename", to);
  if (!c.perms.Write || *from_local == "." || *to_local == ".") return Deny(c, "rename", from);
  if (!c.perms.Delete && Exists(c, *to_local)) return Deny(c, "rename", to);

  Result<internal::Parent> pf = OpenParent(c.root.get(), c.how, *from_local);
  if (!pf) return PathError("rename", from, pf.error());
  Result<internal::Parent> pt = OpenParent(c.root.get(), c.how, *to_local);
  if (!pt) return PathError("rename", from, pt.error());
  if (!c.perms.Delete) {
    // The check above has a window; RENAME_NOREPLACE closes it where the file system has it.
    if (::renameat2(pf->fd, pf->base.c_str(), pt->fd, pt->base.c_str(), RENAME_NOREPLACE) == 0) {
      c.log.Info(events::kRename, {{events::attr::kPath, from}, {events::attr::kTarget, to}});
      return Error();
    }
    if (errno == EEXIST) return Deny(c, "rename", to);
    if (errno != EINVAL && errno != ENOSYS) return PathError("rename", from, errno);
  }
  if (::renameat(pf->fd, pf->base.c_str(), pt->fd, pt->base.c_str()) != 0) {
    return PathError("rename", from, errno);
  }
  c.log.Info(events::kRename, {{events::attr::kPath, from}, {events::attr::kTarget, to}});
  return Error();
}

Error FS::Truncate(std::string_view name, int64_t size) const {
  if (!core_) return ClosedError("truncate", name);
  const FSCore& c = *core_;
  Result<std::string> local = MapFor(c, "truncate", name, c.perms.Write);
  if (!local) return local.error();
  if (c.max_size > 0 && size > c.max_size) {
    return PathError("truncate", name, internal::TooLargeError());
  }
  Result<UniqueFd> fd = OpenBeneath(c.root.get(), c.how, *local, O_WRONLY | kNoWait);
  if (!fd) {
    if (IsSpecialOpenErrno(fd.error().sys_errno())) return Deny(c, "truncate", name);
    return PathError("truncate", name, fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return PathError("truncate", name, errno);
  if (!S_ISREG(st.st_mode)) return Deny(c, "truncate", name);
  // Shrinking destroys data.
  if (!c.perms.Delete && size < st.st_size) return Deny(c, "truncate", name);
  if (::ftruncate(fd->get(), size) != 0) return PathError("truncate", name, errno);
  return Error();
}

Error FS::Chmod(std::string_view name, uint32_t mode) const {
  if (!core_) return ClosedError("chmod", name);
  const FSCore& c = *core_;
  Result<std::string> local = MapFor(c, "chmod", name, c.perms.Write);
  if (!local) return local.error();
  const mode_t m = mode & 0777;
  return PathError("chmod", name, AtPath(c, *local, [m](int fd) {
                     if (::syscall(SYS_fchmodat2, fd, "", m, AT_EMPTY_PATH) == 0) return 0;
                     if (errno != ENOSYS && errno != EINVAL) return -1;
                     return ::chmod(ProcFdPath(fd).c_str(), m);
                   }));
}

Error FS::Chown(std::string_view name, int, int) const {
  if (!core_) return ClosedError("chown", name);
  return Deny(*core_, "chown", name);
}

Error FS::Chtimes(std::string_view name, Time atime, Time mtime) const {
  if (!core_) return ClosedError("chtimes", name);
  const FSCore& c = *core_;
  Result<std::string> local = MapFor(c, "chtimes", name, c.perms.Write);
  if (!local) return local.error();
  auto spec = [](const Time& t) {
    struct timespec ts {};
    ts.tv_sec = t.Unix();
    ts.tv_nsec = t.Nanosecond();
    return ts;
  };
  const struct timespec times[2] = {spec(atime), spec(mtime)};
  return PathError("chtimes", name, AtPath(c, *local, [&times](int fd) {
                     if (::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
                     if (errno != EINVAL) return -1;
                     return ::utimensat(AT_FDCWD, ProcFdPath(fd).c_str(), times, 0);
                   }));
}

}  // namespace tarnwick::vfs
