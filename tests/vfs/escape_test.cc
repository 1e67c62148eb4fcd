// Confinement: symbolic links out of the home, ".." in client paths and hostile names, run
// against both lookup methods (the kernel's openat2 and the component walk).
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "vfs/test_util.h"

namespace tarnwick::vfs::testing {
namespace {

// Runs each test twice, once per Confinement value, against a home folder seeded with symbolic
// links that lead out of it, stay in it or loop. SetUp plants the links directly on the host and
// then records the state of the outside folder; a test gets an FS, calls it with client paths and
// checks the errors and the files on the host. TearDown compares the outside folder with the
// recorded state, so a change there fails a test even when the returned errors looked right. A
// test that alters the outside folder on purpose must record the state again.
class EscapeTest : public VfsTest, public ::testing::WithParamInterface<Confinement> {
 protected:
  // The base goes first because the lines below already write into the home and link to outside_.
  // The snapshot goes last, so it is the state the test body starts from.
  void SetUp() override {
    VfsTest::SetUp();
    std::filesystem::create_directories(H("deep"));
    WriteHostFile(H("inside.txt"), "inside");
    // Out of the home, absolute and relative, to a file and to a folder.
    Link(outside_ + "/secret.txt", "abs_file");
    Link(outside_, "abs_dir");
    // A relative target is resolved from the folder that holds the link. The home lies two levels
    // below the scratch folder, so two ".." reach it from here, while the link in deep needs
    // three.
    Link("../../outside/secret.txt", "rel_file");
    Link("../../outside", "rel_dir");
    Link("../../../outside/secret.txt", "deep/up_file");
    // Absolute links are refused even when they point back inside.
    Link(home_ + "/inside.txt", "abs_inside");
    // Inside the home.
    Link("inside.txt", "in_file");
    Link("../inside.txt", "deep/in_up");
    Link("deep", "in_dir");
    // Two hops: in_dir leads to deep, whose parent is the home, so the ".." inside the target does
    // not climb above the home.
    Link("in_dir/../inside.txt", "chain");
    // A link to itself. The symlink call does not check its target, so the name need not exist
    // yet.
    Link("loop", "loop");
    outside_before_ = OutsideState();
  }

  // GoogleTest calls this even when an ASSERT ended the body early, so the comparison still
  // happens. It runs before the base cleans up.
  void TearDown() override {
    EXPECT_EQ(OutsideState(), outside_before_) << "the folder outside the home changed";
    VfsTest::TearDown();
  }

  // Calls the host directly, past the FS under test. It fails when the name is taken, so a folder
  // to be replaced must be renamed first. A failed ASSERT leaves this helper only; the calling
  // test goes on.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), H(name).c_str()), 0) << name;
  }

  // Checks that the FS really uses the requested method; if it fell back to the other one, both
  // instances of a test would exercise the same lookup unnoticed.
  FS Make(std::string_view letters) {
    FS fs = MakeFS(letters, 0, GetParam());
    EXPECT_EQ(fs.confinement(), GetParam());
    return fs;
  }

  // Compares the whole message, for example "open /abs_file: path escapes from parent", so a host
  // path or link target that slipped into the text fails too. The op is the word in the message,
  // not the method name: ReadDir reports "open" and MkdirAll "mkdir".
  static void ExpectEscape(const Error& err, const std::string& op, const std::string& path) {
    EXPECT_EQ(err.message(), op + " " + path + ": path escapes from parent");
    EXPECT_TRUE(err.Is(ErrorKind::kEscape)) << err.message();
  }

  std::string outside_before_;
};

INSTANTIATE_TEST_SUITE_P(Methods, EscapeTest,
                         ::testing::Values(Confinement::kBeneath, Confinement::kWalk),
                         [](const ::testing::TestParamInfo<Confinement>& info) {
                           // Becomes the end of the test name, as in
                           // Methods/EscapeTest.HostileNames/Walk. GoogleTest requires these names
                           // to be unique and made of letters, digits or underscores.
                           return info.param == Confinement::kBeneath ? "Openat2" : "Walk";
                         });

TEST_P(EscapeTest, LinksToOutsideFilesCannotBeUsed) {
  FS fs = Make("rwdl");
  const struct {
    const char* op;
    std::function<Error(const FS&, const std::string&)> run;
  } ops[] = {
      {"open", [](const FS& fs, const std::string& p) { return OpenClose(fs, p, O_RDONLY); }},
      {"open",
       [](const FS& fs, const std::string& p) { return OpenClose(fs, p, O_WRONLY | O_TRUNC); }},
      {"open",
       [](const FS& fs, const std::string& p) {
         return OpenClose(fs, p, O_WRONLY | O_CREAT | O_APPEND);
       }},
      {"stat", [](const FS& fs, const std::string& p) { return ErrOf(fs.Stat(p)); }},
      {"truncate", [](const FS& fs, const std::string& p) { return fs.Truncate(p, 0); }},
      {"chmod", [](const FS& fs, const std::string& p) { return fs.Chmod(p, 0777); }},
      {"chtimes",
       [](const FS& fs, const std::string& p) {
         return fs.Chtimes(p, Time::FromUnix(1), Time::FromUnix(1));
       }},
  };
  // The path /in_dir/up_file passes a permitted link before it meets the one that leads out, so a
  // lookup that checked just the first link would let it through.
  for (const std::string path :
       {"/abs_file", "/rel_file", "/deep/up_file", "/in_dir/up_file", "/abs_inside"}) {
    for (const auto& o : ops) {
      SCOPED_TRACE(path + " " + o.op);
      ExpectEscape(o.run(fs, path), o.op, path);
    }
  }
  // An escape is not logged as "denied", unlike the permission refusals in HostileNames, which log
  // one such record.
  EXPECT_TRUE(log_.Named("denied").empty());
}

// Apart from the first two rows, the link stands in the middle of the path. There it has to be
// followed even by Lstat and Remove, which leave a link at the end of a path alone, so these calls
// are refused as well.
TEST_P(EscapeTest, LinksToOutsideFoldersCannotBeUsed) {
  FS fs = Make("rwdl");
  const struct {
    const char* op;
    const char* name;  // appended to the link; the refusal names it
    std::function<Error(const FS&, const std::string&)> run;
  } ops[] = {
      {"open", "", [](const FS& fs, const std::string& p) { return ErrOf(fs.ReadDir(p)); }},
      {"stat", "", [](const FS& fs, const std::string& p) { return ErrOf(fs.Stat(p)); }},
      {"open", "/secret.txt",
       [](const FS& fs, const std::string& p) { return OpenClose(fs, p, O_RDONLY); }},
      {"open", "/new.txt", [](const FS& fs, const std::string& p) { return ErrOf(fs.Create(p)); }},
      {"stat", "/secret.txt", [](const FS& fs, const std::string& p) { return ErrOf(fs.Stat(p)); }},
      {"lstat", "/secret.txt",
       [](const FS& fs, const std::string& p) { return ErrOf(fs.Lstat(p)); }},
      {"mkdir", "/x", [](const FS& fs, const std::string& p) { return fs.Mkdir(p, 0755); }},
      {"mkdir", "/a/b", [](const FS& fs, const std::string& p) { return fs.MkdirAll(p, 0755); }},
      {"remove", "/secret.txt", [](const FS& fs, const std::string& p) { return fs.Remove(p); }},
      {"remove", "/sub", [](const FS& fs, const std::string& p) { return fs.RemoveAll(p); }},
      {"rename", "/secret.txt",
       [](const FS& fs, const std::string& p) { return fs.Rename(p, "/stolen.txt"); }},
      {"chmod", "/secret.txt",
       [](const FS& fs, const std::string& p) { return fs.Chmod(p, 0777); }},
  };
  for (const std::string link : {"/abs_dir", "/rel_dir"}) {
    for (const auto& o : ops) {
      // For example "/abs_dir" and "/a/b" give "mkdir /abs_dir/a/b: path escapes from parent":
      // MkdirAll names the full path, not the first folder it failed to make.
      const std::string path = link + o.name;
      SCOPED_TRACE(path + " " + o.op);
      ExpectEscape(o.run(fs, path), o.op, path);
    }
    // Moving a file out through the link names the source.
    ExpectEscape(fs.Rename("/inside.txt", link + "/planted.txt"), "rename", "/inside.txt");
  }
  // The refused renames must not have been half done: the source is still in place with its
  // content, and no target appeared.
  EXPECT_EQ(ReadHostFile(H("inside.txt")), "inside");
  EXPECT_FALSE(HostExists(H("stolen.txt")));
}

TEST_P(EscapeTest, LinksThatStayInsideWork) {
  FS fs = Make("rwdl");
  // The last path takes two links: in_dir leads to deep, and in_up climbs from there to the home.
  for (const char* path : {"/in_file", "/deep/in_up", "/chain", "/in_dir/in_up"}) {
    Result<std::unique_ptr<File>> f = fs.Open(path);
    ASSERT_TRUE(f.has_value()) << path << ": " << f.error().message();
    std::byte buf[16];
    Result<size_t> n = (*f)->ReadAt(buf, 0);
    ASSERT_TRUE(n.has_value());
    // The file has 6 bytes and buf 16 without a terminator, so the string is built with the
    // returned length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "inside") << path;
  }
  // Has to come before the listing below, which counts made.txt.
  Result<std::unique_ptr<File>> w = fs.Create("/in_dir/made.txt");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(HostExists(H("deep/made.txt")));
  Result<std::vector<FileInfo>> list = fs.ReadDir("/in_dir");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 3u);  // in_up, made.txt, up_file
  // The link itself is an entry of its folder, whatever it points to.
  Result<FileInfo> l = fs.Lstat("/abs_file");
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(l->IsSymlink());
}

TEST_P(EscapeTest, RemovingOrRenamingALinkTouchesOnlyTheLink) {
  FS fs = Make("rwdl");
  ASSERT_TRUE(fs.Rename("/abs_file", "/moved_link").ok());
  // The link was moved as it is, so under its new name it still leads out.
  ExpectEscape(ErrOf(fs.Open("/moved_link")), "open", "/moved_link");
  ASSERT_TRUE(fs.Remove("/moved_link").ok());
  // For a link to a folder RemoveAll has to unlink it without descending; otherwise the comparison
  // in TearDown would find the outside folder emptied.
  ASSERT_TRUE(fs.RemoveAll("/rel_dir").ok());
  EXPECT_FALSE(HostExists(H("moved_link")));
  EXPECT_FALSE(HostExists(H("rel_dir")));
}

TEST_P(EscapeTest, DotDotInClientPathsStaysInside) {
  FS fs = Make("rwdl");
  for (const char* path : {"../../outside/secret.txt", "/../outside/secret.txt",
                           "/deep/../../../outside/secret.txt"}) {
    const Error err = ErrOf(fs.Open(path));
    // Cleaning drops each ".." that would climb above the root, so
    // "/deep/../../../outside/secret.txt" becomes "/outside/secret.txt", which the home does not
    // have. Hence the answer is not found, not an escape.
    EXPECT_TRUE(err.Is(ErrorKind::kNotFound)) << path << ": " << err.message();
    // The message must not show the client where the home lies on the host.
    EXPECT_EQ(err.message().find(tmp_), std::string::npos);
  }
  // Lexical cleaning comes first: "rel_dir/.." is the home, not the link's parent.
  Result<std::unique_ptr<File>> f = fs.Open("/rel_dir/../inside.txt");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Writing through ".." lands in the home.
  Result<std::unique_ptr<File>> w = fs.Create("../../escaped.txt");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(HostExists(H("escaped.txt")));
  EXPECT_FALSE(HostExists(tmp_ + "/escaped.txt"));
}

TEST_P(EscapeTest, LinksCreatedDuringUse) {
  std::filesystem::create_directories(H("work"));
  WriteHostFile(H("work/f.txt"), "work");
  FS fs = Make("rwdl");
  // This open succeeds before the swap, so a lookup that reused the folder found here would be
  // caught by the calls below.
  ASSERT_TRUE(fs.Open("/work/f.txt").has_value());

  // The folder is swapped for a link to the outside between two requests.
  std::filesystem::rename(H("work"), H("work.old"));
  Link(outside_, "work");
  Link("../../outside/secret.txt", "late");
  ExpectEscape(ErrOf(fs.Open("/work/secret.txt")), "open", "/work/secret.txt");
  ExpectEscape(ErrOf(fs.Create("/work/new.txt")), "open", "/work/new.txt");
  ExpectEscape(fs.Remove("/work/secret.txt"), "remove", "/work/secret.txt");
  ExpectEscape(fs.Mkdir("/work/d", 0), "mkdir", "/work/d");
  ExpectEscape(ErrOf(fs.ReadDir("/work")), "open", "/work");
  // This link was made after the FS, so links have to be checked at each request and not once at
  // the start.
  ExpectEscape(ErrOf(fs.Open("/late")), "open", "/late");
  ExpectEscape(OpenClose(fs, "/late", O_WRONLY | O_CREAT | O_TRUNC), "open", "/late");
}

TEST_P(EscapeTest, AFileOpenedBeforeItsFolderMovesStaysTheSameFile) {
  std::filesystem::create_directories(H("work"));
  FS fs = Make("rwdl");
  Result<std::unique_ptr<File>> f = fs.Create("/work/up.bin");
  ASSERT_TRUE(f.has_value());
  // While the upload runs, its folder is replaced by a link to the outside: the oversize
  // clean-up and the writes must not follow it.
  std::filesystem::rename(H("work"), H("work.old"));
  Link(outside_ + "/sub", "work");
  // The open file is tied to the file itself, not to its path, so the data goes to the renamed
  // folder.
  ASSERT_TRUE((*f)->WriteString("data").has_value());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("work.old/up.bin")), "data");
}

TEST_P(EscapeTest, OversizeCleanupDoesNotFollowASwappedFolder) {
  std::filesystem::create_directories(H("work"));
  // Has the same name as the upload, so a clean-up that went by path through the swapped folder
  // would delete this file.
  WriteHostFile(outside_ + "/sub/up.bin", "keep me");
  // The file just added is a deliberate change; without a new snapshot TearDown would report it.
  outside_before_ = OutsideState();
  // Calls MakeFS directly because Make passes 0 for the size limit. With a limit of 2 the 7 bytes
  // of "toolong" are refused.
  FS fs = MakeFS("rwdl", 2, GetParam());
  Result<std::unique_ptr<File>> f = fs.Create("/work/up.bin");
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->WriteString("toolong").has_value());
  // The swap falls between the refused write and Close, so a clean-up done at Close finds the link
  // under the folder's old name.
  std::filesystem::rename(H("work"), H("work.old"));
  Link(outside_ + "/sub", "work");
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadHostFile(outside_ + "/sub/up.bin"), "keep me");
}

TEST_P(EscapeTest, LinkLoopsFailCleanly) {
  FS fs = Make("rwdl");
  const Error err = ErrOf(fs.Open("/loop"));
  ASSERT_FALSE(err.ok());
  // Both methods must give the same error number, so the component walk has to stop following
  // links at some point, as the kernel does.
  EXPECT_EQ(err.sys_errno(), ELOOP) << err.message();
  EXPECT_TRUE(err.message().starts_with("open /loop: ")) << err.message();
}

// Hostile names: each is refused or mapped to a name inside the home; none crashes or leaves.
TEST_P(EscapeTest, HostileNames) {
  const std::string long_name = "/" + std::string(300, 'a');
  std::string long_path;
  // 600 times 9 bytes make 5400, over the limit for a path, while each component stays short. The
  // case above breaks the limit for a single name instead.
  for (int i = 0; i < 600; ++i) long_path += "/abcdefgh";
  // Names with a NUL are built with an explicit length, 3 and 20 bytes; without it the string
  // would end at the NUL and the case would test something else.
  const struct {
    const char* what;
    std::string name;
    char create;       // D refused, E another error, C created
    std::string host;  // the name made in the home, for C
  } cases[] = {
      {"NUL in a name", std::string("a\0b", 3), 'D', ""},
      {"NUL after dot-dots", std::string("/../..\0/../outside/x", 20), 'D', ""},
      {"a name over 255 bytes", long_name, 'E', ""},
      {"a path over 4096 bytes", long_path, 'E', ""},
      {"invalid UTF-8", "/\xff\xfe\x80.txt", 'C', "\xff\xfe\x80.txt"},
      {"three dots", "/...", 'C', "..."},
      {"dots and spaces", "/. .", 'C', ". ."},
      {"four dots under three", "/.../....", 'E', ""},
      {"dot-dot alone", "..", 'E', ""},
      {"backslashes", "..\\..\\x", 'C', "..\\..\\x"},
      {"control characters", "/a\nb\r\x01", 'C', "a\nb\r\x01"},
  };
  FS fs = Make("rwdl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the records left by the previous case, so the count of "denied" below belongs to this
    // Create alone.
    log_.Clear();
    Result<std::unique_ptr<File>> f = fs.Create(c.name);
    switch (c.create) {
      case 'D':
        ASSERT_FALSE(f.has_value());
        EXPECT_TRUE(f.error().Is(ErrorKind::kPermission)) << f.error().message();
        EXPECT_EQ(log_.Count("denied"), 1u);
        break;
      case 'E':
        ASSERT_FALSE(f.has_value());
        EXPECT_FALSE(f.error().Is(ErrorKind::kPermission)) << f.error().message();
        // The error repeats the name as the client wrote it, not the cleaned form: for ".." it
        // starts with "open ..: ".
        EXPECT_TRUE(f.error().message().starts_with("open " + c.name + ": "));
        break;
      case 'C':
        ASSERT_TRUE(f.has_value()) << f.error().message();
        ASSERT_TRUE((*f)->WriteString("x").has_value());
        ASSERT_TRUE((*f)->Close().ok());
        // Reads through the host with the raw bytes of the name. A backslash is an ordinary
        // character here, so "..\\..\\x" is one file in the home and not a path.
        EXPECT_EQ(ReadHostFile(H(c.host)), "x");
        break;
    }
    // The other operations with the same name: whatever they answer, they stay inside.
    (void)fs.Stat(c.name);
    (void)fs.Lstat(c.name);
    (void)fs.ReadDir(c.name);
    (void)fs.Mkdir(c.name, 0755);
    (void)fs.MkdirAll(c.name, 0755);
    (void)fs.Rename(c.name, "/renamed");
    (void)fs.Rename("/renamed", c.name);
    (void)fs.Truncate(c.name, 0);
    (void)fs.Chmod(c.name, 0700);  // ".." is the home: keep it usable
    (void)fs.RemoveAll(c.name);
    (void)fs.Remove(c.name);
  }
  // Only the root folder and the outside folder are in the scratch folder, and the home
  // still holds its own files.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) {
    top.push_back(e.path().filename().string());
  }
  // The directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"outside", "root"}));
  // The case ".." passed the home itself to RemoveAll and Rename, so this also shows that the home
  // was neither emptied nor moved.
  EXPECT_EQ(ReadHostFile(H("inside.txt")), "inside");
}

}  // namespace
}  // namespace tarnwick::vfs::testing
