// Path mapping, transfers and their events, the size limit, and the home.
#include <fcntl.h>

#include <string>
#include <thread>
#include <vector>

#include "vfs/test_util.h"

namespace tarnwick::vfs::testing {
namespace {

using FileResult = Result<std::unique_ptr<File>>;

// Drains the file through a seven-byte buffer, so longer content takes several reads: the nine
// bytes of "home copy" arrive as 7, then 2, then a read of 0 that marks the end.
std::string ReadAll(File& f) {
  std::string out;
  std::byte buf[7];
  for (;;) {
    Result<size_t> n = f.Read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    // An error also ends the loop, after the expectation above has recorded it; the caller then
    // compares whatever had arrived by that point.
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// ---- Path mapping -----------------------------------------------------------------------------

TEST_F(VfsTest, ClientPathsMapBelowTheHome) {
  std::filesystem::create_directories(H("etc"));
  // The host usually has a real /etc/passwd. This text differs from it, so a path that climbed out
  // of the home would show up as wrong content and not pass by accident.
  WriteHostFile(H("etc/passwd"), "home copy");
  WriteHostFile(H("a.txt"), "A");
  FS fs = MakeFS("rl");
  const struct {
    const char* client;
    const char* content;
  } cases[] = {
      {"../../etc/passwd", "home copy"},
      {"/../../../etc/passwd", "home copy"},
      {"etc/../a.txt", "A"},
      {"//a.txt", "A"},
      {"/./etc/./passwd", "home copy"},
      {"a.txt/", "A"},
  };
  for (const auto& c : cases) {
    FileResult f = fs.Open(c.client);
    ASSERT_TRUE(f.has_value()) << c.client << ": " << f.error().message();
    EXPECT_EQ(ReadAll(**f), c.content) << c.client;
    // The file keeps the client's own spelling, dots and double slashes included, and not the
    // cleaned path that was used to find it.
    EXPECT_EQ((*f)->Name(), c.client);
  }
}

TEST_F(VfsTest, RootEmptyAndDotNameTheHome) {
  WriteHostFile(H("x"), "");
  FS fs = MakeFS("rl");
  // A ".." at the top has nowhere to go and stays at the home, so "..", "/.." and the empty name
  // must all list the same single entry.
  for (const char* name : {"/", "", ".", "..", "/..", "./"}) {
    Result<std::vector<FileInfo>> list = fs.ReadDir(name);
    ASSERT_TRUE(list.has_value()) << "\"" << name << "\": " << list.error().message();
    ASSERT_EQ(list->size(), 1u) << name;
    EXPECT_EQ((*list)[0].Name, "x");
    Result<FileInfo> st = fs.Stat(name);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->IsDir());
  }
}

TEST_F(VfsTest, ReadDirSortsByBytes) {
  for (const char* n : {"a", "B", "_", "Z", "b"}) WriteHostFile(H(n), n);
  // The folder "C" has to sort in between the files: folders are not grouped apart from them.
  std::filesystem::create_directories(H("C"));
  FS fs = MakeFS("l");
  Result<std::vector<FileInfo>> list = fs.ReadDir("/");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const FileInfo& fi : *list) names.push_back(fi.Name);
  // Byte order puts capitals (0x41 to 0x5A) before "_" (0x5F) and small letters (from 0x61) last.
  // A locale-aware or case-blind sort would give another order.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "C", "Z", "_", "a", "b"}));
  EXPECT_TRUE((*list)[1].IsDir());
  // Each file holds its own one-letter name, so its size is 1.
  EXPECT_EQ((*list)[0].Size, 1);
}

// A listing the caller could not keep is refused: reading stops once it costs more than allowed.
TEST_F(VfsTest, ReadDirWithABoundRefusesALargerListing) {
  // The names are 31 to 33 characters long, too long for the inline buffer of the common
  // std::string implementations, so the entries also own heap memory.
  for (int i = 0; i < 1000; ++i) WriteHostFile(H(std::string(30, 'n') + std::to_string(i)), "");
  FS fs = MakeFS("l");
  std::vector<FileInfo> all = *fs.ReadDir("/");
  // Asks the vector to give up spare capacity before the listing is measured, so that the way it
  // happened to grow does not blur the exact bound tested below.
  all.shrink_to_fit();
  const size_t bytes = ListingBytes(all);
  // The bound is inclusive: a listing that costs exactly the allowed bytes passes and one byte
  // less refuses it. Zero is a real bound of nothing here, unlike an upload limit of 0, which
  // means no limit.
  const struct {
    size_t max_bytes;
    bool fits;
  } cases[] = {{bytes, true}, {bytes - 1, false}, {0, false}};
  for (const auto& c : cases) {
    Result<std::vector<FileInfo>> list = fs.ReadDir("/", c.max_bytes);
    EXPECT_EQ(list.has_value(), c.fits) << c.max_bytes;
    if (list) {
      EXPECT_EQ(list->size(), 1000u);
    } else {
      EXPECT_TRUE(IsListingTooLarge(list.error()));
      EXPECT_EQ(list.error().message(), "readdir /: folder listing is too large");
    }
  }
}

TEST_F(VfsTest, FileReaddirPagesThroughAFolder) {
  for (const char* n : {"1", "2", "3"}) WriteHostFile(H(n), n);
  FS fs = MakeFS("l");
  FileResult d = fs.Open("/");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE((*d)->IsDir());
  // Readdirnames and Readdir advance one shared position in the open folder. Of three entries the
  // first call takes two, and Readdir(0) then returns all that remain, which is one. Just the
  // sizes are compared, because this test relies on no order.
  Result<std::vector<std::string>> first = (*d)->Readdirnames(2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  Result<std::vector<FileInfo>> rest = (*d)->Readdir(0);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 1u);
  Result<std::vector<FileInfo>> end = (*d)->Readdir(5);
  ASSERT_TRUE(end.has_value());
  // Reading past the end with a positive count gives an empty success, not an error, so callers
  // must stop on an empty result.
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE((*d)->Close().ok());
  // Folders never log transfers.
  EXPECT_TRUE(log_.Named("download").empty());
  EXPECT_EQ(meter_->files, 0);
}

TEST_F(VfsTest, StatReportsTheObject) {
  WriteHostFile(H("f"), "12345");
  ASSERT_EQ(::symlink("f", H("link").c_str()), 0);
  FS fs = MakeFS("r");
  // Changing times needs write permission, so the "r" file system refuses. A second one over the
  // same home makes the changes that the first one then observes.
  ASSERT_TRUE(
      fs.Chtimes("/f", Time::FromUnix(100), Time::FromUnix(200, 5)).Is(ErrorKind::kPermission));
  FS writer = MakeFS("rw");
  ASSERT_TRUE(writer.Chtimes("/f", Time::FromUnix(100), Time::FromUnix(200, 5)).ok());
  // 0100640 is a full st_mode value with the regular-file type bits above the permissions; 0640 is
  // what must remain.
  ASSERT_TRUE(writer.Chmod("/f", 0100640).ok());  // only the permission bits count
  Result<FileInfo> st = fs.Stat("/link");
  ASSERT_TRUE(st.has_value());
  // Stat follows the link for the size, type, mode and times, but reports the name that was asked
  // for, not that of the target.
  EXPECT_EQ(st->Name, "link");
  EXPECT_EQ(st->Size, 5);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Perm(), 0640u);
  EXPECT_EQ(st->ModTime, Time::FromUnix(200, 5));
  // Nothing reads the file between Chtimes and Stat. A read added in between could move the access
  // time and break this check.
  EXPECT_EQ(st->AccessTime, Time::FromUnix(100));
  Result<FileInfo> lst = fs.Lstat("/link");
  ASSERT_TRUE(lst.has_value());
  EXPECT_TRUE(lst->IsSymlink());
}

TEST_F(VfsTest, ChmodWorksOnFilesWithoutAnyPermissionBits) {
  WriteHostFile(H("f"), "x");
  FS fs = MakeFS("rw");
  // After this call an ordinary owner can no longer open the file for reading or writing. The next
  // Chmod must still work, so changing a mode cannot depend on such an open.
  ASSERT_TRUE(fs.Chmod("/f", 0).ok());
  ASSERT_TRUE(fs.Chmod("/f", 0604).ok());
  struct stat st {};
  ASSERT_EQ(::stat(H("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

TEST_F(VfsTest, NotFoundErrorsShowTheClientPath) {
  // All four permissions are granted, so a missing name is reported as not found and is not hidden
  // behind a refusal.
  FS fs = MakeFS("rwdl");
  // The operations run while this table is being built, in the order of its rows; the loop below
  // just inspects the stored errors.
  const struct {
    const char* what;
    Error err;
    const char* prefix;
  } cases[] = {
      {"open", fs.Open("/../missing/x").error(), "open /../missing/x: "},
      {"stat", fs.Stat("a/b").error(), "stat a/b: "},
      {"remove", fs.Remove("/gone"), "remove /gone: "},
      {"rename", fs.Rename("/gone", "/x"), "rename /gone: "},
      {"truncate", fs.Truncate("/gone", 0), "truncate /gone: "},
      {"mkdir", fs.Mkdir("/no/parent", 0), "mkdir /no/parent: "},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.err.Is(ErrorKind::kNotFound)) << c.what << ": " << c.err.message();
    EXPECT_TRUE(c.err.message().starts_with(c.prefix)) << c.err.message();
    // The host's temporary folder must not leak into a message that a client may get to see.
    EXPECT_EQ(c.err.message().find(tmp_), std::string::npos) << c.err.message();
  }
}

TEST_F(VfsTest, ChangesAreMadeAndLogged) {
  FS fs = MakeFS("rwdl");
  ASSERT_TRUE(fs.Mkdir("/d", 0).ok());
  // Two folders, e and f, are created here, yet the log gets one mkdir record with the full
  // requested path.
  ASSERT_TRUE(fs.MkdirAll("/d/e/f", 0700).ok());
  WriteHostFile(H("d/e/f/x"), "x");
  // Moving e away leaves /d empty, which is what lets the plain Remove further down succeed.
  ASSERT_TRUE(fs.Rename("/d/e", "/moved").ok());
  ASSERT_TRUE(fs.RemoveAll("/moved").ok());
  ASSERT_TRUE(fs.Remove("/d").ok());
  EXPECT_FALSE(HostExists(H("d")));
  EXPECT_FALSE(HostExists(H("moved")));

  const std::vector<LogRecord> recs = log_.Records();
  // Five successful calls give five records. RemoveAll counts as one delete whatever the tree
  // held, and the file written straight to the host leaves no record.
  ASSERT_EQ(recs.size(), 5u);
  const struct {
    const char* message;
    std::vector<Attr> attrs;
  } want[] = {
      {"mkdir", {{"path", "/d"}}},
      {"mkdir", {{"path", "/d/e/f"}}},
      {"rename", {{"path", "/d/e"}, {"target", "/moved"}}},
      {"delete", {{"path", "/moved"}}},
      {"delete", {{"path", "/d"}}},
  };
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].level, Level::kInfo);
    EXPECT_EQ(recs[i].message, want[i].message);
    EXPECT_EQ(recs[i].attrs, want[i].attrs) << i;
  }
}

TEST_F(VfsTest, MkdirModesAndFailures) {
  FS fs = MakeFS("rw");
  // With the umask cleared, the modes on disk are the ones the code asked for. It is process-wide
  // state, so it is put back right after the two calls.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(fs.Mkdir("/zero", 0).ok());
  EXPECT_TRUE(fs.Mkdir("/odd", 01751).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(H("zero").c_str(), &st), 0);
  // A mode of 0 stands for the default of 0755, not for a folder without any permissions.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(H("odd").c_str(), &st), 0);
  // 01751 loses its sticky bit (01000) and keeps 0751; the special bits do not pass through.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(fs.Mkdir("/zero", 0).Is(ErrorKind::kExists));
  EXPECT_TRUE(fs.Mkdir("/", 0).Is(ErrorKind::kExists));
  EXPECT_TRUE(fs.MkdirAll("/zero", 0).ok());  // an existing folder is fine
  WriteHostFile(H("file"), "");
  // A regular file in the middle of the path cannot become a folder. Which error kind results is
  // left open.
  EXPECT_FALSE(fs.MkdirAll("/file/sub", 0).ok());
}

TEST_F(VfsTest, RemoveOfANonEmptyFolderFails) {
  std::filesystem::create_directories(H("d"));
  WriteHostFile(H("d/x"), "");
  // Delete permission is granted, so the failure has to come from the folder's content and not
  // from the permission check.
  FS fs = MakeFS("wd");
  const Error err = fs.Remove("/d");
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(err.Is(ErrorKind::kPermission));
  EXPECT_TRUE(err.message().starts_with("remove /d: ")) << err.message();
  EXPECT_TRUE(HostExists(H("d/x")));
  // The delete event records a removal that took place, so a failed one leaves none.
  EXPECT_TRUE(log_.Named("delete").empty());
  // RemoveAll treats a missing name as success, whereas Remove reports it as not found.
  EXPECT_TRUE(fs.RemoveAll("/not-there").ok());
}

// ---- Transfers and events ---------------------------------------------------------------------

TEST_F(VfsTest, DownloadAndUploadEventsCarryTheSessionAttributes) {
  WriteHostFile(H("a.txt"), "0123456789");
  Result<Home> home = OpenHome(root_, "home");
  ASSERT_TRUE(home.has_value());
  // Attributes attached with With come first in each record. The three here move path and bytes to
  // indexes 3 and 4, while tests that use MakeFS find bytes at index 1.
  Logger log =
      log_.logger().With({{"proto", "sftp"}, {"remote", "192.0.2.1:5000"}, {"user", "alice"}});
  FS fs(std::move(*home), PermsOf("rwdl"), log, 0, meter_);

  FileResult r = fs.Open("/a.txt");
  ASSERT_TRUE(r.has_value());
  std::byte buf[4];
  // Offset 8 of a ten-byte file leaves two bytes. The positional read must not move the sequential
  // position, or the Read below could not return four. Together they make the 6 bytes logged.
  ASSERT_EQ(*(*r)->ReadAt(buf, 8), 2u);  // short only at the end
  ASSERT_EQ(*(*r)->Read(buf), 4u);
  ASSERT_TRUE((*r)->Close().ok());

  FileResult w = fs.Create("/b.txt");
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(*(*w)->WriteString("hello"), 5u);
  // The file stays five bytes long, but 5 + 2 = 7 bytes were transferred. The event and the meter
  // count traffic, not the final size.
  ASSERT_EQ(*(*w)->WriteAt(Bytes("HE"), 0), 2u);  // rewritten bytes count again
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("b.txt")), "HEllo");

  const std::vector<LogRecord> recs = log_.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::kInfo);
  EXPECT_EQ(recs[0].message, "download");
  EXPECT_EQ(recs[0].attrs, (std::vector<Attr>{{"proto", "sftp"},
                                              {"remote", "192.0.2.1:5000"},
                                              {"user", "alice"},
                                              {"path", "/a.txt"},
                                              {"bytes", int64_t{6}}}));
  EXPECT_EQ(recs[1].message, "upload");
  EXPECT_EQ(recs[1].attrs[3], (Attr{"path", "/b.txt"}));
  EXPECT_EQ(recs[1].attrs[4], (Attr{"bytes", int64_t{7}}));
  // The count has to be logged as an integer, not as text that looks the same when printed.
  EXPECT_EQ(recs[1].attrs[4].value.kind(), Value::Kind::kInt);
  EXPECT_EQ(meter_->down, 6);
  EXPECT_EQ(meter_->up, 7);
  EXPECT_EQ(meter_->files, 2);
}

// With Read and List together the open does not ask what it opened; Close must still tell a
// folder (no event) from a file (an event, even with nothing read).
TEST_F(VfsTest, OpenedAndClosedWithoutReading) {
  WriteHostFile(H("a.txt"), "abc");
  std::filesystem::create_directories(H("d"));
  // A row's logs_download also tells whether the name is a file, which is what the IsDir check
  // relies on. The ask_is_dir rows ask for the type before Close, the others leave it to Close.
  const struct {
    const char* perms;
    const char* name;
    bool ask_is_dir;
    bool try_read;
    bool logs_download;
  } cases[] = {
      {"r", "/a.txt", false, false, true}, {"rl", "/a.txt", false, false, true},
      {"rl", "/a.txt", true, false, true}, {"l", "/d", false, false, false},
      {"rl", "/d", false, false, false},   {"rl", "/d", true, false, false},
      {"rwdl", "/d", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.perms) + " " + c.name);
    log_.Clear();
    FS fs = MakeFS(c.perms);
    FileResult f = fs.Open(c.name);
    ASSERT_TRUE(f.has_value());
    if (c.ask_is_dir) {
      EXPECT_EQ((*f)->IsDir(), !c.logs_download);
    }
    if (c.try_read) {
      std::byte buf[4];
      // The failed read must not turn the folder into a failed transfer: its row still expects an
      // empty log.
      EXPECT_FALSE((*f)->Read(buf).has_value());  // EISDIR
    }
    ASSERT_TRUE((*f)->Close().ok());
    const std::vector<LogRecord> recs = log_.Records();
    if (c.logs_download) {
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].message, "download");
      EXPECT_EQ(recs[0].attrs, (std::vector<Attr>{{"path", c.name}, {"bytes", int64_t{0}}}));
    } else {
      EXPECT_TRUE(recs.empty());
    }
  }
  // The log is cleared for each row but the meter adds up over the table: three rows open a file,
  // and each counts although no byte was read.
  EXPECT_EQ(meter_->files, 3);
  EXPECT_EQ(meter_->down, 0);
}

TEST_F(VfsTest, CloseRunsOnceAndReturnsTheSameResult) {
  WriteHostFile(H("a.txt"), "abc");
  FS fs = MakeFS("r");
  FileResult f = fs.Open("/a.txt");
  ASSERT_TRUE(f.has_value());
  std::vector<std::thread> closers;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Error> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by copy because the loop goes on changing it while the threads run.
    closers.emplace_back([&, i] { results[i] = (*f)->Close(); });
  }
  for (auto& t : closers) t.join();
  for (const Error& e : results) EXPECT_TRUE(e.ok());
  EXPECT_TRUE((*f)->Close().ok());
  // Destroys the File itself. The counts below must stay at one after four racing closes, a fifth
  // call and the destructor.
  f->reset();  // the destructor does not close again
  EXPECT_EQ(log_.Count("download"), 1u);
  EXPECT_EQ(meter_->files, 1);
}

TEST_F(VfsTest, OperationsAfterCloseFail) {
  FS fs = MakeFS("rw");
  FileResult f = fs.Create("/a");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Close().ok());
  Result<size_t> w = (*f)->WriteString("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrorKind::kClosed));
  // The message has the usual form of operation, client path and reason, and the refused byte is
  // not added to the meter.
  EXPECT_EQ(w.error().message(), "write /a: file already closed");
  EXPECT_EQ(meter_->up, 0);
}

TEST_F(VfsTest, DestroyingAnOpenFileClosesIt) {
  FS fs = MakeFS("rw");
  {
    // The result lives in this inner scope, so leaving it destroys the open file without a Close
    // call. The upload event must still appear, with its two bytes.
    FileResult f = fs.Create("/a");
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->WriteString("xy").has_value());
  }
  const std::vector<LogRecord> recs = log_.Named("upload");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attrs[1], (Attr{"bytes", int64_t{2}}));
}

TEST_F(VfsTest, TransferErrorEndsInAFailedEvent) {
  WriteHostFile(H("a.txt"), "abcdef");
  FS fs = MakeFS("rw");
  const struct {
    const char* name;
    bool upload;
    const char* event;
  } cases[] = {{"/a.txt", false, "download_failed"}, {"/b.txt", true, "upload_failed"}};
  for (const auto& c : cases) {
    log_.Clear();
    FileResult f = c.upload ? fs.Create(c.name) : fs.Open(c.name);
    ASSERT_TRUE(f.has_value());
    std::byte buf[3];
    if (c.upload) {
      ASSERT_TRUE((*f)->WriteString("abc").has_value());
    } else {
      ASSERT_TRUE((*f)->Read(buf).has_value());
    }
    (*f)->TransferError(Error(ErrorKind::kIO, "unexpected EOF"));
    (*f)->TransferError(Error(ErrorKind::kIO, "a later error"));  // the first one stays
    // Close itself succeeds. The failure reported through TransferError shows in the event's name,
    // its warning level and the error attribute, not in this result.
    EXPECT_TRUE((*f)->Close().ok());
    const std::vector<LogRecord> recs = log_.Records();
    ASSERT_EQ(recs.size(), 1u) << c.event;
    EXPECT_EQ(recs[0].level, Level::kWarn);
    EXPECT_EQ(recs[0].message, c.event);
    EXPECT_EQ(
        recs[0].attrs,
        (std::vector<Attr>{{"path", c.name}, {"bytes", int64_t{3}}, {"error", "unexpected EOF"}}));
  }
  // Failed transfers do not count as files, but the bytes that moved before the failure still do:
  // three in each direction.
  EXPECT_EQ(meter_->files, 0);
  EXPECT_EQ(meter_->up, 3);
  EXPECT_EQ(meter_->down, 3);
  EXPECT_EQ(ReadHostFile(H("b.txt")), "abc");  // only the size limit removes an upload
}

TEST_F(VfsTest, ConcurrentPositionalWritesAllCount) {
  FS fs = MakeFS("rw");
  FileResult f = fs.Create("/big");
  ASSERT_TRUE(f.has_value());
  constexpr int kThreads = 4;
  constexpr int kChunks = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string chunk(10, static_cast<char>('a' + t));
      for (int i = 0; i < kChunks; ++i) {
        // The ranges do not overlap: thread 0 covers bytes 0 to 499, thread 1 starts at 500, and
        // so on up to 2000. The total below is exact, so a lost update of the shared byte counter
        // would show.
        EXPECT_TRUE((*f)->WriteAt(Bytes(chunk), (t * kChunks + i) * 10).has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("big")).size(), size_t{kThreads * kChunks * 10});
  const std::vector<LogRecord> recs = log_.Named("upload");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].attrs[1], (Attr{"bytes", int64_t{kThreads * kChunks * 10}}));
}

TEST_F(VfsTest, FileClosedAfterTheFsStillCleansUp) {
  FS fs = MakeFS("rw", 4);
  FileResult f = fs.Create("/big");
  ASSERT_TRUE(f.has_value());
  // Five bytes against a limit of four are refused, which marks the new file for removal at its
  // close.
  EXPECT_TRUE(IsTooLarge((*f)->WriteString("12345").error()));
  // The file system is closed while the file is still open. The file must keep what it needs to
  // remove the upload by itself, without going through the closed FS.
  EXPECT_TRUE(fs.Close().ok());
  EXPECT_TRUE(fs.Stat("/").error().Is(ErrorKind::kClosed));
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_FALSE(HostExists(H("big")));
}

// ---- The size limit ---------------------------------------------------------------------------

TEST_F(VfsTest, LimitChecksEveryKindOfWrite) {
  enum Kind { kSequential, kPositional, kAppend, kTruncate };
  // A write fits if its end is at most 100. A seek to 50 plus 50 bytes ends at 100 and passes, 51
  // plus 50 ends at 101 and is refused. An append starts at the current size, so 95 + 5 passes and
  // 95 + 10 does not. The INT64_MAX row demands a check that does not wrap around when offset and
  // length are added.
  const struct {
    const char* what;
    int existing;  // bytes in the file before; -1: no file
    Kind kind;
    int64_t offset;  // seek (sequential) or write offset (positional)
    int64_t length;  // bytes written, or the new size for kTruncate
    bool fits;
  } cases[] = {
      {"exactly the limit", -1, kSequential, 0, 100, true},
      {"one byte more", -1, kSequential, 0, 101, false},
      {"after a seek", 50, kSequential, 50, 50, true},
      {"after a seek, over", 50, kSequential, 51, 50, false},
      {"positional at the end", 0, kPositional, 99, 1, true},
      {"positional past the end", 0, kPositional, 100, 1, false},
      {"positional overflowing", 0, kPositional, INT64_MAX, 1, false},
      {"append to the limit", 95, kAppend, 0, 5, true},
      {"append counts the existing size", 95, kAppend, 0, 10, false},
      {"truncate to the limit", 0, kTruncate, 0, 100, true},
      {"truncate above it", 0, kTruncate, 0, 101, false},
  };
  for (const auto& c : cases) {
    // Each row starts without the file, so a row with -1 really creates it.
    std::filesystem::remove(H("f"));
    if (c.existing >= 0) WriteHostFile(H("f"), std::string(static_cast<size_t>(c.existing), 'o'));
    FS fs = MakeFS("rw", 100);
    // The append rows have a file already and need no O_CREAT. The others create it if needed but
    // leave out O_TRUNC, which would drop the existing bytes and need Delete.
    const int flags = c.kind == kAppend ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT;
    FileResult f = fs.OpenFile("/f", flags, 0644);
    ASSERT_TRUE(f.has_value()) << c.what;
    const std::string data(static_cast<size_t>(c.kind == kTruncate ? 0 : c.length), 'n');
    Error err;
    switch (c.kind) {
      case kSequential:
        // After the seek, the sequential case goes on to the same write as the append case.
        ASSERT_TRUE((*f)->Seek(c.offset, SEEK_SET).has_value());
        [[fallthrough]];
      case kAppend:
        if (Result<size_t> n = (*f)->WriteString(data); !n) err = n.error();
        break;
      case kPositional:
        if (Result<size_t> n = (*f)->WriteAt(Bytes(data), c.offset); !n) err = n.error();
        break;
      case kTruncate:
        err = (*f)->Truncate(c.length);
        break;
    }
    // The size is taken before Close, because Close removes a new file whose upload was refused as
    // too large, and file_size would then throw.
    const uintmax_t size_after = std::filesystem::file_size(H("f"));
    if (c.fits) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    } else {
      // Truncate on an open file reports "write" as well; the call by path, tested further down,
      // says "truncate".
      EXPECT_EQ(err.message(), "write /f: file is larger than the upload limit") << c.what;
      EXPECT_TRUE(IsTooLarge(err)) << c.what;
      // Nothing of a refused write reaches the file.
      EXPECT_EQ(size_after, static_cast<uintmax_t>(std::max(c.existing, 0))) << c.what;
    }
    (void)(*f)->Close();
  }
}

TEST_F(VfsTest, OversizedFreshUploadIsRemovedAtClose) {
  FS fs = MakeFS("rw", 100);
  FileResult f = fs.Create("/up.bin");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(*(*f)->WriteString(std::string(100, 'x')), 100u);
  Result<size_t> over = (*f)->WriteString("y");
  ASSERT_FALSE(over.has_value());
  // The first 100 bytes fill the limit exactly. The refused byte leaves them on disk, and the
  // removal waits until Close.
  EXPECT_EQ(std::filesystem::file_size(H("up.bin")), 100u);
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_FALSE(HostExists(H("up.bin")));

  const std::vector<LogRecord> recs = log_.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, Level::kWarn);
  EXPECT_EQ(recs[0].message, "upload_failed");
  EXPECT_EQ(recs[0].attrs, (std::vector<Attr>{{"path", "/up.bin"},
                                              {"bytes", int64_t{100}},
                                              {"error", "file is larger than the upload limit"}}));
  // The accepted bytes are counted although the file is gone, while the failed upload is not
  // counted as a file.
  EXPECT_EQ(meter_->up, 100);
  EXPECT_EQ(meter_->files, 0);
}

TEST_F(VfsTest, OversizedUploadWithoutDeleteIsStillRemovedWhenItWasNew) {
  FS fs = MakeFS("w", 10);  // the truncating open became an exclusive create
  // With write alone, O_TRUNC is allowed here because /n does not exist yet; emptying an existing
  // file would need Delete.
  FileResult f = fs.OpenFile("/n", O_WRONLY | O_CREAT | O_TRUNC, 0777);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE((*f)->WriteString(std::string(11, 'x')).has_value());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_FALSE(HostExists(H("n")));
}

TEST_F(VfsTest, OversizedResumedUploadKeepsItsData) {
  WriteHostFile(H("resume.bin"), std::string(40, 'a'));
  FS fs = MakeFS("rw", 100);
  // This open did not create the file, so the refusal must not remove it: the old 40 bytes and the
  // 60 accepted ones stay.
  FileResult f = fs.OpenFile("/resume.bin", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(*(*f)->Seek(40, SEEK_SET), 40);
  ASSERT_EQ(*(*f)->WriteString(std::string(60, 'b')), 60u);
  EXPECT_FALSE((*f)->WriteString("c").has_value());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("resume.bin")), std::string(40, 'a') + std::string(60, 'b'));
  const std::vector<LogRecord> recs = log_.Named("upload_failed");
  ASSERT_EQ(recs.size(), 1u);
  // Just the 60 bytes of this transfer are logged, not the 100 the file now holds.
  EXPECT_EQ(recs[0].attrs[1], (Attr{"bytes", int64_t{60}}));
}

TEST_F(VfsTest, TruncateByPathAboveTheLimit) {
  WriteHostFile(H("f"), "abc");
  // Delete is included because shrinking the file to one byte, as the last call does, needs it.
  FS fs = MakeFS("rwd", 100);
  const Error err = fs.Truncate("/f", 101);
  EXPECT_EQ(err.message(), "truncate /f: file is larger than the upload limit");
  EXPECT_TRUE(IsTooLarge(err));
  EXPECT_TRUE(log_.Records().empty());  // not logged
  EXPECT_TRUE(fs.Truncate("/f", 100).ok());
  EXPECT_EQ(std::filesystem::file_size(H("f")), 100u);
  EXPECT_TRUE(fs.Truncate("/f", 1).ok());
  EXPECT_EQ(ReadHostFile(H("f")), "a");
}

TEST_F(VfsTest, NoLimitMeansNoLimit) {
  FS fs = MakeFS("rw", 0);
  FileResult f = fs.Create("/f");
  ASSERT_TRUE(f.has_value());
  // The offset is 4 GiB, beyond 32 bits. Where the file system supports holes, the one byte
  // written takes up little real space.
  EXPECT_TRUE((*f)->WriteAt(Bytes("x"), int64_t{1} << 32).has_value());
  EXPECT_TRUE((*f)->Close().ok());
  EXPECT_EQ(log_.Count("upload"), 1u);
}

// ---- The home ---------------------------------------------------------------------------------

TEST_F(VfsTest, OpenHomeCreatesMissingFolders) {
  // A fixed umask makes the 0755 expected below independent of the environment the test runs in.
  const mode_t old = ::umask(022);
  Result<Home> h = OpenHome(root_, "users/bob/files");
  ::umask(old);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/users/bob/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A default logger and a null meter are accepted, and the upload below goes through a whole open
  // and close with them.
  FS fs(std::move(*h), PermsOf("rw"), Logger(), 0, nullptr);
  FileResult f = fs.Create("/x");
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Close().ok());
  EXPECT_TRUE(HostExists(root_ + "/users/bob/files/x"));
}

TEST_F(VfsTest, OpenHomeDotIsTheRoot) {
  Result<Home> h = OpenHome(root_, ".");
  ASSERT_TRUE(h.has_value());
  FS fs(std::move(*h), PermsOf("l"), Logger(), 0, nullptr);
  Result<std::vector<FileInfo>> list = fs.ReadDir("/");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  // The single entry is the fixture's home folder, which proves that the root itself was opened.
  EXPECT_EQ((*list)[0].Name, "home");
}

TEST_F(VfsTest, OpenHomeFailures) {
  // Missing folders below the root are created, but a missing root is an error.
  Result<Home> missing = OpenHome(tmp_ + "/no-root", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // A configured home is treated more strictly than a client path: a leading slash or a climb
  // above the root is refused here, not mapped back below it.
  for (const char* bad : {"../outside", "/etc", "a/../../outside"}) {
    Result<Home> h = OpenHome(root_, bad);
    ASSERT_FALSE(h.has_value()) << bad;
    EXPECT_TRUE(h.error().Is(ErrorKind::kEscape)) << bad << ": " << h.error().message();
  }
  EXPECT_FALSE(HostExists(tmp_ + "/etc"));

  WriteHostFile(root_ + "/plain", "");
  Result<Home> not_dir = OpenHome(root_, "plain");
  EXPECT_FALSE(not_dir.has_value());
}

TEST_F(VfsTest, AutoConfinementUsesOpenat2WhereTheKernelHasIt) {
  Result<Home> h = OpenHome(root_, "home", Confinement::kAuto);
  ASSERT_TRUE(h.has_value());
  // Automatic mode is resolved while the home is opened, so the result names the method really in
  // use.
  EXPECT_NE(h->confinement(), Confinement::kAuto);
  // A refused openat2 is a property of the kernel or sandbox, not a failure, so the fallback skips
  // the rest.
  if (h->confinement() == Confinement::kWalk) GTEST_SKIP() << "openat2 is refused here";
  EXPECT_EQ(h->confinement(), Confinement::kBeneath);
}

}  // namespace
}  // namespace tarnwick::vfs::testing
