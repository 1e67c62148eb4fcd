// Moving file bytes to and from descriptors without a buffer of ours: WriteFromPipe (uploads
// spliced from a socket) and SendTo (downloads with sendfile) keep the offset, the limit and the
// counting of Write and Read.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/file_size_limit.h"
#include "test_util.h"

namespace tarnwick::vfs::testing {
namespace {

using FileResult = Result<std::unique_ptr<File>>;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Put(const std::string& s) const {
    ASSERT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int fds[2] = {-1, -1};
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Everything the other end receives until it would block.
  std::string Drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int fds[2] = {-1, -1};
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(VfsTest, WriteFromPipeWritesWhereWriteWould) {
  const struct {
    const char* what;
    const char* existing;  // nullptr: no file
    int flags;
    int64_t seek;
    const char* expect;
  } cases[] = {
      {"new file", nullptr, O_WRONLY | O_CREAT | O_TRUNC, -1, "0123456789"},
      {"resumed after a seek", "abcdef", O_WRONLY, 3, "abc0123456789"},
      // Linux refuses to splice into a file opened for appending: the copy takes over.
      {"appended", "abc", O_WRONLY | O_APPEND, -1, "abc0123456789"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(H("f"));
    if (c.existing != nullptr) WriteHostFile(H("f"), c.existing);
    meter_->up = 0;
    FS fs = MakeFS("rwd");
    FileResult f = fs.OpenFile("/f", c.flags, 0644);
    ASSERT_TRUE(f.has_value()) << c.what << ": " << f.error().message();
    if (c.seek >= 0) {
      ASSERT_TRUE((*f)->Seek(c.seek, SEEK_SET).has_value()) << c.what;
    }
    Pipe p;
    p.Put("01234");
    auto n = (*f)->WriteFromPipe(p.fds[0], 5);
    ASSERT_TRUE(n.has_value()) << c.what << ": " << n.error().message();
    EXPECT_EQ(*n, 5u) << c.what;
    // A plain write goes on where the spliced bytes ended.
    ASSERT_TRUE((*f)->WriteString("56789").has_value()) << c.what;
    ASSERT_TRUE((*f)->Close().ok()) << c.what;
    EXPECT_EQ(ReadHostFile(H("f")), c.expect) << c.what;
    EXPECT_EQ(meter_->up.load(), 10) << c.what;
  }
}

TEST_F(VfsTest, WriteFromPipeChecksTheLimit) {
  FS fs = MakeFS("rwd", 100);
  FileResult f = fs.OpenFile("/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value());
  Pipe p;
  p.Put(std::string(101, 'x'));
  ASSERT_TRUE((*f)->WriteFromPipe(p.fds[0], 60).has_value());
  auto n = (*f)->WriteFromPipe(p.fds[0], 41);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "write /f: file is larger than the upload limit");
  EXPECT_TRUE(IsTooLarge(n.error()));
  EXPECT_EQ(std::filesystem::file_size(H("f")), 60u);
  (void)(*f)->Close();
}

// A write the disk refuses (here: beyond the process's file size limit, which fails like a full
// disk) ends the upload as failed with that error, whichever way the bytes came.
TEST_F(VfsTest, AWriteTheDiskRefusesEndsTheUploadAsFailed) {
  constexpr size_t kRoom = 4096;
  const std::string data = Pattern(3 * kRoom);
  const struct {
    const char* name;
    std::function<Result<size_t>(File&)> write;
  } cases[] = {
      {"/write", [&](File& f) { return f.Write(Bytes(data)); }},
      {"/write_at", [&](File& f) { return f.WriteAt(Bytes(data), 0); }},
      {"/from_pipe",
       [&](File& f) {
         Pipe p;
         p.Put(data);
         return f.WriteFromPipe(p.fds[0], data.size());
       }},
  };
  FS fs = MakeFS("rwd");
  for (const auto& c : cases) {
    log_.Clear();
    FileResult f = fs.OpenFile(c.name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f.has_value());
    {
      testutil::FileSizeLimit full(kRoom);
      Result<size_t> n = c.write(**f);
      ASSERT_FALSE(n.has_value()) << c.name;
      EXPECT_EQ(n.error().message(), std::string("write ") + c.name + ": File too large");
    }
    EXPECT_TRUE((*f)->Close().ok());
    const std::vector<LogRecord> recs = log_.Records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0].message, "upload_failed") << c.name;
    EXPECT_EQ(recs[0].level, Level::kWarn) << c.name;
    EXPECT_EQ(recs[0].Text("error"), std::string("write ") + c.name + ": File too large");
  }
  EXPECT_EQ(meter_->files, 0);
}

TEST_F(VfsTest, SendToReadsFromTheOffsetAndCounts) {
  const std::string data = Pattern(300'000);
  WriteHostFile(H("f"), data);
  FS fs = MakeFS("r");
  FileResult f = fs.OpenFile("/f", O_RDONLY, 0);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Seek(1000, SEEK_SET).has_value());
  SocketPair s;
  ASSERT_EQ(::fcntl(s.fds[0], F_SETFL, O_NONBLOCK), 0);
  const int small = 32 * 1024;
  ASSERT_EQ(::setsockopt(s.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string got;
  bool full_seen = false;
  for (int rounds = 0; rounds < 10'000; ++rounds) {
    auto n = (*f)->SendTo(s.fds[0], 100'000);
    if (!n) {
      // The socket filled up: nothing was sent, the reader makes room.
      ASSERT_EQ(n.error().sys_errno(), EAGAIN) << n.error().message();
      full_seen = true;
      got += s.Drain();
      continue;
    }
    if (*n == 0) break;
    if (got.empty() && !full_seen) {
      // Reads go on where sending stopped.
      std::string head(10, '\0');
      auto r = (*f)->Read(std::as_writable_bytes(std::span(head)));
      ASSERT_TRUE(r.has_value());
      got += s.Drain();
      got.append(head, 0, *r);
    }
  }
  got += s.Drain();
  EXPECT_TRUE(full_seen);  // 300 kB do not fit in the socket's buffer
  EXPECT_EQ(got, data.substr(1000));
  EXPECT_EQ(meter_->down.load(), static_cast<int64_t>(data.size() - 1000));
  ASSERT_TRUE((*f)->Close().ok());
}

TEST_F(VfsTest, SendToAFolderFails) {
  FS fs = MakeFS("rl");
  std::filesystem::create_directory(H("d"));
  FileResult f = fs.OpenFile("/d", O_RDONLY, 0);
  ASSERT_TRUE(f.has_value());
  SocketPair s;
  auto n = (*f)->SendTo(s.fds[0], 100);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE((*f)->IsDir());
  (void)(*f)->Close();
}

}  // namespace
}  // namespace tarnwick::vfs::testing
