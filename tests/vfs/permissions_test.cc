// Every operation against a range of permission sets, as one table.
#include <fcntl.h>

#include <functional>
#include <string>

#include "vfs/test_util.h"

namespace tarnwick::vfs::testing {
namespace {

// The permission sets of the columns below.
constexpr std::string_view kSets[] = {"", "r", "l", "w", "rw", "wd", "rwdl"};

// One operation, run once under each permission set and each time on a fresh tree. Letter i of the
// expectation belongs to kSets[i]: "DADDADA" for reading a file means allowed with "r", "rw" and
// "rwdl" and refused with the other four.
struct Case {
  const char* what;
  std::function<Error(const FS&)> run;
  // This is the word in the error and the log, which can differ from the method called: a refused
  // ReadDir says "open", a refused RemoveAll says "remove".
  const char* op;      // the operation word of a refusal
  const char* path;    // the client path a refusal names ('D')
  // Left empty in rows that have no 'T' in their expectation.
  const char* target;  // the client path a refusal names ('T')
  // One letter per set of kSets: A allowed, D refused naming `path`, T refused naming `target`,
  // N not found, E another error.
  const char* expect;
};

// Some patterns carry rules. A missing name is reported as not found just to sets that may learn
// of it: stat needs "r" or "l", removal needs both "w" and "d", and the rest see a refusal.
// Replacing or shrinking existing data needs "d" besides "w", while creating, resuming and growing
// need "w" alone. Stat of a folder works even with the empty set. Removing or renaming the home
// and changing an owner are refused under all seven.
const Case kCases[] = {
    {"read a file", [](const FS& fs) { return OpenClose(fs, "/file.txt", O_RDONLY); }, "open",
     "/file.txt", "", "DADDADA"},
    {"read a folder", [](const FS& fs) { return OpenClose(fs, "/dir", O_RDONLY); }, "open", "/dir",
     "", "DDADDDA"},
    {"read a missing name", [](const FS& fs) { return OpenClose(fs, "/nope", O_RDONLY); }, "open",
     "/nope", "", "DNNDNDN"},
    {"list a folder", [](const FS& fs) { return ErrOf(fs.ReadDir("/dir")); }, "open", "/dir", "",
     "DDADDDA"},
    {"list a file", [](const FS& fs) { return ErrOf(fs.ReadDir("/file.txt")); }, "open",
     "/file.txt", "", "DEDDEDE"},
    {"stat a file", [](const FS& fs) { return ErrOf(fs.Stat("/file.txt")); }, "stat", "/file.txt",
     "", "DAADADA"},
    {"stat a folder", [](const FS& fs) { return ErrOf(fs.Stat("/dir")); }, "stat", "/dir", "",
     "AAAAAAA"},
    {"stat a missing name", [](const FS& fs) { return ErrOf(fs.Stat("/nope")); }, "stat", "/nope",
     "", "DNNDNDN"},
    {"lstat a file", [](const FS& fs) { return ErrOf(fs.Lstat("/file.txt")); }, "lstat",
     "/file.txt", "", "DAADADA"},
    {"lstat the home", [](const FS& fs) { return ErrOf(fs.Lstat("/")); }, "lstat", "/", "",
     "AAAAAAA"},
    {"upload a new file",
     [](const FS& fs) { return OpenClose(fs, "/new.txt", O_WRONLY | O_CREAT | O_TRUNC); }, "open",
     "/new.txt", "", "DDDAAAA"},
    {"create a new file read-write", [](const FS& fs) { return ErrOf(fs.Create("/new.txt")); },
     "open", "/new.txt", "", "DDDDADA"},
    {"overwrite an existing file",
     [](const FS& fs) { return OpenClose(fs, "/file.txt", O_WRONLY | O_CREAT | O_TRUNC); }, "open",
     "/file.txt", "", "DDDDDAA"},
    {"empty an existing file without create",
     [](const FS& fs) { return OpenClose(fs, "/file.txt", O_WRONLY | O_TRUNC); }, "open",
     "/file.txt", "", "DDDDDAA"},
    {"resume into an existing file",
     [](const FS& fs) { return OpenClose(fs, "/file.txt", O_WRONLY | O_CREAT); }, "open",
     "/file.txt", "", "DDDAAAA"},
    {"open read-write", [](const FS& fs) { return OpenClose(fs, "/file.txt", O_RDWR); }, "open",
     "/file.txt", "", "DDDDADA"},
    {"append", [](const FS& fs) { return OpenClose(fs, "/file.txt", O_WRONLY | O_APPEND); }, "open",
     "/file.txt", "", "DDDAAAA"},
    {"make a folder", [](const FS& fs) { return fs.Mkdir("/newdir", 0755); }, "mkdir", "/newdir",
     "", "DDDAAAA"},
    {"make folders", [](const FS& fs) { return fs.MkdirAll("/a/b/c", 0755); }, "mkdir", "/a/b/c",
     "", "DDDAAAA"},
    {"remove a file", [](const FS& fs) { return fs.Remove("/file.txt"); }, "remove", "/file.txt",
     "", "DDDDDAA"},
    {"remove an empty folder", [](const FS& fs) { return fs.Remove("/emptydir"); }, "remove",
     "/emptydir", "", "DDDDDAA"},
    {"remove a missing name", [](const FS& fs) { return fs.Remove("/nope"); }, "remove", "/nope",
     "", "DDDDDNN"},
    {"remove the home", [](const FS& fs) { return fs.Remove("/"); }, "remove", "/", "", "DDDDDDD"},
    {"remove a tree", [](const FS& fs) { return fs.RemoveAll("/dir"); }, "remove", "/dir", "",
     "DDDDDAA"},
    {"remove the home as a tree", [](const FS& fs) { return fs.RemoveAll("."); }, "remove", ".", "",
     "DDDDDDD"},
    {"rename to a new name", [](const FS& fs) { return fs.Rename("/file.txt", "/moved.txt"); },
     "rename", "/file.txt", "/moved.txt", "DDDAAAA"},
    {"rename onto an existing name",
     [](const FS& fs) { return fs.Rename("/file.txt", "/dir/inner.txt"); }, "rename", "/file.txt",
     "/dir/inner.txt", "DDDTTAA"},
    {"rename the home", [](const FS& fs) { return fs.Rename("/", "/x"); }, "rename", "/", "",
     "DDDDDDD"},
    {"rename onto the home", [](const FS& fs) { return fs.Rename("/file.txt", ""); }, "rename",
     "/file.txt", "", "DDDDDDD"},
    {"grow a file by path", [](const FS& fs) { return fs.Truncate("/file.txt", 10); }, "truncate",
     "/file.txt", "", "DDDAAAA"},
    {"shrink a file by path", [](const FS& fs) { return fs.Truncate("/file.txt", 1); }, "truncate",
     "/file.txt", "", "DDDDDAA"},
    {"change a mode", [](const FS& fs) { return fs.Chmod("/file.txt", 0600); }, "chmod",
     "/file.txt", "", "DDDAAAA"},
    {"change times",
     [](const FS& fs) {
       // The access time comes first and the modification time second.
       return fs.Chtimes("/file.txt", Time::FromUnix(1000), Time::FromUnix(2000));
     },
     "chtimes", "/file.txt", "", "DDDAAAA"},
    {"change the owner", [](const FS& fs) { return fs.Chown("/file.txt", 0, 0); }, "chown",
     "/file.txt", "", "DDDDDDD"},
};

class PermissionMatrixTest : public VfsTest {
 protected:
  // A function of its own and not part of the set-up, because the matrix test rebuilds the tree
  // for each combination. The five bytes of file.txt matter: truncating to 10 grows it and to 1
  // shrinks it. Names such as /nope, /new.txt and /moved.txt must stay absent, since rows depend
  // on that.
  void Layout() {
    std::filesystem::create_directories(H("dir"));
    std::filesystem::create_directories(H("emptydir"));
    WriteHostFile(H("file.txt"), "hello");
    WriteHostFile(H("dir/inner.txt"), "inner");
  }
};

TEST_F(PermissionMatrixTest, EachOperationUnderEachPermissionSet) {
  for (const Case& c : kCases) {
    // A string of the wrong length would shift letters onto the wrong sets or be indexed past its
    // end, so it stops the test at once.
    ASSERT_EQ(std::string_view(c.expect).size(), std::size(kSets)) << c.what;
    for (size_t i = 0; i < std::size(kSets); ++i) {
      // Allowed operations change the tree, so it is wiped and rebuilt before each run. The FS is
      // made after that, so it cannot refer to the removed folder.
      std::filesystem::remove_all(home_);
      std::filesystem::create_directories(home_);
      Layout();
      log_.Clear();
      const std::string where = std::string(c.what) + " with \"" + std::string(kSets[i]) + "\"";
      FS fs = MakeFS(kSets[i]);
      const Error err = c.run(fs);
      const std::vector<LogRecord> denied = log_.Named("denied");
      switch (c.expect[i]) {
        case 'A':
          EXPECT_TRUE(err.ok()) << where << ": " << err.message();
          EXPECT_TRUE(denied.empty()) << where;
          break;
        case 'D':
        case 'T': {
          const std::string path = c.expect[i] == 'D' ? c.path : c.target;
          // The whole message is compared, so a refusal gives the client path and nothing else,
          // such as whether the name exists.
          EXPECT_EQ(err.message(), std::string(c.op) + " " + path + ": permission denied") << where;
          EXPECT_TRUE(err.Is(ErrorKind::kPermission)) << where;
          // One refusal must give exactly one record, even for an operation that checks several
          // permissions. The assertion also guards the indexing below.
          ASSERT_EQ(denied.size(), 1u) << where;
          EXPECT_EQ(denied[0].level, Level::kWarn) << where;
          EXPECT_EQ(denied[0].attrs, (std::vector<Attr>{{"op", c.op}, {"path", path}})) << where;
          break;
        }
        case 'N':
          EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << where << ": " << err.message();
          EXPECT_FALSE(err.Is(ErrorKind::kPermission)) << where;
          EXPECT_TRUE(denied.empty()) << where;
          break;
        case 'E':
          EXPECT_FALSE(err.ok()) << where;
          // Listing a file with "l" ends here: the operation is permitted but the object is of the
          // wrong type, which is neither a refusal nor a missing name.
          EXPECT_FALSE(err.Is(ErrorKind::kPermission)) << where << ": " << err.message();
          EXPECT_FALSE(err.Is(ErrorKind::kNotFound)) << where << ": " << err.message();
          EXPECT_TRUE(denied.empty()) << where;
          break;
        default:
          // Catches a typing error in the table, which would otherwise pass without any check.
          FAIL() << "bad expectation letter in " << where;
      }
    }
  }
}

// The refusals that change nothing on disk must really change nothing.
TEST_F(PermissionMatrixTest, RefusedChangesLeaveTheFilesAlone) {
  Layout();
  FS fs = MakeFS("rw");  // write without delete
  // The refusal has to come before the file is opened with truncation in effect, or the content
  // would be lost even though an error is returned.
  EXPECT_TRUE(OpenClose(fs, "/file.txt", O_WRONLY | O_CREAT | O_TRUNC).Is(ErrorKind::kPermission));
  EXPECT_TRUE(fs.Rename("/dir/inner.txt", "/file.txt").Is(ErrorKind::kPermission));
  EXPECT_TRUE(fs.Truncate("/file.txt", 2).Is(ErrorKind::kPermission));
  EXPECT_TRUE(fs.Remove("/file.txt").Is(ErrorKind::kPermission));
  // All four refused calls aimed at this file. The rename's source is checked as well, since it
  // must not have moved.
  EXPECT_EQ(ReadHostFile(H("file.txt")), "hello");
  EXPECT_EQ(ReadHostFile(H("dir/inner.txt")), "inner");

  // Writing at an offset into an existing file needs no Delete.
  Result<std::unique_ptr<File>> f = fs.OpenFile("/file.txt", O_WRONLY, 0);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Overwrites one byte in place, turning "hello" into "Jello", with the length unchanged.
  ASSERT_TRUE((*f)->WriteAt(Bytes("J"), 0).has_value());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("file.txt")), "Jello");
}

TEST_F(PermissionMatrixTest, ExclusiveCreateWithDeleteReportsExistsNotDenied) {
  Layout();
  FS fs = MakeFS("rwdl");
  // The client itself asks for an exclusive create, so an existing file is an ordinary conflict.
  // It differs from a truncating open without Delete, where an existing file counts as a refusal
  // and is logged as denied.
  const Error err = OpenClose(fs, "/file.txt", O_WRONLY | O_CREAT | O_EXCL);
  EXPECT_TRUE(err.Is(ErrorKind::kExists)) << err.message();
  EXPECT_FALSE(err.Is(ErrorKind::kPermission));
  EXPECT_TRUE(err.message().starts_with("open /file.txt: ")) << err.message();
  EXPECT_TRUE(log_.Named("denied").empty());
}

}  // namespace
}  // namespace tarnwick::vfs::testing
