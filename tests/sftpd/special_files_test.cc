// A named pipe in a home over SFTP: opening it is refused at once with a permission status, and
// the session goes on (a server waiting in open(2) for the pipe's other end would hang).
#include <fcntl.h>

#include <string>

#include "sftpd/internal/engine.h"
#include "sftpd/test_util.h"
#include "support/fifo.h"
#include "vfs/vfs.h"

namespace tarnwick::sftpd {
namespace {

TEST(SftpSpecialFiles, NamedPipeIsRefusedAndTheSessionGoesOn) {
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/root/u";
  std::filesystem::create_directories(home);
  const std::string pipe = home + "/pipe";
  testutil::MakeFifo(pipe);
  // Without the fix the open waits until something opens the pipe's other end.
  testutil::FifoKicker kicker(pipe);
  testing::LogCapture log;
  auto h = vfs::OpenHome(tmp.path() + "/root", "u");
  ASSERT_TRUE(h) << h.error().message();
  vfs::FS fs(std::move(*h), vfs::Perms{true, true, true, true}, log.logger());
  Engine engine(fs);

  const struct {
    uint32_t pflags;
    const char* what;
  } opens[] = {
      {wire::kFlagRead, "read"},
      {wire::kFlagWrite | wire::kFlagCreate | wire::kFlagTruncate, "write"},
      {wire::kFlagWrite | wire::kFlagAppend, "append"},
  };
  std::string in = testing::Init().Bytes();
  uint32_t id = 1;
  for (const auto& o : opens) {
    in += testing::Packet(wire::kOpen).U32(id++).Str("/pipe").U32(o.pflags).NoAttrs().Bytes();
  }
  in += testing::Packet(wire::kStat).U32(id).Str("/pipe").Bytes();
  wire::Buffer out;
  size_t done = 0;
  while (done < in.size()) {
    auto n = engine.Process(
        std::as_bytes(std::span<const char>(in.data(), in.size())).subspan(done), out);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    done += *n;
  }
  const auto replies = testing::ParseReplies(testing::ToString(out.view()));
  ASSERT_EQ(replies.size(), std::size(opens) + 2);
  for (size_t i = 0; i < std::size(opens); ++i) {
    EXPECT_EQ(replies[i + 1].type, wire::kStatus) << opens[i].what;
    EXPECT_EQ(replies[i + 1].status, wire::kPermissionDenied) << opens[i].what;
  }
  // Looking at it is still answered.
  EXPECT_EQ(replies.back().type, wire::kAttrs);
  EXPECT_EQ(log.Count("denied"), std::size(opens));
  EXPECT_EQ(engine.open_handles(), 0u);
}

}  // namespace
}  // namespace tarnwick::sftpd
