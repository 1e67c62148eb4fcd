// The FTP listener against clients and files that would tie it up: named pipes in a home, and
// connections that never log in while the guard counts them.
#include "ftpd/test_util.h"
#include "support/fifo.h"

namespace tarnwick::ftpd::testing {
namespace {

using namespace std::chrono_literals;

SetupOptions Alice() {
  SetupOptions o;
  o.users = {Account("alice", kAll)};
  return o;
}

// A download or upload of a named pipe would wait in open(2) for the pipe's other end, holding
// the client's thread and its guard slot for ever.
TEST(FtpdHostile, NamedPipeIsRefusedLikeAnyDeniedFile) {
  TempDir dir;
  const std::string pipe = dir.Path("pipe");
  testutil::MakeFifo(pipe);
  // Without the fix the server waits in open(2) until something opens the other end.
  testutil::FifoKicker kicker(pipe);
  TestListener l(Alice());
  auto cl = l.LoggedIn("alice");
  // The home holds a link to it (a FIFO cannot be moved across file systems).
  ASSERT_EQ(::link(pipe.c_str(), (l.root() + "/alice/pipe").c_str()), 0);
  const struct {
    std::string command;
    std::string reply;
  } cases[] = {
      {"RETR pipe", "550 Could not access file: open /pipe: permission denied\r\n"},
      {"STOR pipe", "550 Could not access file: open /pipe: permission denied\r\n"},
      {"APPE pipe", "550 Could not access file: open /pipe: permission denied\r\n"},
  };
  for (const auto& c : cases) {
    auto data = cl->Passive();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(cl->Cmd(c.command).text, c.reply) << c.command;
  }
  EXPECT_EQ(cl->Cmd("NOOP").code, 200);
  auto denied = l.log().Named("denied");
  ASSERT_EQ(denied.size(), std::size(cases));
  for (const auto& d : denied) {
    EXPECT_EQ(d.Text("op"), "open");
    EXPECT_EQ(d.Text("path"), "/pipe");
    EXPECT_EQ(d.Text("user"), "alice");
  }
  EXPECT_EQ(l.log().Count("download") + l.log().Count("upload"), 0u);
}

// A connection that never logs in gives its place under the guard's limit back in time, however
// busy it keeps itself.
TEST(FtpdHostile, LoginDeadlineFreesTheGuardSlot) {
  SetupOptions o = Alice();
  config::SecurityConfig sec;
  sec.MaxConnectionsPerIP = 1;
  o.security = sec;
  o.login = 1s;
  TestListener l(o);
  RawClient lingering(l.addr());
  ASSERT_EQ(lingering.Read().code, 220);
  EXPECT_EQ(lingering.NoopUntilRefused().text,
            "421 login timeout (1 seconds): closing control connection\r\n");
  EXPECT_TRUE(lingering.Closed());
  // The slot is free again: the next connection is greeted and may log in.
  auto next = l.LoggedIn("alice");
  EXPECT_EQ(next->Cmd("NOOP").code, 200);
  EXPECT_EQ(l.log().Count("refused"), 0u);
  EXPECT_EQ(l.log().WaitFor("disconnect").size(), 1u);
}

}  // namespace
}  // namespace tarnwick::ftpd::testing
