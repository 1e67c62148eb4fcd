/*
 * Runs the path and file helpers, the latter against real files in a TempDir. The path test works
 * on strings alone; the file tests set up a state on disk, call a helper, and often read the
 * folder back through List and ModeOf, so that a stray temporary file or a wrong mode shows up.
 * Two tests change state of the whole process, the XDG_CONFIG_HOME variable and the open file
 * limit, and put the old value back.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using ::tarnwick::testutil::TempDir;

// The folder must exist. Names come in whatever order readdir gives, so a caller that expects
// several has to sort them.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PathTest, CleanDirBaseLocal) {
  struct Case {
    const char* in;
    const char* clean;
  };
  // Cleaning works on the text alone. In "a/../.." the first ".." cancels a and the second has
  // nothing left to cancel, so ".." stays; right after a leading slash it is dropped, as in
  // "/../x".
  const Case cases[] = {
      {"", "."},           {"a//b/./c/..", "a/b"}, {"/../x", "/x"},  {"../../a", "../../a"},
      {"a/../..", ".."},   {"/", "/"},             {"docs//2024/./x/..", "docs/2024"},
      {"a/b/", "a/b"},     {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("/a/b/c"), "c");
  for (const char* ok : {"a", "a/..", "docs/in", "./x"}) EXPECT_TRUE(IsLocalRelative(ok)) << ok;
  // "a/../../x" starts inside and still climbs one level above its start, while "a/.." in the list
  // before only returns to it.
  for (const char* bad : {"", "/srv", "../x", "a/../../x", ".."}) {
    EXPECT_FALSE(IsLocalRelative(bad)) << bad;
  }
}

TEST(FileTest, WriteFileAtomicReplacesWithModeAndLeavesNoTemp) {
  TempDir dir;
  const std::string path = dir.path() + "/cfg.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644).ok());
  // Gives the old file another mode than the next write asks for, so the 0600 below cannot be left
  // over from it.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new contents", 0600).ok());
  EXPECT_EQ(*ReadFile(path), "new contents");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"cfg.json"});
}

TEST(FileTest, WriteFileAtomicFailureKeepsOldFile) {
  TempDir dir;
  const std::string path = dir.path() + "/sub/cfg.json";
  // The folder is missing: nothing can be created, and the error says where.
  Error e = WriteFileAtomic(path, "x", 0600);
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound)) << e.message();
  // The target is a folder: the rename fails, the temporary file is removed.
  ASSERT_EQ(::mkdir((dir.path() + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(WriteFileAtomic(path, "x", 0600).ok());
  EXPECT_EQ(List(dir.path() + "/sub"), std::vector<std::string>{"cfg.json"});
}

TEST(FileTest, RemoveStaleTemporariesOnlyOldExactNames) {
  TempDir dir;
  const std::string d = dir.path();
  // Backdates an entry. Without AT_SYMLINK_NOFOLLOW the time of the link's target, tarnwick.json,
  // would change and the link itself would stay new.
  const auto age = [&](const std::string& name, time_t seconds_ago) {
    const timespec old{.tv_sec = ::time(nullptr) - seconds_ago, .tv_nsec = 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, (d + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  for (const char* name : {".tarnwick-123.tmp", ".tarnwick-456.tmp", ".tarnwick-.tmp",
                           ".tarnwick-12a.tmp", "tarnwick.json", ".tarnwick-9.tmp.keep"}) {
    ASSERT_TRUE(WriteFileAtomic(d + "/" + name, "x", 0600).ok());
    age(name, 3600);
  }
  age(".tarnwick-456.tmp", 5);  // a write of another process, under way
  ASSERT_EQ(::mkdir((d + "/.tarnwick-77.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("tarnwick.json", (d + "/.tarnwick-88.tmp").c_str()), 0);
  age(".tarnwick-77.tmp", 3600);
  age(".tarnwick-88.tmp", 3600);

  auto removed = RemoveStaleTemporaries(d, std::chrono::minutes(10));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // Only .tarnwick-123.tmp meets every condition: digits between prefix and suffix, a regular
  // file, and 3600 seconds old against a limit of 600. The folder 77 and the link 88 fit by name
  // and age, so their type alone keeps them.
  EXPECT_EQ(*removed, 1);
  auto left = List(d);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tarnwick-.tmp", ".tarnwick-12a.tmp",
                                            ".tarnwick-456.tmp", ".tarnwick-77.tmp",
                                            ".tarnwick-88.tmp", ".tarnwick-9.tmp.keep",
                                            "tarnwick.json"}));
  EXPECT_EQ(*RemoveStaleTemporaries(d + "/missing", std::chrono::minutes(10)), 0);
}

TEST(FileTest, ReadFileLimits) {
  TempDir dir;
  const std::string path = dir.path() + "/big";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'x'), 0600).ok());
  // The limit is inclusive: 100 bytes fit a limit of 100 and fail one of 99.
  EXPECT_EQ(ReadFile(path, 100)->size(), 100u);
  auto r = ReadFile(path, 99);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("larger than 99 bytes"), std::string::npos);
  EXPECT_TRUE(ReadFile(dir.path() + "/missing").error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(ReadFile(dir.path()).has_value());
}

TEST(FileTest, MkdirAllSetsModeOnlyOnNewFolders) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/keep").c_str(), 0755), 0);
  ASSERT_TRUE(MkdirAll(dir.path() + "/keep/a/b", 0700).ok());
  EXPECT_EQ(ModeOf(dir.path() + "/keep"), 0755u);
  EXPECT_EQ(ModeOf(dir.path() + "/keep/a"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() + "/keep/a/b"), 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir.path() + "/file", "x", 0600).ok());
  EXPECT_FALSE(MkdirAll(dir.path() + "/file/sub", 0700).ok());
}

TEST(FileTest, SettingsAndHomeFolders) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(*UserConfigDir(), "/x/conf");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // An empty variable counts as unset.
  EXPECT_EQ(*UserConfigDir(), JoinPath(std::getenv("HOME"), ".config"));
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(UserHomeDir().has_value());
}

TEST(FileTest, RaiseOpenFileLimitTakesTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  struct rlimit low = saved;
  // Below the hard limit, which is at least 64 here, so there is something to raise.
  low.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = RaiseOpenFileLimit();
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The saved limits are back in force before this check, so a failure does not leave the process
  // at 32 files.
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
  // Already at the hard limit: nothing to do, the same answer.
  low.rlim_cur = low.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raised = RaiseOpenFileLimit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised);
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
}

}  // namespace
}  // namespace tarnwick
