// Private to the vfs module: the state an FS shares with its Files, path errors, and the
// confined lookups every operation goes through.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "vfs/vfs.h"

namespace tarnwick::vfs {

// Set when the FS is built and only read afterwards (the setters run before it is shared).
struct FSCore {
  UniqueFd root;  // the home, O_PATH | O_DIRECTORY
  Confinement how = Confinement::kBeneath;
  Perms perms;
  Logger log;
  int64_t max_size = 0;
  std::shared_ptr<Meter> meter;
};

namespace internal {

// "<op> <name>: <cause>", keeping the cause's kinds visible.
Error PathError(std::string_view op, std::string_view name, const Error& cause);
Error PathError(std::string_view op, std::string_view name, int sys_errno);
Error EscapeError();
Error TooLargeError();
Error DeniedError();

FileInfo InfoFromStat(std::string name, const struct stat& st);

// Appends the next `count` entries of `dir` (all remaining for count <= 0) to `out`, without "."
// and "..". With `stat_entries` each is described without following links (entries removed
// meanwhile are skipped); otherwise only the names are filled in. Errors carry no path.
Error ReadEntries(DIR* dir, int count, bool stat_entries, std::vector<FileInfo>& out);

// Which method kAuto stands for at `dir`: kBeneath when openat2 answers, kWalk when the kernel
// lacks it or a seccomp filter refuses it.
Confinement Probe(int dir);

// Opens `rel` below `dir`. `rel` is a cleaned relative path without "..", or "." for `dir`
// itself; symbolic links are followed only while they stay below `dir` (a final one not at all
// with O_NOFOLLOW). O_CLOEXEC is added. Errors carry no path: the errno text, or EscapeError().
Result<UniqueFd> OpenBeneath(int dir, Confinement how, std::string_view rel, int flags,
                             mode_t mode = 0);

// The folder holding the last element of `rel`, opened confined, and that element. `fd` is
// `dir` itself for a top-level name (then `owned` is empty). Fails for "." (the home has no
// parent inside the home) with EINVAL.
struct Parent {
  UniqueFd owned;
  int fd = -1;
  std::string base;
};
Result<Parent> OpenParent(int dir, Confinement how, std::string_view rel);

// True for one name a *at() call may be given: not empty, no '/', no NUL, not "." or "..".
bool ValidName(std::string_view name);

// Creates `rel` and its missing parents below `dir`; existing folders are fine.
Error MkdirAllBeneath(int dir, Confinement how, std::string_view rel, mode_t mode);

}  // namespace internal
}  // namespace tarnwick::vfs
