// The manager's life cycle with fake listeners: start, stop, watch, status, sessions, the
// activity listener and the saved log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/events.h"
#include "core/test_util.h"
#include "hooks/test_util.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;
using testing::CoreTest;
using testing::Srv;

session::Info Session(std::string id) {
  session::Info i;
  i.ID = std::move(id);
  i.Protocol = "ftp";
  return i;
}

core::Stats Counts(int64_t uploads, int64_t bytes_up) {
  core::Stats s;
  s.Uploads = uploads;
  s.BytesUp = bytes_up;
  return s;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<Time> now = std::make_shared<Time>(Time::FromUnix(1'800'000'000));
  std::function<Time()> fn() const {
    return [n = now] { return *n; };
  }
};

class ManagerTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", 2001), Srv("ftp", 2002)});
  }

  void Log(std::string_view event, std::initializer_list<Attr> attrs = {}) {
    logger.Info(event, attrs);
  }
};

TEST_F(ManagerTest, StartStopAndStatus) {
  ManualClock clock;
  ManagerOptions o;
  o.Now = clock.fn();
  cfg.Servers[1].Disabled = true;
  fakes.scripts["127.0.0.1:2001"].sessions = {Session("s1"), Session("s2")};
  Make(false, o);

  Status st = manager->Status();
  EXPECT_EQ(st.Version, "1.0.0");
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(st.Since);
  ASSERT_EQ(st.Servers.size(), 2u);
  EXPECT_EQ(st.Servers[0], (ServerStatus{"ftp", "127.0.0.1:2001", false, false, 0}));

  ASSERT_FALSE(manager->Start());
  const Time started = *clock.now;
  st = manager->Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Since, started);
  EXPECT_EQ(st.Error, "");
  // The fake listens 10000 above its configured port, so the listener's address is visible.
  EXPECT_EQ(st.Servers[0], (ServerStatus{"ftp", "127.0.0.1:12001", true, false, 2}));
  // A disabled server: not running, no sessions, its configured address.
  EXPECT_EQ(st.Servers[1], (ServerStatus{"ftp", "127.0.0.1:2002", false, true, 0}));
  EXPECT_EQ(fakes.built.size(), 1u);

  // Starting again changes nothing: no new set, no new "since", the counters are kept.
  Log(events::kUpload, {{"bytes", 5}});
  *clock.now = clock.now->Add(10s);
  ASSERT_FALSE(manager->Start());
  EXPECT_EQ(fakes.built.size(), 1u);
  EXPECT_EQ(manager->Status().Since, started);
  EXPECT_EQ(manager->Stats().Uploads, 1);
  EXPECT_EQ(manager->Stats().Since, started);

  ASSERT_FALSE(manager->Stop());
  EXPECT_FALSE(fakes.built[0]->listening());
  st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_FALSE(st.Since);
  EXPECT_EQ(st.Servers[0], (ServerStatus{"ftp", "127.0.0.1:2001", false, false, 0}));
  EXPECT_EQ(capture.Count("stopped"), 1u);
  // Stopped: the counts of the last run stay, without "since".
  EXPECT_EQ(manager->Stats(), Counts(1, 5));

  // Stopping again: success, nothing logged.
  ASSERT_FALSE(manager->Stop());
  EXPECT_EQ(capture.Count("stopped"), 1u);

  // A new start resets the counters.
  ASSERT_FALSE(manager->Start());
  EXPECT_EQ(manager->Stats().Uploads, 0);
  EXPECT_EQ(manager->Stats().Since, *clock.now);
}

TEST_F(ManagerTest, AFailedStartIsKeptForTheStatusUntilAStartSucceeds) {
  fakes.scripts["127.0.0.1:2002"].listen_error = Error("listen tcp: bind: Address already in use");
  Make();
  Log(events::kUpload, {{"bytes", 5}});
  const Error e = manager->Start();
  ASSERT_TRUE(e);
  const std::string want = "ftp server on 127.0.0.1:2002: listen tcp: bind: Address already in use";
  EXPECT_EQ(e.message(), want);
  const Status st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, want);
  EXPECT_FALSE(st.Servers[0].Running);
  const auto failed = capture.Named("start_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::kError);
  EXPECT_EQ(failed[0].Text("error"), want);
  // Even a start that fails resets the counters.
  EXPECT_EQ(manager->Stats(), core::Stats());
  // Stop while stopped leaves the failure in place.
  ASSERT_FALSE(manager->Stop());
  EXPECT_EQ(manager->Status().Error, want);

  fakes.scripts["127.0.0.1:2002"].listen_error = Error();
  ASSERT_FALSE(manager->Start());
  EXPECT_EQ(manager->Status().Error, "");
  EXPECT_EQ(capture.Count("start_failed"), 1u);
}

// A change saved while the servers are stopped replaces the configuration whose start failed:
// its error goes with it.
TEST_F(ManagerTest, AChangeSavedWhileStoppedClearsTheFailedStart) {
  fakes.scripts["127.0.0.1:2002"].listen_error = Error("listen tcp: bind: Address already in use");
  Make();
  ASSERT_TRUE(manager->Start());
  ASSERT_NE(manager->Status().Error, "");
  config::Config in = manager->View();
  in.Servers.pop_back();
  ASSERT_FALSE(manager->Apply(in));
  const Status st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Servers.size(), 1u);
}

TEST_F(ManagerTest, AListenerFailingWhileRunningIsReportedOnceAndClearedByStop) {
  Make();
  ASSERT_FALSE(manager->Start());
  ASSERT_EQ(fakes.built.size(), 2u);
  // Each listener serves on a thread of its own, which may not have begun yet.
  ASSERT_TRUE(fakes.built[0]->WaitServeCalls(1));
  ASSERT_TRUE(fakes.built[1]->WaitServeCalls(1));
  fakes.built[1]->FailServe(Error("accept: too many open files"));
  ASSERT_EQ(capture.WaitFor("server_failed").size(), 1u);
  const std::string want = "ftp server: accept: too many open files";
  EXPECT_EQ(capture.Named("server_failed")[0].Text("error"), want);

  // The error is set after the report is logged: wait (bounded) for the status to show it.
  Status st;
  for (int i = 0; i < 1000 && (st = manager->Status()).Error.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Error, want);
  EXPECT_TRUE(st.Servers[0].Running);  // the other server keeps serving
  EXPECT_TRUE(fakes.built[0]->serving());

  // Only the first failure of a run is reported.
  fakes.built[0]->FailServe(Error("accept: second"));
  ASSERT_FALSE(manager->Stop());
  EXPECT_EQ(capture.Count("server_failed"), 1u);
  st = manager->Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Error, "");
}

TEST_F(ManagerTest, StopReturnsTheListenersFailuresAndStopsAnyway) {
  fakes.scripts["127.0.0.1:2001"].stop_error = Error("close: broken");
  Make();
  ASSERT_FALSE(manager->Start());
  const Error e = manager->Stop();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("close: broken"), std::string::npos) << e.message();
  EXPECT_FALSE(manager->Status().Running);
  EXPECT_EQ(manager->Status().Error, "");
  EXPECT_EQ(capture.Count("stopped"), 1u);
}

TEST_F(ManagerTest, SessionsAndDisconnect) {
  fakes.scripts["127.0.0.1:2002"].sessions = {Session("abc")};
  Make();
  EXPECT_TRUE(manager->Sessions().empty());
  EXPECT_FALSE(manager->Disconnect("abc"));

  ASSERT_FALSE(manager->Start());
  const auto sessions = manager->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ID, "abc");
  EXPECT_EQ(sessions[0].Server, 1);
  EXPECT_TRUE(manager->Disconnect("abc"));
  EXPECT_EQ(fakes.built[1]->disconnected(), std::vector<std::string>{"abc"});
  EXPECT_EQ(capture.Count("disconnect_forced"), 1u);
  EXPECT_FALSE(manager->Disconnect(""));
}

TEST_F(ManagerTest, BlocksAndUnblockAreTheGuards) {
  cfg.Security = config::DefaultSecurity();
  cfg.Security->MaxLoginFailures = 1;
  Make();
  EXPECT_TRUE(manager->Blocks().empty());
  EXPECT_FALSE(manager->Unblock("192.0.2.7"));
  // The guard the servers are given is the manager's: a wrong password through it bans.
  ASSERT_FALSE(manager->Start());
  guard::LoginFailed(fakes.built[0]->params.Guard.get(), "192.0.2.7:4000");
  const auto blocks = manager->Blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Address, "192.0.2.7");
  EXPECT_TRUE(manager->Unblock("192.0.2.7"));
  EXPECT_TRUE(manager->Blocks().empty());
}

// The listener feeds every recorded entry to the counters, the webhooks and the commands: a
// webhook and a command that want "upload" get the upload and nothing else.
TEST_F(ManagerTest, EntriesReachCountersWebhooksAndCommands) {
  hooks::testing::Receiver rx([](const hooks::testing::HttpRequest&, size_t) { return 200; });
  config::HookConfig hook;
  hook.URL = rx.URL();
  hook.Events = {"upload"};
  config::CommandConfig cmd;
  cmd.Name = "mark";
  cmd.Events = OptList<std::string>({"upload"});
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", "echo \"$1\" >> " + tmp.Path("ran"), "sh", "{path}"};
  cfg.Hooks = OptList<config::HookConfig>({hook});
  cfg.Commands = OptList<config::CommandConfig>({cmd});
  Make();

  Log(events::kLogin, {{"user", "alice"}});
  Log(events::kUpload, {{"path", "/a.txt"}, {"bytes", 100}});
  ASSERT_TRUE(rx.WaitForRequests(1));
  ASSERT_EQ(capture.WaitFor("command_done").size(), 1u);
  manager->Close();

  const auto requests = rx.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-tarnwick-event"), "upload");
  EXPECT_EQ(requests[0].Header("user-agent"), "tarnwick/1.0.0");
  EXPECT_EQ(ReadFile(tmp.Path("ran")).value_or(""), "/a.txt\n");
  EXPECT_EQ(manager->Stats().Uploads, 1);
  ASSERT_EQ(manager->WebhookResults().size(), 1u);
  EXPECT_TRUE(manager->WebhookResults()[0].OK);
}

TEST_F(ManagerTest, SavedLogFollowsTheLogSettings) {
  cfg.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
  Make();
  Log(events::kLogin);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("data/logs")));
  EXPECT_EQ(capture.Count("log_not_saved"), 0u);

  // Switched on through a change: attached at once, holding what the buffer had.
  config::Config next = manager->View();
  next.Log->Save = true;
  ASSERT_FALSE(manager->Apply(next));
  ASSERT_TRUE(std::filesystem::exists(tmp.Path("data/logs")));
  std::string saved;
  for (const auto& f : std::filesystem::directory_iterator(tmp.Path("data/logs"))) {
    saved += ReadFile(f.path().string()).value_or("");
  }
  EXPECT_NE(saved.find(R"("event":"login")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("event":"config_saved")"), std::string::npos) << saved;
}

// After a restart the recent file events come from the saved log, byte counts included.
TEST_F(ManagerTest, RecentFilesAfterARestartComeFromTheSavedLog) {
  Make();
  Log(events::kUpload, {{"proto", "ftp"}, {"user", "alice"}, {"path", "/up.txt"}, {"bytes", 16}});
  Log(events::kLogin);
  manager.reset();
  ASSERT_FALSE(buffer->Close());

  auto again = logbuf::NewBuffer(200);
  auto restarted = Manager::New(path, cfg, Logger(again->Handler(nullptr)));
  restarted->KeepLogs(again);
  const auto recent = restarted->RecentFiles();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Path, "/up.txt");
  EXPECT_EQ(recent[0].Protocol, "ftp");
  EXPECT_EQ(recent[0].Bytes, 16);
}

TEST_F(ManagerTest, ASavedLogThatCannotBeAttachedIsReported) {
  // The data folder lies below a plain file, so the log folder cannot be created.
  ASSERT_TRUE(WriteFileAtomic(tmp.Path("plain"), "x", 0600).ok());
  cfg.DataDir = tmp.Path("plain/data");
  Make();
  const auto reports = capture.Named("log_not_saved");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, Level::kError);
  EXPECT_NE(reports[0].Text("error").find("Not a directory"), std::string::npos)
      << reports[0].Text("error");
  // The buffer keeps working in memory.
  Log(events::kLogin);
  EXPECT_EQ(buffer->After(0, 10).back().Event, "login");
}

TEST_F(ManagerTest, ClosedManagerKeepsAnsweringAndDetachesFromTheBuffer) {
  Make();
  ASSERT_FALSE(manager->Start());
  ASSERT_FALSE(manager->Stop());
  manager->Close();
  manager.reset();
  // The buffer outlives the manager; recording must not reach the freed listener.
  Log(events::kUpload, {{"bytes", 1}});
  EXPECT_EQ(buffer->After(0, 100).back().Event, "upload");
}

// Every path that logs while holding the manager's mutex (Apply while running, Stop, Start)
// runs while other threads record entries and read the status, statistics, sessions, recent
// files and tokens. A lock-order inversion would hang here (and ThreadSanitizer names it).
TEST_F(ManagerTest, ChangesWhileEntriesAreRecordedAndReadDoNotDeadlock) {
  fakes.scripts["127.0.0.1:2001"].sessions = {Session("s1")};
  Make();
  ASSERT_FALSE(manager->Start());
  {
    // Stopped and joined when the block ends, also when an assertion leaves it early.
    std::jthread writer([&](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        Log(events::kUpload, {{"path", "/w" + std::to_string(i)}, {"bytes", 1}});
      }
    });
    std::jthread reader([&](std::stop_token st) {
      while (!st.stop_requested()) {
        (void)manager->Status();
        (void)manager->Stats();
        (void)manager->RecentFiles();
        (void)manager->Sessions();
        (void)manager->Disconnect("s1");
        (void)manager->LookupToken("twk_x");
        (void)manager->View();
      }
    });
    for (int i = 0; i < 20; ++i) {
      config::Config in = manager->View();
      in.Servers[0].Port = 2003 + i % 2;
      const Error e = manager->Apply(in);
      ASSERT_FALSE(e) << e.message();
      if (i % 5 == 0) {
        ASSERT_FALSE(manager->Stop());
        ASSERT_FALSE(manager->Start());
      }
    }
  }
  EXPECT_EQ(capture.Count("config_saved"), 20u);
  EXPECT_TRUE(manager->Status().Running);
}

// A manager that is destroyed while running stops its servers.
TEST_F(ManagerTest, DestroyingARunningManagerStopsTheServers) {
  Make();
  ASSERT_FALSE(manager->Start());
  manager.reset();
  EXPECT_FALSE(fakes.AnyListening());
}

}  // namespace
}  // namespace tarnwick::core
