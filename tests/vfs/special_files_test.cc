// Named pipes, sockets and other objects that are neither files nor folders: opening one must
// never wait for a peer (a server thread would hang in open(2) for ever), and only regular files
// are read or written.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "support/fifo.h"
#include "test_util.h"

namespace tarnwick::vfs::testing {
namespace {

// A listening-less UNIX socket bound at `path`; the file stays when the socket is closed.
void MakeSocketFile(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

TEST_F(VfsTest, SpecialFilesAreRefusedWithoutWaiting) {
  testutil::MakeFifo(H("pipe"));
  MakeSocketFile(H("sock"));
  const struct {
    const char* name;
    int flags;
  } opens[] = {
      {"/pipe", O_RDONLY},
      {"/pipe", O_WRONLY | O_CREAT | O_TRUNC},
      {"/pipe", O_WRONLY | O_APPEND},
      {"/pipe", O_RDWR},
      {"/sock", O_RDONLY},
      {"/sock", O_WRONLY | O_CREAT | O_TRUNC},
  };
  // Both ways of confinement hand the flags to the final open.
  for (Confinement how : {Confinement::kBeneath, Confinement::kWalk}) {
    SCOPED_TRACE(how == Confinement::kWalk ? "walk" : "beneath");
    log_.Clear();
    FS fs = MakeFS("rwdl", 0, how);
    for (const auto& c : opens) {
      const std::string what = std::string(c.name) + " flags " + std::to_string(c.flags);
      Result<std::unique_ptr<File>> f = Fail(Error("not run"));
      const bool returned =
          testutil::ReturnsWithoutAPeer(H("pipe"), [&] { f = fs.OpenFile(c.name, c.flags, 0644); });
      EXPECT_TRUE(returned) << what << ": the open waited for a peer";
      ASSERT_FALSE(f.has_value()) << what;
      EXPECT_TRUE(f.error().Is(ErrorKind::kPermission)) << what << ": " << f.error().message();
      EXPECT_EQ(f.error().message(), std::string("open ") + c.name + ": permission denied") << what;
      auto denied = log_.Named("denied");
      ASSERT_FALSE(denied.empty()) << what;
      EXPECT_EQ(denied.back().Text("op"), "open") << what;
      EXPECT_EQ(denied.back().Text("path"), c.name) << what;
    }
    EXPECT_EQ(log_.Count("denied"), std::size(opens));
    // Nothing was read or written, so no transfer was reported.
    EXPECT_EQ(log_.Count("download") + log_.Count("upload"), 0u);

    // Listing and truncating by path fail as well, without waiting.
    Result<std::vector<FileInfo>> entries = Fail(Error("not run"));
    EXPECT_TRUE(testutil::ReturnsWithoutAPeer(H("pipe"), [&] { entries = fs.ReadDir("/pipe"); }));
    EXPECT_FALSE(entries.has_value());
    Error truncated;
    EXPECT_TRUE(
        testutil::ReturnsWithoutAPeer(H("pipe"), [&] { truncated = fs.Truncate("/pipe", 0); }));
    EXPECT_FALSE(truncated.ok());

    // Looking at them is still fine: status and the folder's listing show what they are.
    auto st = fs.Stat("/pipe");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_TRUE(S_ISFIFO(st->Mode));
    auto all = fs.ReadDir("/");
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_EQ(all->size(), 2u);
  }
}

// Regular files and folders keep opening as before, and a file's bytes arrive.
TEST_F(VfsTest, RegularFilesAndFoldersStillOpen) {
  WriteHostFile(H("f"), "hello");
  std::filesystem::create_directory(H("d"));
  FS fs = MakeFS("rwdl");
  auto f = fs.Open("/f");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  std::string buf(16, '\0');
  auto n = (*f)->Read(std::as_writable_bytes(std::span(buf)));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(buf.substr(0, *n), "hello");
  EXPECT_FALSE((*f)->IsDir());
  ASSERT_TRUE((*f)->Close().ok());
  auto d = fs.Open("/d");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_TRUE((*d)->IsDir());
  ASSERT_TRUE((*d)->Close().ok());
  auto w = fs.OpenFile("/f", O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE((*w)->WriteString("!").has_value());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(ReadHostFile(H("f")), "hello!");
  EXPECT_EQ(log_.Count("denied"), 0u);
}

}  // namespace
}  // namespace tarnwick::vfs::testing
