#include "hooks/commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "hooks/internal.h"
#include "hooks/test_util.h"
#include "support/temp_dir.h"

namespace tarnwick::hooks {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::LogRecord;

// A temporary folder for the test's scripts, removed at the end.
class TempDir : public ::tarnwick::testutil::TempDir {
 public:
  TempDir() : ::tarnwick::testutil::TempDir("hooks-test") {}

  // An executable shell script: the test's program. The runner itself never uses a shell.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = path() + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }

  // Waits until `n` files whose names start with `prefix` exist.
  bool WaitForFiles(const std::string& prefix, size_t n) const {
    const auto give_up = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      size_t found = 0;
      for (const auto& f : std::filesystem::directory_iterator(path())) {
        if (f.path().filename().string().starts_with(prefix)) ++found;
      }
      if (found >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

logbuf::Entry Upload(uint64_t id = 42, std::string remote = "192.0.2.7:50022") {
  logbuf::Entry e;
  e.ID = id;
  e.Time = Time::FromUnix(1'714'557'600, 750'000'000, 2 * 3600);  // 12:00:00.75 at +02:00
  e.Level = "INFO";
  e.Event = "upload";
  e.Attrs = logbuf::AttrMap(std::vector<Attr>{{"proto", "sftp"},
                                              {"remote", std::move(remote)},
                                              {"user", "alice"},
                                              {"path", "/docs/a <b>.txt"},
                                              {"bytes", uint64_t{1234}}});
  return e;
}

config::CommandConfig Command(std::string name, std::string path,
                              std::vector<std::string> args = {},
                              std::vector<std::string> events = {"upload"}) {
  config::CommandConfig c;
  c.Name = std::move(name);
  c.Path = std::move(path);
  c.Args = std::move(args);
  c.Events = std::move(events);
  return c;
}

RunnerOptions FastRunnerOptions() {
  RunnerOptions o;
  o.output_wait = 300ms;
  o.report_interval = 50ms;
  return o;
}

// Runs `commands` for `entries` on a fresh runner and returns the records named `message` once
// `n` of them exist.
std::vector<LogRecord> RunAll(const std::vector<config::CommandConfig>& commands,
                              const std::vector<logbuf::Entry>& entries, std::string_view message,
                              size_t n, RunnerOptions options = FastRunnerOptions()) {
  LogCapture logs;
  Runner r(logs.logger(), 4, 64, options);
  r.Configure(commands);
  for (const logbuf::Entry& e : entries) r.Deliver(e);
  r.Close(std::chrono::seconds(30));
  return logs.WaitFor(message, n);
}

TEST(EventValuesTest, DerivesTheTwelveValues) {
  logbuf::Entry e = Upload();
  e.Attrs.Set("error", std::string("bad\0byte", 8));
  e.Attrs.Set("reason", Value());  // null: empty
  const EventValues v = EventValuesOf(e);
  const EventValues want = {
      "upload", "alice", "192.0.2.7", "192.0.2.7:50022", "/docs/a <b>.txt",      "",
      "sftp",   "1234",  "",          "badbyte",         "2024-05-01T10:00:00Z", "42"};
  EXPECT_EQ(v, want);
  EXPECT_EQ(EnvOf(v), (std::vector<std::string>{
                          "TARNWICK_EVENT=upload", "TARNWICK_USER=alice", "TARNWICK_IP=192.0.2.7",
                          "TARNWICK_REMOTE=192.0.2.7:50022", "TARNWICK_PATH=/docs/a <b>.txt",
                          "TARNWICK_TARGET=", "TARNWICK_PROTOCOL=sftp", "TARNWICK_SIZE=1234",
                          "TARNWICK_REASON=", "TARNWICK_ERROR=badbyte",
                          "TARNWICK_TIME=2024-05-01T10:00:00Z", "TARNWICK_ID=42"}));
}

TEST(EventValuesTest, IpIsTheHostOfRemote) {
  struct Case {
    std::string remote;
    std::string ip;
  };
  const Case cases[] = {
      {"192.0.2.7:50022", "192.0.2.7"},   {"[2001:db8::1]:22", "2001:db8::1"},
      {"192.0.2.9", "192.0.2.9"},      // guard events carry no port
      {"2001:db8::5", "2001:db8::5"},  // a bare IPv6 address does not split
      {"[2001:db8::1]", "[2001:db8::1]"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EventValuesOf(Upload(1, c.remote))[2], c.ip) << c.remote;
}

TEST(ExpandArgsTest, ReplacesWholeArgumentPlaceholdersOnly) {
  const EventValues v = EventValuesOf(Upload());
  const std::vector<std::string> args = {"{path}", "{user}",  "--size={size}", "{}",
                                         "{nope}", "{error}", "{PATH}",        "x{id}"};
  EXPECT_EQ(ExpandArgs(args, v),
            (std::vector<std::string>{"/docs/a <b>.txt", "alice", "--size={size}", "{}", "{nope}",
                                      "", "{PATH}", "x{id}"}));
}

TEST(MergeEnvTest, EventValuesReplaceInheritedNames) {
  const std::vector<std::string> inherited = {"PATH=/bin", "TARNWICK_USER=mallory",
                                              "TARNWICK_USERS=keep", "HOME=/root"};
  const std::vector<std::string> own = {"TARNWICK_EVENT=upload", "TARNWICK_USER=alice"};
  EXPECT_EQ(MergeEnv(inherited, own),
            (std::vector<std::string>{"PATH=/bin", "TARNWICK_USERS=keep", "HOME=/root",
                                      "TARNWICK_EVENT=upload", "TARNWICK_USER=alice"}));
}

TEST(CaptureTest, KeepsTheFirst4096BytesAndCleansText) {
  Capture c;
  EXPECT_EQ(c.Write(std::string(10'000, 'x')), 10'000u);
  EXPECT_EQ(c.Write("more"), 4u);
  EXPECT_EQ(c.text(100'000), std::string(4096, 'x'));
  EXPECT_EQ(c.text(1024), std::string(1024, 'x'));

  Capture d;
  d.Write(" \n ok \xff\xfe done \xc3\xa9 \xe2\x82 \n\t");
  EXPECT_EQ(d.text(1024), "ok ? done \u00e9 ?");
  EXPECT_EQ(d.text(5), "ok");
}

TEST(RunnerTest, PassesPlaceholdersAsWholeArguments) {
  TempDir dir;
  const std::string args = dir.Script("args", R"(for a in "$@"; do printf '<%s>\n' "$a"; done)");
  const auto done = RunAll(
      {Command("args", args, {"{path}", "{user}", "--size={size}", "{}", "{nope}", "{error}"})},
      {Upload()}, "command_done", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("output"),
            "</docs/a <b>.txt>\n<alice>\n<--size={size}>\n<{}>\n<{nope}>\n<>");
}

TEST(RunnerTest, SetsEnvironmentAfterTheInheritedOne) {
  TempDir dir;
  ASSERT_EQ(setenv("TARNWICK_USER", "inherited", 1), 0);
  ASSERT_EQ(setenv("HOOKS_TEST_INHERITED", "kept", 1), 0);
  const std::string env = dir.Script(
      "env", R"(printf '%s|%s|%s|%s|%s' "$TARNWICK_IP" "$TARNWICK_USER" "$TARNWICK_TIME" \
                 "$TARNWICK_ID" "$HOOKS_TEST_INHERITED")");
  const auto done =
      RunAll({Command("env", env)}, {Upload(9, "[2001:db8::7]:2222")}, "command_done", 1);
  unsetenv("TARNWICK_USER");
  unsetenv("HOOKS_TEST_INHERITED");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("output"), "2001:db8::7|alice|2024-05-01T10:00:00Z|9|kept");
}

// Descriptors the program holds without close-on-exec (as libraries and a parent process leave
// them: sockets, a listener, a pipe, a file) never reach a command: it starts with its standard
// input, output and error only.
TEST(RunnerTest, CommandsStartWithTheirStandardStreamsOnly) {
  std::vector<UniqueFd> held;
  int pair[2], pipe_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1]}) held.emplace_back(fd);
  held.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(held.back().get(), 1), 0);
  held.emplace_back(::open("/dev/null", O_RDONLY));
  for (const UniqueFd& fd : held) ASSERT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  // The shell lists its own descriptors while it waits for ls.
  const auto done = RunAll({Command("fds", "/bin/sh", {"-c", "ls /proc/$$/fd; :"})}, {Upload()},
                           "command_done", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("output"), "0\n1\n2");
}

TEST(RunnerTest, GivesTheEntryJsonOnStdinWhenAsked) {
  TempDir dir;
  const std::string cat = dir.Script("cat", "cat");
  config::CommandConfig with = Command("with", cat);
  with.Stdin = true;
  const logbuf::Entry e = Upload();
  const auto done = RunAll({with, Command("without", cat)}, {e}, "command_done", 2);
  ASSERT_EQ(done.size(), 2u);  // one entry, two matching commands: two jobs
  for (const LogRecord& r : done) {
    if (r.Text("name") == "with") {
      EXPECT_EQ(r.Text("output"), logbuf::ToJSON(e));
    } else {
      EXPECT_EQ(r.Find("output"), nullptr);  // empty input, no output
    }
  }
}

TEST(RunnerTest, ReportsOutcomesWithTheirExactAttributes) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;  // empty: a script named like the case with `body`
    std::string body;
    int64_t timeout_seconds;
    std::string message;
    int64_t exit;
    std::string error;
    std::string output;
  };
  const Case cases[] = {
      {"ok", "", "echo fine; echo warn >&2", 0, "command_done", 0, "", "fine\nwarn"},
      {"status", "", "echo failing; exit 3", 0, "command_failed", 3, "exit status 3", "failing"},
      {"default-limit", "", "echo start; exec sleep 30", 0, "command_failed", -1,
       "timed out after 200ms and was killed", "start"},
      {"own-limit", "", "exec sleep 30", 1, "command_failed", -1,
       "timed out after 1s and was killed", ""},
      {"signal", "", "kill -TERM $$", 0, "command_failed", -1, "terminated by signal 15 (SIGTERM)",
       ""},
      {"missing", dir.path() + "/not-there", "", 0, "command_failed", -1,
       dir.path() + "/not-there: No such file or directory", ""},
      {"big", "", "head -c 10000 /dev/zero | tr '\\0' x", 0, "command_done", 0, "",
       std::string(1024, 'x')},
      // The program ends, but a program it started keeps the output open.
      {"child-holds-pipe", "", "echo parent; sleep 3 &", 0, "command_failed", 0,
       "output still open 300ms after the program ended", "parent"},
  };
  std::vector<config::CommandConfig> commands;
  for (const Case& c : cases) {
    config::CommandConfig cmd =
        Command(c.name, c.path.empty() ? dir.Script(c.name, c.body) : c.path);
    cmd.TimeoutSeconds = c.timeout_seconds;
    commands.push_back(cmd);
  }
  RunnerOptions options = FastRunnerOptions();
  options.default_timeout = 200ms;
  LogCapture logs;
  {
    Runner r(logs.logger(), 4, 64, options);
    r.Configure(commands);
    r.Deliver(Upload());
    r.Close(std::chrono::seconds(30));
  }
  std::vector<LogRecord> all = logs.Named("command_done");
  for (const LogRecord& f : logs.Named("command_failed")) all.push_back(f);
  ASSERT_EQ(all.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const LogRecord& r) { return r.Text("name") == c.name; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->message, c.message);
    EXPECT_EQ(it->level, c.message == "command_done" ? Level::kInfo : Level::kWarn);
    std::vector<std::string> keys = {"name", "event", "duration_ms", "exit"};
    if (!c.error.empty()) keys.push_back("error");
    if (!c.output.empty()) keys.push_back("output");
    EXPECT_EQ(it->Keys(), keys);
    EXPECT_EQ(it->Text("event"), "upload");
    EXPECT_EQ(it->Find("exit")->int64(), c.exit);
    EXPECT_EQ(it->Find("duration_ms")->kind(), Value::Kind::kInt);
    if (!c.error.empty()) {
      EXPECT_EQ(it->Text("error"), c.error);
    }
    if (!c.output.empty()) {
      EXPECT_EQ(it->Text("output"), c.output);
    }
  }
}

TEST(RunnerTest, OwnEventsNeverStartCommands) {
  TempDir dir;
  const std::string ok = dir.Script("ok", "exit 0");
  const auto done = RunAll({Command("loop", ok, {}, {"command_done", "command_failed", "upload"})},
                           {[] {
                              logbuf::Entry e = Upload();
                              e.Event = "command_done";
                              return e;
                            }(),
                            Upload()},
                           "command_done", 1);
  // Close has drained the queue: had "command_done" queued a job, there would be two.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("event"), "upload");
}

TEST(RunnerTest, FullQueueDropsTheSixtyFifthWaitingJob) {
  TempDir dir;
  // Busy until the test creates "go".
  const std::string busy =
      dir.Script("busy", "touch \"" + dir.path() + "/started.$$\"\nwhile [ ! -e \"" + dir.path() +
                             "/go\" ]; do sleep 0.02; done");
  LogCapture logs;
  Runner r(logs.logger(), 4, 64, FastRunnerOptions());
  const std::vector<config::CommandConfig> commands = {Command("busy", busy)};
  r.Configure(commands);
  for (uint64_t id = 1; id <= 4; ++id) r.Deliver(Upload(id));
  ASSERT_TRUE(dir.WaitForFiles("started.", 4));  // four programs run, the queue is empty
  for (uint64_t id = 5; id <= 69; ++id) r.Deliver(Upload(id));

  const auto dropped = logs.WaitFor("command_dropped", 1);
  std::ofstream(dir.path() + "/go").put('\n');
  r.Close(std::chrono::seconds(30));

  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::kWarn);
  EXPECT_EQ(dropped[0].Keys(), (std::vector<std::string>{"count", "reason"}));
  EXPECT_EQ(dropped[0].Find("count")->uint64(), 1u);
  EXPECT_EQ(dropped[0].Text("reason"), "queue is full");
  EXPECT_EQ(logs.Count("command_done"), 68u);
}

TEST(RunnerTest, CloseLetsQuickProgramsFinishAndKillsTheRest) {
  TempDir dir;
  const std::string quick = dir.Script("quick", "echo done");
  const std::string slow =
      dir.Script("slow", "touch \"" + dir.path() + "/started.slow\"\nexec sleep 30");
  LogCapture logs;
  Runner r(logs.logger(), 4, 64, FastRunnerOptions());
  const std::vector<config::CommandConfig> commands = {Command("quick", quick),
                                                       Command("slow", slow)};
  r.Configure(commands);
  r.Deliver(Upload());
  ASSERT_TRUE(dir.WaitForFiles("started.", 1));
  r.Close(500ms);

  const auto done = logs.Named("command_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Text("name"), "quick");
  const auto failed = logs.Named("command_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("name"), "slow");
  EXPECT_EQ(failed[0].Find("exit")->int64(), -1);
  EXPECT_EQ(failed[0].Text("error"), "killed because the program is stopping");
}

}  // namespace
}  // namespace tarnwick::hooks
