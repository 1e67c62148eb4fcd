// The SFTP engine driven from memory: packets in, replies out, on a real confined FS in a scratch
// folder.
#include "sftpd/internal/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sftpd/test_util.h"
#include "support/file_size_limit.h"
#include "vfs/vfs.h"

namespace tarnwick::sftpd {
namespace {

using testing::HostExists;
using testing::LogCapture;
using testing::Packet;
using testing::ReadHostFile;
using testing::Reply;
using testing::WriteHostFile;

// Turns a string such as "rwl" into permissions: a letter that is absent leaves its permission
// off, and the order of the letters does not matter.
vfs::Perms PermsOf(std::string_view letters) {
  vfs::Perms p;
  p.Read = letters.find('r') != std::string_view::npos;
  p.Write = letters.find('w') != std::string_view::npos;
  p.Delete = letters.find('d') != std::string_view::npos;
  p.List = letters.find('l') != std::string_view::npos;
  return p;
}

// A view and not a copy, so the string behind it must outlive the span. The tests keep their input
// in a named variable or in a temporary that lives through the call.
std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// Carries no attributes, so the mode of a created file is left to the server.
Packet Open(uint32_t id, std::string_view path, uint32_t pflags) {
  return Packet(wire::kOpen).U32(id).Str(path).U32(pflags).NoAttrs();
}
Packet Close(uint32_t id, std::string_view handle) {
  return Packet(wire::kClose).U32(id).Str(handle);
}
Packet Read(uint32_t id, std::string_view handle, uint64_t offset, uint32_t len) {
  return Packet(wire::kRead).U32(id).Str(handle).U64(offset).U32(len);
}
Packet Write(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
  return Packet(wire::kWrite).U32(id).Str(handle).U64(offset).Str(data);
}
// Fits the requests whose body starts with an id and one path. For MKDIR the caller adds the
// attribute block with NoAttrs.
Packet PathOp(uint8_t type, uint32_t id, std::string_view path) {
  return Packet(type).U32(id).Str(path);
}
Packet Rename(uint32_t id, std::string_view from, std::string_view to) {
  return Packet(wire::kRename).U32(id).Str(from).Str(to);
}
// An extended request carries the name of the extension as its first string, and the extension's
// own fields follow.
Packet PosixRename(uint32_t id, std::string_view from, std::string_view to) {
  return Packet(wire::kExtended).U32(id).Str("posix-rename@openssh.com").Str(from).Str(to);
}
// The flags word announces which attributes follow. Here that is the size alone, so the next eight
// bytes are read as the size.
Packet SetSize(uint32_t id, std::string_view path, uint64_t size) {
  return Packet(wire::kSetstat).U32(id).Str(path).U32(wire::kAttrSize).U64(size);
}

constexpr uint32_t kRead = wire::kFlagRead;
// The flags of an ordinary upload: create the file, or empty the one that is there. On an existing
// file this counts as a replacement and needs the delete permission.
constexpr uint32_t kWriteCreateTrunc = wire::kFlagWrite | wire::kFlagCreate | wire::kFlagTruncate;

class SftpEngineTest : public ::testing::Test {
 protected:
  // Some tests call this again in a loop to restore a.txt, b.txt and docs. It does not delete
  // files an earlier round added, so such a loop must not rely on a name being free again.
  void SetUp() override {
    root_ = tmp_.path() + "/root";
    home_ = root_ + "/u";
    std::filesystem::create_directories(home_ + "/docs");
    WriteHostFile(home_ + "/a.txt", "hello world");
    WriteHostFile(home_ + "/b.txt", "bee");
  }

  // Builds a file system with the given permissions and an engine on it, then sends INIT, since
  // the engine refuses requests before that. An assertion that fails in here ends this helper but
  // not the test that called it.
  void Make(std::string_view perms, int64_t max_size = 0) {
    // The engine works on *fs_ and closes its handles when destroyed, so it has to go before the
    // file system.
    engine_.reset();
    fs_.reset();
    auto home = vfs::OpenHome(root_, "u");
    ASSERT_TRUE(home) << home.error().message();
    fs_ = std::make_unique<vfs::FS>(std::move(*home), PermsOf(perms), log_.logger(), max_size);
    engine_ = std::make_unique<Engine>(*fs_);
    auto v = Send({testing::Init()});
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].type, wire::kVersion);
  }

  // Sends the packets as one stream and returns every reply.
  std::vector<Reply> Send(const std::vector<Packet>& packets) { return SendTo(*engine_, packets); }
  // Process reports how many bytes it consumed and may stop early, so the rest is offered again
  // until the stream is used up. An error or no progress ends the loop, and the check after it
  // then fails. Replies pile up in one buffer that is not emptied in between;
  // OutputHighWaterHoldsRequestsBack shows how to drain it.
  std::vector<Reply> SendTo(Engine& engine, const std::vector<Packet>& packets) {
    std::string in;
    for (const Packet& p : packets) in += p.Bytes();
    wire::Buffer out;
    size_t done = 0;
    while (done < in.size()) {
      auto n = engine.Process(AsBytes(in).subspan(done), out);
      EXPECT_TRUE(n) << n.error().message();
      if (!n || *n == 0) break;
      done += *n;
    }
    EXPECT_EQ(done, in.size());
    return testing::ParseReplies(testing::ToString(out.view()));
  }
  // For requests that must get exactly one reply. When none came, it returns an empty Reply, so
  // the test reports a failure where indexing would read past the end.
  Reply One(const Packet& p) {
    auto v = Send({p});
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? Reply{} : v[0];
  }
  // Returns the handle as the opaque string the server chose; the tests send it back unchanged.
  std::string OpenHandle(std::string_view path, uint32_t pflags) {
    Reply r = One(Open(1, path, pflags));
    EXPECT_EQ(r.type, wire::kHandle) << r.message;
    return r.handle;
  }

  // Members are destroyed from the last to the first: the engine, then its file system, then the
  // log both report to, and the scratch folder at the end. Keep this order when adding members.
  testing::TempDir tmp_;
  std::string root_;
  std::string home_;
  LogCapture log_;
  std::unique_ptr<vfs::FS> fs_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SftpEngineTest, VersionAdvertisesExtensions) {
  auto home = vfs::OpenHome(root_, "u");
  ASSERT_TRUE(home);
  vfs::FS fs(std::move(*home), PermsOf("rwdl"), Logger());
  Engine e(fs);
  wire::Buffer out;
  const std::string in = testing::Init().Bytes();
  // An error counts as zero bytes here, so it fails the same comparison as a packet that was only
  // partly consumed.
  ASSERT_EQ(e.Process(AsBytes(in), out).value_or(0), in.size());
  auto v = testing::ParseReplies(testing::ToString(out.view()));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].type, wire::kVersion);
  // For a VERSION reply the parser puts the protocol version in the status field.
  EXPECT_EQ(v[0].status, 3u);
  // Builds the expected fields with the packet writer and cuts off the type byte, which leaves the
  // name and version strings just as they follow the version number.
  const std::string want = Packet(0)
                               .Str("posix-rename@openssh.com")
                               .Str("1")
                               .Str("limits@openssh.com")
                               .Str("1")
                               .body()
                               .substr(1);
  EXPECT_EQ(v[0].rest, want);
}

// One request on a fresh engine, and the status it must answer.
struct StatusCase {
  std::string name;
  // Letters for PermsOf.
  std::string perms;
  // Uses request id 7 throughout, which the loop expects back in the reply.
  Packet packet;
  uint32_t status;
  std::string message;  // empty: not checked
};

TEST_F(SftpEngineTest, StatusTable) {
  // Many rows are pairs that differ in one point. Setting the size of /a.txt (11 bytes) to 0
  // destroys data and is refused without delete, while growing it to 100 is allowed. Likewise a
  // plain rename fails on an existing target, where posix-rename replaces it and therefore asks
  // for delete. Requests the engine does not know still get a reply, with the status for an
  // unsupported operation.
  const std::vector<StatusCase> cases = {
      {"mkdir", "rwdl", PathOp(wire::kMkdir, 7, "/new").NoAttrs(), wire::kOK, ""},
      {"mkdir existing", "rwdl", PathOp(wire::kMkdir, 7, "/docs").NoAttrs(), wire::kFailure, ""},
      {"mkdir without write", "rdl", PathOp(wire::kMkdir, 7, "/new").NoAttrs(),
       wire::kPermissionDenied, "permission denied"},
      {"open missing", "rwdl", Open(7, "/missing.txt", kRead), wire::kNoSuchFile, "no such file"},
      {"open without read", "wdl", Open(7, "/a.txt", kRead), wire::kPermissionDenied,
       "permission denied"},
      {"open bad flags", "rwdl", Open(7, "/a.txt", wire::kFlagExclusive), wire::kFailure,
       "bad file flags"},
      {"remove file", "rwdl", PathOp(wire::kRemove, 7, "/b.txt"), wire::kOK, ""},
      {"remove without delete", "rwl", PathOp(wire::kRemove, 7, "/b.txt"), wire::kPermissionDenied,
       ""},
      {"rmdir", "rwdl", PathOp(wire::kRmdir, 7, "/docs"), wire::kOK, ""},
      {"remove home", "rwdl", PathOp(wire::kRemove, 7, "/"), wire::kPermissionDenied, ""},
      {"rename", "rwdl", Rename(7, "/b.txt", "/c.txt"), wire::kOK, ""},
      {"rename onto existing", "rwdl", Rename(7, "/b.txt", "/a.txt"), wire::kFailure, ""},
      {"posix-rename onto existing", "rwdl", PosixRename(7, "/b.txt", "/a.txt"), wire::kOK, ""},
      {"posix-rename without delete", "rwl", PosixRename(7, "/b.txt", "/a.txt"),
       wire::kPermissionDenied, ""},
      {"setstat shrink without delete", "rwl", SetSize(7, "/a.txt", 0), wire::kPermissionDenied,
       ""},
      {"setstat grow without delete", "rwl", SetSize(7, "/a.txt", 100), wire::kOK, ""},
      {"symlink", "rwdl", Packet(wire::kSymlink).U32(7).Str("/l").Str("/a.txt"),
       wire::kOpUnsupported, "operation unsupported"},
      {"readlink", "rwdl", PathOp(wire::kReadlink, 7, "/a.txt"), wire::kOpUnsupported, ""},
      {"unknown type", "rwdl", Packet(99).U32(7), wire::kOpUnsupported, ""},
      {"unknown extension", "rwdl",
       Packet(wire::kExtended).U32(7).Str("statvfs@openssh.com").Str("/"), wire::kOpUnsupported,
       ""},
      {"close unknown handle", "rwdl", Close(7, "12345678"), wire::kFailure, "invalid handle"},
      {"read short handle", "rwdl", Read(7, "x", 0, 10), wire::kFailure, "invalid handle"},
      {"opendir of a file", "rwdl", PathOp(wire::kOpendir, 7, "/a.txt"), wire::kFailure,
       "readdir /a.txt: not a directory"},
      {"stat missing", "rwdl", PathOp(wire::kStat, 7, "/nope"), wire::kNoSuchFile, ""},
      {"stat file without read or list", "wd", PathOp(wire::kStat, 7, "/a.txt"),
       wire::kPermissionDenied, ""},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh files for every case
    // A new engine for each row, so neither handles nor permissions carry over from the row
    // before.
    Make(c.perms);
    Reply r = One(c.packet);
    EXPECT_EQ(r.type, wire::kStatus);
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.status, c.status) << r.message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
  }
}

TEST_F(SftpEngineTest, PlainRenameNeverReplaces) {
  Make("rwdl");
  Reply r = One(Rename(3, "/b.txt", "/a.txt"));
  EXPECT_EQ(r.status, wire::kFailure);
  EXPECT_EQ(ReadHostFile(home_ + "/a.txt"), "hello world");
  // The refused rename must leave both ends alone: the target keeps its content and the source
  // keeps its name.
  EXPECT_TRUE(HostExists(home_ + "/b.txt"));
  // posix-rename replaces.
  EXPECT_EQ(One(PosixRename(4, "/b.txt", "/a.txt")).status, wire::kOK);
  // "bee" is the content of /b.txt, so the file was moved over the old one.
  EXPECT_EQ(ReadHostFile(home_ + "/a.txt"), "bee");
}

TEST_F(SftpEngineTest, RenameWithoutReadOrListLogsDeniedLstat) {
  Make("w");
  EXPECT_EQ(One(Rename(3, "/b.txt", "/new.txt")).status, wire::kOK);
  EXPECT_TRUE(HostExists(home_ + "/new.txt"));
  auto denied = log_.Named("denied");
  // Write permission alone is enough for a rename to a free name. The lstat of the new name needs
  // more than that, so it is refused and logged, but the reply to the client stays OK.
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Text("op"), "lstat");
  EXPECT_EQ(denied[0].Text("path"), "/new.txt");
}

TEST_F(SftpEngineTest, UploadDownloadAndStat) {
  Make("rwdl");
  const std::string h = OpenHandle("/up.bin", kWriteCreateTrunc);
  // All three requests travel in one stream. The second write starts at offset 3, where the first
  // one ended, which gives "abcdef".
  auto replies = Send({Write(2, h, 0, "abc"), Write(3, h, 3, "def"), Close(4, h)});
  ASSERT_EQ(replies.size(), 3u);
  for (const Reply& r : replies) EXPECT_EQ(r.status, wire::kOK) << r.message;
  EXPECT_EQ(ReadHostFile(home_ + "/up.bin"), "abcdef");
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A path without a leading slash is resolved against the home folder and finds the same file.
  Reply a = One(PathOp(wire::kStat, 5, "up.bin"));
  ASSERT_EQ(a.type, wire::kAttrs);
  EXPECT_EQ(a.size, 6u);
  EXPECT_EQ(a.permissions & 0777, 0644u);

  const std::string r = OpenHandle("/up.bin", kRead);
  // Four bytes from offset 1 of "abcdef" are "bcde". Offset 6 equals the file's size, so that read
  // answers EOF and not an empty DATA reply.
  replies =
      Send({Read(6, r, 1, 4), Read(7, r, 6, 10), Packet(wire::kFstat).U32(8).Str(r), Close(9, r)});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].type, wire::kData);
  EXPECT_EQ(replies[0].data, "bcde");
  EXPECT_EQ(replies[1].status, wire::kEOF);
  EXPECT_EQ(replies[2].type, wire::kAttrs);
  EXPECT_EQ(replies[2].size, 6u);
  EXPECT_EQ(replies[3].status, wire::kOK);

  auto uploads = log_.Named("upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Text("path"), "/up.bin");
  EXPECT_EQ(uploads[0].Text("bytes"), "6");
  auto downloads = log_.Named("download");
  ASSERT_EQ(downloads.size(), 1u);
  // The log counts the bytes sent and not the size of the file: four out of six.
  EXPECT_EQ(downloads[0].Text("bytes"), "4");
  EXPECT_EQ(engine_->open_handles(), 0u);
}

TEST_F(SftpEngineTest, AppendHandleIgnoresOffsets) {
  Make("rwdl");
  const std::string h = OpenHandle("/a.txt", wire::kFlagWrite | wire::kFlagAppend);
  // Both writes name offset 0. An append handle puts them at the end in the order they arrive, so
  // "hello world" stays and the second does not overwrite the first.
  auto replies = Send({Write(2, h, 0, "!!"), Write(3, h, 0, "??"), Close(4, h)});
  for (const Reply& r : replies) EXPECT_EQ(r.status, wire::kOK) << r.message;
  EXPECT_EQ(ReadHostFile(home_ + "/a.txt"), "hello world!!??");
}

// A write the disk refuses (the process's file size limit, which fails like a full disk): the
// WRITE fails with the error, and the upload ends as failed, not as a successful "upload".
TEST_F(SftpEngineTest, AWriteTheDiskRefusesEndsTheUploadAsFailed) {
  // The data is three times the room, so the first 4096 of 12288 bytes reach the file before the
  // limit stops the write.
  constexpr size_t kRoom = 4096;
  const std::string data(3 * kRoom, 'x');
  // The same failure is run with and without the append flag, because writing at an offset and
  // appending must both report it.
  const struct {
    const char* path;
    uint32_t pflags;
  } cases[] = {
      {"/at_offset.bin", kWriteCreateTrunc},
      {"/appended.bin", kWriteCreateTrunc | wire::kFlagAppend},
  };
  Make("rwdl");
  for (const auto& c : cases) {
    // The counts below are meant per case, so the entries of the previous one are dropped.
    log_.Clear();
    const std::string h = OpenHandle(c.path, c.pflags);
    std::vector<Reply> replies;
    {
      // The limit applies to the whole process, so it is confined to this block and ends before
      // the checks.
      testutil::FileSizeLimit full(kRoom);
      replies = Send({Write(2, h, 0, data), Close(3, h)});
    }
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, wire::kFailure) << c.path;
    EXPECT_EQ(replies[0].message, std::string("write ") + c.path + ": File too large");
    EXPECT_EQ(log_.Count("upload"), 0u) << c.path;
    auto failed = log_.Named("upload_failed");
    ASSERT_EQ(failed.size(), 1u) << c.path;
    EXPECT_EQ(failed[0].Text("error"), std::string("write ") + c.path + ": File too large");
    // The entry reports what did reach the disk, 4096 bytes, and not the 12288 that were sent.
    EXPECT_EQ(failed[0].Text("bytes"), std::to_string(kRoom));
  }
}

TEST_F(SftpEngineTest, OverwriteWithoutDeleteIsRefused) {
  Make("rwl");
  Reply r = One(Open(2, "/a.txt", kWriteCreateTrunc));
  EXPECT_EQ(r.status, wire::kPermissionDenied);
  // The request asked for truncation, so this shows that the permission is checked before the file
  // is touched.
  EXPECT_EQ(ReadHostFile(home_ + "/a.txt"), "hello world");
  // A new name is fine.
  EXPECT_EQ(One(Open(3, "/fresh.txt", kWriteCreateTrunc)).type, wire::kHandle);
}

TEST_F(SftpEngineTest, UploadLimit) {
  Make("rwdl", 5);
  const std::string h = OpenHandle("/big.bin", kWriteCreateTrunc);
  // With a limit of 5 bytes, "12345" fits exactly. One more byte at offset 5 would make the file 6
  // bytes long, so the second write fails and the created file is removed.
  auto replies = Send({Write(2, h, 0, "12345"), Write(3, h, 5, "6"), Close(4, h)});
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, wire::kOK);
  EXPECT_EQ(replies[1].status, wire::kFailure);
  EXPECT_EQ(replies[1].message, "write /big.bin: file is larger than the upload limit");
  EXPECT_FALSE(HostExists(home_ + "/big.bin"));
  auto failed = log_.Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  // Counts the accepted write alone; the refused byte is not included.
  EXPECT_EQ(failed[0].Text("bytes"), "5");
}

TEST_F(SftpEngineTest, ReadLengthIsClamped) {
  // The file is 5000 bytes longer than one reply may carry, so a reply of kMaxData bytes must come
  // from the cap and not from the end of the file.
  const std::string big(wire::kMaxData + 5000, 'x');
  WriteHostFile(home_ + "/big.bin", big);
  Make("rwdl");
  const std::string h = OpenHandle("/big.bin", kRead);
  // Asks for 64 MiB. The server answers with less instead of refusing, and the client has to ask
  // again for the rest.
  Reply r = One(Read(2, h, 0, 64u << 20));
  ASSERT_EQ(r.type, wire::kData);
  EXPECT_EQ(r.data.size(), wire::kMaxData);
}

TEST_F(SftpEngineTest, ListingIsSortedAndPaged) {
  // The names run from f1000 to f1299. Equal width makes their byte order the same as their
  // numeric order.
  for (int i = 0; i < 300; ++i) WriteHostFile(home_ + "/docs/f" + std::to_string(1000 + i), "z");
  WriteHostFile(home_ + "/docs/B", "z");
  Make("rwdl");
  Reply open = One(PathOp(wire::kOpendir, 1, "/docs"));
  ASSERT_EQ(open.type, wire::kHandle);
  std::vector<std::string> names;
  // At most 18 requests, so a listing that did not come to an end would fail the count below and
  // not hang the test.
  for (uint32_t id = 2; id < 20; ++id) {
    Reply r = One(Packet(wire::kReaddir).U32(id).Str(open.handle));
    if (r.type == wire::kStatus) {
      EXPECT_EQ(r.status, wire::kEOF);
      break;
    }
    ASSERT_EQ(r.type, wire::kName);
    EXPECT_LE(r.names.size(), Engine::kNamesPerReply);
    for (size_t i = 0; i < r.names.size(); ++i) {
      names.push_back(r.names[i]);
      // "-rw-r--r--    1 uid      gid             1 Mon dd hh:mm name"
      EXPECT_TRUE(r.longnames[i].starts_with("-rw-")) << r.longnames[i];
      // The long name ends with a space and the plain name, which ties each display line to its
      // entry.
      EXPECT_TRUE(r.longnames[i].ends_with(" " + r.names[i])) << r.longnames[i];
    }
  }
  // 300 files and "B". Together with the sort check, this shows that the pages join up without a
  // gap.
  ASSERT_EQ(names.size(), 301u);
  EXPECT_EQ(names.front(), "B");  // byte order: upper case first
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Reaching EOF does not close a folder handle; the client still has to.
  EXPECT_EQ(One(Close(30, open.handle)).status, wire::kOK);
  EXPECT_TRUE(log_.Named("download").empty());
}

TEST_F(SftpEngineTest, LongNameFormat) {
  vfs::FileInfo info;
  info.Name = "report.pdf";
  info.Size = 12345;
  info.Mode = S_IFREG | 0644;
  info.Nlink = 1;
  info.Uid = 1000;
  info.Gid = 100;
  info.ModTime = Time::FromUnix(1'700'000'000);  // 2023-11-14
  // "Now" is 100,000,000 seconds after the file's time, more than three years, so the line shows
  // the year in place of the time of day.
  const std::string old = LongName(info, Time::FromUnix(1'800'000'000));
  EXPECT_TRUE(old.starts_with("-rw-r--r--    1 1000     100         12345 Nov ")) << old;
  EXPECT_TRUE(old.ends_with("  2023 report.pdf")) << old;
  info.Mode = S_IFDIR | 0755;
  // Here the file is 100 seconds old, so the line shows hours and minutes; the colon is the sign
  // of that.
  const std::string recent = LongName(info, Time::FromUnix(1'700'000'100));
  EXPECT_TRUE(recent.starts_with("drwxr-xr-x")) << recent;
  EXPECT_NE(recent.find(':'), std::string::npos) << recent;
}

TEST_F(SftpEngineTest, RealpathIsCleaned) {
  Make("rwdl");
  // The paths are cleaned as text: ".." stops at the root, so "../../etc/passwd" becomes a name
  // inside the home folder. "a//b/./c/.." gives "/a/b" although no such folder exists.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {".", "/"}, {"../../etc/passwd", "/etc/passwd"}, {"a//b/./c/..", "/a/b"}};
  for (const auto& [in, want] : cases) {
    Reply r = One(PathOp(wire::kRealpath, 4, in));
    ASSERT_EQ(r.type, wire::kName) << in;
    ASSERT_EQ(r.names.size(), 1u);
    EXPECT_EQ(r.names[0], want) << in;
  }
}

TEST_F(SftpEngineTest, SetstatAppliesSizeModeAndTimes) {
  Make("rwdl");
  // The fields must follow in the protocol's order, whatever the order of the flags: size, owner
  // and group, permissions, access time, modification time. The request must succeed although it
  // also names owner and group 0.
  Packet p =
      Packet(wire::kSetstat)
          .U32(3)
          .Str("/a.txt")
          .U32(wire::kAttrSize | wire::kAttrUidGid | wire::kAttrPermissions | wire::kAttrTimes)
          .U64(5)
          .U32(0)
          .U32(0)
          .U32(04751)
          .U32(1'600'000'000)
          .U32(1'600'000'001);
  EXPECT_EQ(One(p).status, wire::kOK);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // set-user-ID dropped
  // The access time sent is one second earlier, so a mix-up of the two would show. It also shows
  // that shortening the file did not leave its own newer time behind.
  EXPECT_EQ(st.st_mtime, 1'600'000'001);
}

TEST_F(SftpEngineTest, LimitsExtension) {
  Make("rwdl");
  Reply r = One(Packet(wire::kExtended).U32(9).Str("limits@openssh.com"));
  ASSERT_EQ(r.type, wire::kExtendedReply);
  // Four 64-bit numbers: the longest packet, the longest read, the longest write and the number of
  // open handles. The type byte is cut off as in VersionAdvertisesExtensions.
  const std::string want = Packet(0)
                               .U64(wire::kMaxPacket)
                               .U64(wire::kMaxData)
                               .U64(wire::kMaxData)
                               .U64(Engine::kMaxHandles)
                               .body()
                               .substr(1);
  EXPECT_EQ(r.rest, want);
}

TEST_F(SftpEngineTest, StaleHandleIsRefused) {
  Make("rwdl");
  const std::string h = OpenHandle("/a.txt", kRead);
  EXPECT_EQ(One(Close(2, h)).status, wire::kOK);
  const std::string h2 = OpenHandle("/b.txt", kRead);  // reuses the slot
  // The new handle must differ although it takes the place of the closed one. Otherwise a late
  // request for /a.txt would read /b.txt.
  EXPECT_NE(h, h2);
  Reply r = One(Read(3, h, 0, 10));
  EXPECT_EQ(r.status, wire::kFailure);
  EXPECT_EQ(r.message, "invalid handle");
  // A folder handle is no file handle, and the other way round.
  Reply d = One(PathOp(wire::kOpendir, 4, "/docs"));
  // A read on a folder handle gets the same answer as an unknown handle, so the kind of a handle
  // is checked along with its value.
  EXPECT_EQ(One(Read(5, d.handle, 0, 10)).message, "invalid handle");
  EXPECT_EQ(One(Packet(wire::kReaddir).U32(6).Str(h2)).message, "invalid handle");
}

TEST_F(SftpEngineTest, FinishClosesOpenHandlesAsFailedTransfers) {
  Make("rwdl");
  const std::string up = OpenHandle("/up.bin", kWriteCreateTrunc);
  const std::string down = OpenHandle("/a.txt", kRead);
  // Leaves an upload of 7 bytes and a download of 4 unfinished, as when the connection drops in
  // the middle.
  Send({Write(2, up, 0, "partial"), Read(3, down, 0, 4)});
  EXPECT_EQ(engine_->open_handles(), 2u);
  engine_->Finish(Error("unexpected EOF"));
  EXPECT_EQ(engine_->open_handles(), 0u);
  auto up_failed = log_.Named("upload_failed");
  ASSERT_EQ(up_failed.size(), 1u);
  // The error given to Finish becomes the logged reason for both transfers.
  EXPECT_EQ(up_failed[0].Text("error"), "unexpected EOF");
  EXPECT_EQ(up_failed[0].Text("bytes"), "7");
  auto down_failed = log_.Named("download_failed");
  ASSERT_EQ(down_failed.size(), 1u);
  EXPECT_EQ(down_failed[0].Text("error"), "unexpected EOF");
  // No handles are left by now, so a second call logs nothing more and its error goes unused.
  engine_->Finish(Error("again"));
  EXPECT_EQ(log_.Count("upload_failed"), 1u);
}

TEST_F(SftpEngineTest, DestroyingTheEngineClosesHandles) {
  Make("rwdl");
  OpenHandle("/up.bin", kWriteCreateTrunc);
  // No Finish comes first: the destructor has to end the upload itself, and it logs "unexpected
  // EOF" as the reason.
  engine_.reset();
  auto failed = log_.Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("error"), "unexpected EOF");
}

TEST_F(SftpEngineTest, PipelinedRequestsAnswerInOrder) {
  Make("rwdl");
  const std::string h = OpenHandle("/p.bin", kWriteCreateTrunc);
  std::vector<Packet> packets;
  // The offsets run from 0 to 597 in steps of 3, so the file ends up with 600 bytes if no write is
  // lost or misplaced.
  for (uint32_t i = 0; i < 200; ++i) packets.push_back(Write(100 + i, h, i * 3, "abc"));
  packets.push_back(Close(400, h));
  auto replies = Send(packets);
  ASSERT_EQ(replies.size(), 201u);
  for (uint32_t i = 0; i < 200; ++i) {
    // Clients match replies by id, but these must also come back in the order of the requests.
    EXPECT_EQ(replies[i].id, 100 + i);
    EXPECT_EQ(replies[i].status, wire::kOK);
  }
  EXPECT_EQ(ReadHostFile(home_ + "/p.bin").size(), 600u);
}

TEST_F(SftpEngineTest, OutputHighWaterHoldsRequestsBack) {
  WriteHostFile(home_ + "/big.bin", std::string(wire::kMaxData, 'q'));
  Make("rwdl");
  const std::string h = OpenHandle("/big.bin", kRead);
  std::string in;
  // The division gives how many full replies fit under the high-water mark. Three more make sure
  // that some requests remain when the engine stops.
  const size_t count = Engine::kOutputHighWater / wire::kMaxData + 3;
  for (uint32_t i = 0; i < count; ++i) in += Read(10 + i, h, 0, wire::kMaxData).Bytes();
  wire::Buffer out;
  auto n = engine_->Process(AsBytes(in), out);
  ASSERT_TRUE(n);
  // Stopping early is not an error: the engine reports fewer bytes consumed, and the caller keeps
  // the rest for later.
  EXPECT_LT(*n, in.size());
  EXPECT_GE(out.size(), Engine::kOutputHighWater);
  // Once the replies are taken, the rest goes through.
  out.Clear();
  // Starts at the first byte that was not consumed. With the buffer emptied, one more call has to
  // finish the stream.
  auto m = engine_->Process(AsBytes(in).subspan(*n), out);
  ASSERT_TRUE(m);
  EXPECT_EQ(*n + *m, in.size());
}

// ---- Broken streams ----

// Runs `in` through a fresh engine (after INIT) and returns the result of the last Process.
Result<size_t> RunRaw(const vfs::FS& fs, const std::string& in) {
  // A new engine for each input, so a stream that broke before cannot influence this one.
  Engine e(fs);
  wire::Buffer out;
  const std::string init = testing::Init().Bytes();
  auto v = e.Process(AsBytes(init), out);
  if (!v) return v;
  return e.Process(AsBytes(in), out);
}

TEST_F(SftpEngineTest, EveryTruncatedBodyIsRefused) {
  Make("rwdl");
  // The handle belongs to engine_, while RunRaw uses an engine of its own. That does no harm,
  // since a body cut short must be refused as malformed whichever handle it names.
  const std::string h = OpenHandle("/a.txt", kRead);
  const std::vector<Packet> packets = {
      Open(1, "/a.txt", kRead),
      Close(2, h),
      Read(3, h, 0, 10),
      Write(4, h, 0, "data"),
      PathOp(wire::kStat, 5, "/a.txt"),
      Packet(wire::kSetstat)
          .U32(6)
          .Str("/a.txt")
          .U32(wire::kAttrSize | wire::kAttrTimes)
          .U64(3)
          .U32(1)
          .U32(2),
      Rename(7, "/a", "/b"),
      PosixRename(8, "/a", "/b"),
      PathOp(wire::kMkdir, 9, "/d").NoAttrs(),
  };
  for (const Packet& p : packets) {
    const std::string& body = p.body();
    // Starts at 1 because the type byte always stays, and stops one short of the full body. The
    // STAT of "/a.txt" has 1 + 4 + 4 + 6 = 15 bytes, which makes 14 cuts.
    for (size_t cut = 1; cut < body.size(); ++cut) {
      // A packet whose length field honestly says it ends early: its fields run out.
      Packet truncated(static_cast<uint8_t>(body[0]));
      truncated.Raw(std::string_view(body).substr(1, cut - 1));
      auto r = RunRaw(*fs_, truncated.Bytes());
      EXPECT_FALSE(r) << "type " << int(body[0]) << " cut at " << cut;
      if (!r) {
        // A malformed body is an error of the stream, returned by Process, and not a status reply
        // the client could go on from.
        EXPECT_TRUE(r.error().Is(ErrorKind::kProtocol));
      }
    }
  }
}

TEST_F(SftpEngineTest, PartialPacketsWaitForMore) {
  Make("rwdl");
  const std::string stream =
      PathOp(wire::kStat, 1, "/a.txt").Bytes() + PathOp(wire::kMkdir, 2, "/x").NoAttrs().Bytes();
  // The STAT takes 19 bytes with its length field. A cut at 18 consumes nothing, a cut from 19 up
  // to one short of the end consumes 19, and the full stream is consumed whole.
  const size_t first = PathOp(wire::kStat, 1, "/a.txt").Bytes().size();
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // Each cut needs an engine that has seen nothing but INIT. The folder /x may be left from an
    // earlier round, which does not matter because only the consumed bytes are checked.
    SetUp();
    Make("rwdl");
    wire::Buffer out;
    auto n = engine_->Process(AsBytes(stream).first(cut), out);
    ASSERT_TRUE(n) << cut;
    const size_t want = cut < first ? 0 : (cut < stream.size() ? first : stream.size());
    EXPECT_EQ(*n, want) << cut;
  }
}

TEST_F(SftpEngineTest, BadLengthsAndOrder) {
  Make("rwdl");
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The length field on its own, highest byte first, with no body behind it.
  auto length_only = [](uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  // RunRaw has already sent INIT, so the INIT here is the second one. The STAT has a single byte
  // where the four of its id should be, and the last packet announces 100000 extended attributes
  // but carries none.
  const std::vector<Case> cases = {
      // Refused from the length alone, before the body arrives.
      {"oversized", length_only(wire::kMaxPacket + 1)},
      {"huge", length_only(0xffffffff)},
      {"zero", length_only(0)},
      {"second INIT", testing::Init().Bytes()},
      {"no request id", Packet(wire::kStat).U8(1).Bytes()},
      {"too many extended attributes",
       Packet(wire::kSetstat).U32(1).Str("/a.txt").U32(wire::kAttrExtended).U32(100000).Bytes()},
  };
  for (const Case& c : cases) {
    auto r = RunRaw(*fs_, c.bytes);
    EXPECT_FALSE(r) << c.name;
  }
  // Nothing but INIT before INIT.
  Engine fresh(*fs_);
  wire::Buffer out;
  const std::string stat = PathOp(wire::kStat, 1, "/a.txt").Bytes();
  EXPECT_FALSE(fresh.Process(AsBytes(stat), out));
  // The refusal comes back as the result of Process; nothing is written for the client.
  EXPECT_TRUE(out.empty());
}

TEST_F(SftpEngineTest, TooManyHandles) {
  Make("rwdl");
  std::vector<Packet> packets;
  // The bound is inclusive, so this sends one request more than there is room for. Opening the
  // same file again takes a new handle every time.
  for (uint32_t i = 0; i <= Engine::kMaxHandles; ++i) packets.push_back(Open(i, "/a.txt", kRead));
  auto replies = Send(packets);
  ASSERT_EQ(replies.size(), Engine::kMaxHandles + 1);
  EXPECT_EQ(replies.back().status, wire::kFailure);
  EXPECT_EQ(replies.back().message, "too many open handles");
  // The refused open took no place, and the handles opened before it stay open.
  EXPECT_EQ(engine_->open_handles(), Engine::kMaxHandles);
}

// A NUL inside a name answers that one request; the stream and the handles stay.
TEST_F(SftpEngineTest, NulInANameFailsOnlyThatRequest) {
  Make("rwdl");
  const std::string h = OpenHandle("/a.txt", kRead);
  // The length is given because the string would otherwise end at the NUL and become a plain "a".
  const std::string nul("a\0b", 3);
  const std::vector<Packet> packets = {
      Open(1, nul, kRead),
      PathOp(wire::kOpendir, 2, nul),
      PathOp(wire::kStat, 3, nul),
      PathOp(wire::kLstat, 4, nul),
      PathOp(wire::kRemove, 5, nul),
      PathOp(wire::kRmdir, 6, nul),
      PathOp(wire::kMkdir, 7, nul).NoAttrs(),
      PathOp(wire::kRealpath, 8, nul),
      Packet(wire::kSetstat).U32(9).Str(nul).U32(wire::kAttrSize).U64(0),
      Rename(10, "/a.txt", nul),
      Rename(11, nul, "/c.txt"),
      PosixRename(12, "/a.txt", nul),
      Packet(wire::kExtended).U32(13).Str(std::string("limits@openssh.com\0", 19)),
  };
  for (const Packet& p : packets) {
    // A harmless STAT follows in the same stream. Its reply proves that the engine found the start
    // of the next packet and did not give up the connection.
    const std::vector<Reply> r = Send({p, PathOp(wire::kStat, 99, "/a.txt")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].type, wire::kStatus);
    EXPECT_EQ(r[0].status, wire::kBadMessage);
    EXPECT_EQ(r[0].message, "name contains a NUL byte");
    EXPECT_EQ(r[1].type, wire::kAttrs);  // the next request is served
  }
  EXPECT_EQ(ReadHostFile(home_ + "/a.txt"), "hello world");
  // "/a" is the name left if the path were cut at the NUL, so a file there would mean the wrong
  // name had been used.
  EXPECT_FALSE(HostExists(home_ + "/a"));
  EXPECT_FALSE(HostExists(home_ + "/c.txt"));
  // The handle opened before the bad requests still reads.
  EXPECT_EQ(One(Read(20, h, 0, 5)).data, "hello");
}

TEST_F(SftpEngineTest, LongNameShowsControlCharactersAsQuestionMarks) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Each control byte becomes one question mark, so CR and LF give two, and the DEL byte 0x7f
  // counts as well. In the second row the backslashes keep two question marks in a row from being
  // read as a trigraph.
  const std::vector<Case> cases = {
      {"a\nb", "a?b"},
      {"x\r\n-rw-r--r-- forged", "x?\?-rw-r--r-- forged"},
      {"tab\tend", "tab?end"},
      {"\x1b[31mred\x7f", "?[31mred?"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},  // UTF-8 stays
  };
  for (const Case& c : cases) {
    vfs::FileInfo info;
    info.Name = c.name;
    info.Mode = S_IFREG | 0644;
    const std::string line = LongName(info, Time::FromUnix(0));
    EXPECT_TRUE(line.ends_with(" " + c.shown)) << line;
  }
}

// The name field keeps the exact name; only the long name (shown as a line) is defused.
TEST_F(SftpEngineTest, LineBreaksInNamesCannotForgeListingLines) {
  // Printed as it is, this name would end its own line and start another that looks like a second
  // file.
  const std::string evil = "x\r\n-rw-r--r--    1 0 0 1 Jan  1  2000 forged";
  std::filesystem::create_directories(home_ + "/evil");
  WriteHostFile(home_ + "/evil/" + evil, "z");
  Make("rwdl");
  Reply open = One(PathOp(wire::kOpendir, 1, "/evil"));
  ASSERT_EQ(open.type, wire::kHandle);
  Reply r = One(Packet(wire::kReaddir).U32(2).Str(open.handle));
  ASSERT_EQ(r.type, wire::kName);
  ASSERT_EQ(r.names.size(), 1u);
  // The client needs the exact bytes to open or delete the file, so this field must not be
  // altered.
  EXPECT_EQ(r.names[0], evil);
  EXPECT_EQ(r.longnames[0].find_first_of("\r\n"), std::string::npos) << r.longnames[0];
}

// Handles count against the channel, the connection (the engines of all its channels) and the
// process.
TEST_F(SftpEngineTest, HandlesAreBoundedPerConnection) {
  Make("rwdl");
  // Declared before the two engines that point to it, so it outlives them.
  SessionShare share;
  Engine first(*fs_, &share);
  Engine second(*fs_, &share);
  // Sends INIT first, so it can be used once per engine. The id is taken by reference and goes on
  // counting, which keeps the request ids distinct across both engines.
  auto open_n = [&](Engine& e, size_t n, uint32_t& id) {
    std::string in = testing::Init().Bytes();
    for (size_t i = 0; i < n; ++i) in += Open(id++, "/a.txt", kRead).Bytes();
    wire::Buffer out;
    auto done = e.Process(AsBytes(in), out);
    EXPECT_TRUE(done && *done == in.size());
    auto replies = testing::ParseReplies(testing::ToString(out.view()));
    replies.erase(replies.begin());  // VERSION
    return replies;
  };
  uint32_t id = 1;
  const size_t half = SessionShare::kMaxHandles / 2;
  auto a = open_n(first, half, id);
  ASSERT_EQ(a.size(), half);
  EXPECT_EQ(a.back().type, wire::kHandle);
  // The first engine took half, so the second has room for kMaxHandles - half. One more is asked
  // for, and that last open must be the one refused.
  auto b = open_n(second, SessionShare::kMaxHandles - half + 1, id);
  ASSERT_EQ(b.size(), SessionShare::kMaxHandles - half + 1);
  // The request before the refused one got the last free place, so the limit is neither one too
  // low nor one too high.
  EXPECT_EQ(b[b.size() - 2].type, wire::kHandle);
  EXPECT_EQ(b.back().type, wire::kStatus);
  EXPECT_EQ(b.back().status, wire::kFailure);
  EXPECT_EQ(b.back().message, "too many open handles on this connection");
  EXPECT_EQ(share.handles, SessionShare::kMaxHandles);
  // A refused open or a closed engine gives its count back.
  const size_t before = ProcessHandles();
  first.Finish(Error("gone"));
  EXPECT_EQ(share.handles, SessionShare::kMaxHandles - half);
  // Compared with the count taken just before, so the check is about what this Finish gives back:
  // the first engine's half.
  EXPECT_EQ(ProcessHandles(), before - half);
}

// With a low descriptor limit, handles are refused by name before the process runs out of
// descriptors.
TEST_F(SftpEngineTest, HandlesAreBoundedPerProcess) {
  Make("rwdl");
  testing::ScopedFileLimit limit(160);
  ASSERT_TRUE(limit.ok());
  // Half of the 160 descriptors may become handles; the rest stays free for everything else the
  // process has open.
  ASSERT_EQ(MaxProcessHandles(), 80u);
  std::vector<Packet> packets;
  for (uint32_t i = 0; i < 100; ++i) packets.push_back(Open(i, "/a.txt", kRead));
  auto replies = Send(packets);
  ASSERT_EQ(replies.size(), 100u);
  size_t handles = 0;
  for (const Reply& r : replies) {
    if (r.type == wire::kHandle) {
      ++handles;
      continue;
    }
    // 100 opens against room for 80 leave 20 refusals, and each must name the server as the
    // reason, not the connection.
    EXPECT_EQ(r.message, "too many open handles on this server");
  }
  EXPECT_EQ(handles, 80u);
  // An exact count, which holds only while no other engine in this process has handles open.
  EXPECT_EQ(ProcessHandles(), 80u);
  // A closed handle makes room again.
  EXPECT_EQ(One(Close(200, replies[0].handle)).status, wire::kOK);
  EXPECT_EQ(One(Open(201, "/a.txt", kRead)).type, wire::kHandle);
  engine_->Finish(Error("gone"));
  EXPECT_EQ(ProcessHandles(), 0u);
}

// Many folder handles on a large folder cannot hold unbounded memory: the listings one connection
// holds are bounded, and a listing read to its end is let go.
TEST_F(SftpEngineTest, ListingsHeldPerConnectionAreBounded) {
  const std::string big = home_ + "/big";
  std::filesystem::create_directories(big);
  // Long names make a listing expensive to hold, so the byte limit is reached before the handles
  // run out.
  const std::string pad(150, 'n');
  for (int i = 0; i < 1000; ++i) WriteHostFile(big + "/" + pad + std::to_string(i), "");
  Make("rwdl");
  std::vector<Packet> packets;
  for (uint32_t i = 0; i < Engine::kMaxHandles; ++i) {
    packets.push_back(PathOp(wire::kOpendir, i, "/big"));
  }
  auto replies = Send(packets);
  ASSERT_EQ(replies.size(), Engine::kMaxHandles);
  std::vector<std::string> handles;
  for (const Reply& r : replies) {
    if (r.type == wire::kHandle) {
      handles.push_back(r.handle);
      continue;
    }
    EXPECT_EQ(r.status, wire::kFailure);
    EXPECT_EQ(r.message, "too many folder listings open on this connection");
  }
  ASSERT_FALSE(handles.empty());
  EXPECT_LT(handles.size(), Engine::kMaxHandles);
  EXPECT_LE(engine_->listing_bytes(), SessionShare::kMaxListingBytes);
  // The lower bound shows that the refusals come from a budget that is well filled, not from one
  // that gives up after a few listings.
  EXPECT_GT(engine_->listing_bytes(), SessionShare::kMaxListingBytes / 2);
  // A folder known not to fit is refused without being read again: even gone, it is not missed.
  std::filesystem::rename(big, big + ".away");
  EXPECT_EQ(One(PathOp(wire::kOpendir, 999, "/big")).message,
            "too many folder listings open on this connection");
  // The folder comes back for the checks below, which open it once more.
  std::filesystem::rename(big + ".away", big);

  // Reading one listing to its end frees it; the handle still answers EOF.
  const size_t held = engine_->listing_bytes();
  size_t names = 0;
  // Has no upper bound of its own: any reply that is not NAME ends the loop, and that reply has to
  // be EOF.
  for (uint32_t id = 1000;; ++id) {
    Reply r = One(Packet(wire::kReaddir).U32(id).Str(handles[0]));
    if (r.type != wire::kName) {
      EXPECT_EQ(r.status, wire::kEOF);
      break;
    }
    names += r.names.size();
  }
  EXPECT_EQ(names, 1000u);
  // The memory is given back at the end of the listing, although the handle has not been closed.
  EXPECT_LT(engine_->listing_bytes(), held);
  EXPECT_EQ(One(Packet(wire::kReaddir).U32(2000).Str(handles[0])).status, wire::kEOF);
  // The same folder was refused a moment ago; the room freed by the finished listing is enough to
  // open it again.
  EXPECT_EQ(One(PathOp(wire::kOpendir, 2001, "/big")).type, wire::kHandle);
  engine_->Finish(Error("gone"));
  EXPECT_EQ(engine_->listing_bytes(), 0u);
}

// The listings of all connections share the process's budget. A refusal for want of room comes
// before the folder is read: a request that will be refused costs no work on the disk.
TEST_F(SftpEngineTest, ListingsHeldPerProcessAreBounded) {
  const std::string big = home_ + "/big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < 300; ++i)
    WriteHostFile(big + "/" + std::string(40, 'n') + std::to_string(i), "");
  Make("rwdl");
  std::vector<vfs::FileInfo> listing = *fs_->ReadDir("/big");
  // Spare capacity would count too, so without this the measured size could be larger than what an
  // engine is charged, and the exact budget below would not fit.
  listing.shrink_to_fit();  // as a handle holds it
  const size_t one = vfs::ListingBytes(listing);
  MemoryBudget budget(2 * one);  // two listings of /big, with no room to spare
  SessionShare share_a;
  SessionShare share_b;
  // Both shares point to the test's small budget in place of their usual one. They are separate,
  // as for two connections, so what the engines have in common here is the budget alone.
  share_a.process_listings = &budget;
  share_b.process_listings = &budget;
  Engine a(*fs_, &share_a);
  Engine b(*fs_, &share_b);
  ASSERT_EQ(SendTo(a, {testing::Init()}).size(), 1u);
  ASSERT_EQ(SendTo(b, {testing::Init()}).size(), 1u);
  auto opendir = [&](Engine& e, std::string_view path) {
    auto replies = SendTo(e, {PathOp(wire::kOpendir, 7, path)});
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Reply{} : replies[0];
  };

  // One listing for each connection uses up the budget to the last byte.
  const Reply first = opendir(a, "/big");
  ASSERT_EQ(first.type, wire::kHandle) << first.message;
  ASSERT_EQ(opendir(b, "/big").type, wire::kHandle);
  EXPECT_EQ(budget.used(), 2 * one);
  // With nothing left, the answer no longer depends on the path: a small folder and a name that
  // does not exist get the same refusal as /big.
  const struct {
    Engine* engine;
    const char* path;
  } refused[] = {
      {&a, "/big"},
      {&b, "/big"},
      {&b, "/docs"},     // even a small folder
      {&b, "/missing"},  // not even looked for: the answer is not "no such file"
  };
  for (const auto& c : refused) {
    const Reply r = opendir(*c.engine, c.path);
    EXPECT_EQ(r.status, wire::kFailure) << c.path;
    EXPECT_EQ(r.message, "too many folder listings open on this server") << c.path;
  }
  // The refused opens left no handles behind in either engine.
  EXPECT_EQ(a.open_handles() + b.open_handles(), 2u);

  // Closing one listing gives its room back to any connection.
  ASSERT_EQ(SendTo(a, {Close(8, first.handle)})[0].status, wire::kOK);
  EXPECT_EQ(budget.used(), one);
  // The second connection takes the room that the first one gave up, so the budget is shared and
  // not split between them.
  EXPECT_EQ(opendir(b, "/big").type, wire::kHandle);
  a.Finish(Error("gone"));
  b.Finish(Error("gone"));
  // Finish must return the listings of handles that are still open, or the budget would shrink
  // with each connection that ends this way.
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace tarnwick::sftpd
