// The manager with the real protocol servers on loopback, driven by curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/net.h"
#include "core/test_util.h"
#include "support/ports.h"
#include "support/process.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreTest;
using testing::Srv;
using testutil::CanBind;
using testutil::FreePort;

class RealTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_EQ(::mkdir((cfg.Root + "/alice").c_str(), 0755), 0);
    cfg.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
  }

  testutil::ProcessResult Curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-u", "alice:alice pw"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv, 60s);
  }
};

TEST_F(RealTest, APortInUseFailsTheStart) {
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string addr = (*taken)->Addr();
  const int64_t port = std::stoll(addr.substr(addr.rfind(':') + 1));
  const int64_t free_port = FreePort();
  cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", free_port), Srv("ftp", port)});
  Make(/*real=*/true);

  const Error e = manager->Start();
  const std::string want =
      "ftp server on " + addr + ": listen tcp " + addr + ": bind: Address already in use";
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), want);
  const Status st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, want);
  EXPECT_EQ(capture.Count("start_failed"), 1u);
  EXPECT_TRUE(CanBind(free_port));  // the first server let go of its port again
}

// While running: a server on "::" shows where it listens and serves; a disabled one shows its
// configured address and holds no port; an upload is counted and listed.
TEST_F(RealTest, RunningServersStatusAndAnUpload) {
  const int64_t any_port = FreePort();
  const int64_t off_port = FreePort();
  config::ServerConfig off = Srv("sftp", off_port);
  off.Disabled = true;
  cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", any_port, "::"), off});
  Make(/*real=*/true);
  ASSERT_FALSE(manager->Start());

  const Status st = manager->Status();
  ASSERT_TRUE(st.Running);
  ASSERT_EQ(st.Servers.size(), 2u);
  EXPECT_EQ(st.Servers[0],
            (ServerStatus{"ftp", "[::]:" + std::to_string(any_port), true, false, 0}));
  EXPECT_EQ(st.Servers[1],
            (ServerStatus{"sftp", "127.0.0.1:" + std::to_string(off_port), false, true, 0}));
  EXPECT_TRUE(CanBind(off_port));

  ASSERT_TRUE(WriteFileAtomic(tmp.Path("up.txt"), "twelve bytes", 0600).ok());
  const auto up = Curl({"-T", tmp.Path("up.txt"), "ftp://[::1]:" + std::to_string(any_port) + "/"});
  ASSERT_EQ(up.status, 0) << up.output;
  const auto listed = Curl({"-l", "ftp://127.0.0.1:" + std::to_string(any_port) + "/"});
  EXPECT_EQ(listed.output, "up.txt\n");

  // The upload is logged when the file is closed, a moment after curl is done.
  ASSERT_EQ(capture.WaitFor("upload").size(), 1u);
  const core::Stats stats = manager->Stats();
  EXPECT_EQ(stats.Uploads, 1);
  EXPECT_EQ(stats.BytesUp, 12);
  const auto recent = manager->RecentFiles();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Event, "upload");
  EXPECT_EQ(recent[0].Protocol, "ftp");
  EXPECT_EQ(recent[0].User, "alice");
  EXPECT_EQ(recent[0].Path, "/up.txt");
  EXPECT_EQ(recent[0].Bytes, 12);

  ASSERT_FALSE(manager->Stop());
  EXPECT_TRUE(CanBind(any_port));
}

// A change applied while running restarts the servers in the new place; when the new port is
// taken the change is still saved, and the status shows why nothing runs.
TEST_F(RealTest, ApplyWhileRunningMovesTheServers) {
  const int64_t first = FreePort();
  cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", first)});
  Make(/*real=*/true);
  ASSERT_FALSE(manager->Start());

  const int64_t second = FreePort();
  config::Config in = manager->View();
  in.Servers[0].Port = second;
  capture.Clear();
  ASSERT_FALSE(manager->Apply(in));
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"stopped", "config_saved", "listening"}));
  EXPECT_EQ(manager->Status().Servers[0].Address, "127.0.0.1:" + std::to_string(second));
  EXPECT_TRUE(CanBind(first));
  EXPECT_EQ(Curl({"-l", "ftp://127.0.0.1:" + std::to_string(second) + "/"}).status, 0);
  // The server logs the client's "disconnect" on its own thread after curl has gone.
  ASSERT_EQ(capture.WaitFor("disconnect").size(), 1u);

  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->Addr();
  in.Servers[0].Port = std::stoll(addr.substr(addr.rfind(':') + 1));
  capture.Clear();
  ASSERT_FALSE(manager->Apply(in));
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"stopped", "config_saved", "start_failed"}));
  const Status st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_NE(st.Error.find("Address already in use"), std::string::npos) << st.Error;
  EXPECT_EQ(config::Load(path)->Servers[0].Port, in.Servers[0].Port);
  EXPECT_TRUE(CanBind(second));
}

}  // namespace
}  // namespace tarnwick::core
