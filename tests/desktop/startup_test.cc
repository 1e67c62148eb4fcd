#include "desktop/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "auth/auth.h"
#include "base/fs.h"
#include "base/net.h"
#include "config/config.h"
#include "logbuf/logbuf.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::desktop {
namespace {

using namespace std::chrono_literals;
using ::tarnwick::testutil::CanBind;
using ::tarnwick::testutil::Child;
using ::tarnwick::testutil::FreePort;
using ::tarnwick::testutil::ProcessResult;
using ::tarnwick::testutil::TempDir;

constexpr std::string_view kPassword = "pw for the program";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CommandLineTest, Options) {
  struct Case {
    std::vector<std::string> args;
    bool proceed;
    int exit_code;
    std::string config;
    std::string err;  // part of what is printed
    bool headless = false;
  };
  const Case cases[] = {
      {{"tarnwick"}, true, 0, "", ""},
      {{"tarnwick", "-config", "a.json"}, true, 0, "a.json", ""},
      {{"tarnwick", "--config", "a.json"}, true, 0, "a.json", ""},
      {{"tarnwick", "-config=b.json"}, true, 0, "b.json", ""},
      {{"tarnwick", "--config=", "x"}, true, 0, "", ""},
      {{"tarnwick", "-config", "a", "extra", "-bogus"}, true, 0, "a", ""},
      {{"tarnwick", "--", "-bogus"}, true, 0, "", ""},
      {{"tarnwick", "-h"}, false, 0, "", "Usage of tarnwick:\n  -admin-listen ADDRESS:PORT\n"},
      {{"tarnwick", "--help"}, false, 0, "", "configuration file (default: tarnwick.json"},
      {{"tarnwick", "-bogus"}, false, 2, "", "flag provided but not defined: -bogus\nUsage of"},
      {{"tarnwick", "-config"}, false, 2, "", "flag needs an argument: -config"},
      {{"tarnwick", "---config=x"}, false, 2, "", "bad flag syntax: ---config=x"},
      {{"tarnwick", "-headless"}, true, 0, "", "", true},
      {{"tarnwick", "--headless", "-config", "c.json"}, true, 0, "c.json", "", true},
      {{"tarnwick", "-headless=false"}, true, 0, "", "", false},
      {{"tarnwick", "-headless=1"}, true, 0, "", "", true},
      {{"tarnwick", "-headless", "false", "-config", "x"}, true, 0, "", "", true},
      {{"tarnwick", "-headless=yes"}, false, 2, "", "invalid boolean value \"yes\" for -headless"},
      {{"tarnwick", "-h"}, false, 0, "", "  -headless\n    \trun without window"},
      {{"tarnwick", "-h"}, false, 0, "", "  -hidden\n    \tstart with the window hidden"},
  };
  for (const auto& c : cases) {
    Options options;
    std::ostringstream err;
    const ParseOutcome got = ParseCommandLine(c.args, options, err);
    const std::string where = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(got.proceed, c.proceed) << where;
    EXPECT_EQ(got.exit_code, c.exit_code) << where;
    EXPECT_EQ(options.config, c.config) << where;
    EXPECT_EQ(options.headless, c.headless) << where;
    EXPECT_NE(err.str().find(c.err), std::string::npos) << where << ": " << err.str();
    if (c.proceed) {
      EXPECT_EQ(err.str(), "") << where;
    }
  }
}

// Points the settings and home folders into a temporary folder for one test.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_.path() + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/settings").c_str(), 1);
    ASSERT_EQ(::mkdir((dir_.path() + "/home").c_str(), 0755), 0);
  }
  TempDir dir_;
};

TEST_F(StartupTest, FirstRunWritesTheExampleAndTheSecondStartLoadsIt) {
  auto first = OpenConfig("");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string settings = dir_.path() + "/settings/tarnwick";
  EXPECT_EQ(first->path, settings + "/tarnwick.json");
  EXPECT_EQ(ModeOf(settings), 0700u);
  EXPECT_EQ(ModeOf(dir_.path() + "/home/tarnwick"), 0755u);
  EXPECT_EQ(ModeOf(first->path), 0600u);
  EXPECT_EQ(first->config.Root, dir_.path() + "/home/tarnwick");
  EXPECT_EQ(first->config.Dir, settings);
  ASSERT_EQ(first->config.Servers.size(), 3u);
  EXPECT_EQ(*first->config.DataPath(), settings + "/tarnwick-data");

  const std::string text = *ReadFile(first->path);
  EXPECT_NE(text.find("\"users\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"max_connections\": 200"), std::string::npos) << text;
  EXPECT_NE(text.find("\"tls_mode\": \"explicit\""), std::string::npos) << text;

  auto second = OpenConfig("");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*ReadFile(first->path), text);  // loaded, not rewritten
  EXPECT_TRUE(second->config.Users.IsNull());
}

TEST_F(StartupTest, ConfigOptionInAMissingFolderAndRelativePaths) {
  const std::string path = dir_.path() + "/elsewhere/deeper/my.json";
  auto opened = OpenConfig(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(ModeOf(dir_.path() + "/elsewhere/deeper"), 0700u);
  EXPECT_EQ(opened->config.Root, dir_.path() + "/home/tarnwick");

  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir((dir_.path() + "/elsewhere").c_str()), 0);
  auto relative = OpenConfig("deeper/my.json");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(relative.has_value()) << relative.error().message();
  EXPECT_EQ(relative->path, path);
}

TEST_F(StartupTest, ARelativeHomeGivesAnAbsoluteRoot) {
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ::setenv("HOME", "home", 1);
  auto opened = OpenConfig(dir_.path() + "/settings/tarnwick.json");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(opened->config.Root, dir_.path() + "/home/tarnwick");
  EXPECT_NE(ReadFile(opened->path)->find("\"root\": \"" + dir_.path() + "/home/tarnwick\""),
            std::string::npos);
}

TEST_F(StartupTest, BadFilesAreReportedAndLeftUntouched) {
  const std::string path = dir_.path() + "/bad.json";
  const std::string contents[] = {
      R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": 21}], "colour": "red"})",
      R"({"root": "/srv", "servers": [)",
      R"({"root": "/srv", "servers": [{"protocol": "ftp", "port": 0}]})",
  };
  for (const auto& text : contents) {
    ASSERT_TRUE(WriteFileAtomic(path, text, 0644).ok());
    auto opened = OpenConfig(path);
    ASSERT_FALSE(opened.has_value()) << text;
    EXPECT_TRUE(opened.error().message().starts_with(path + ": ")) << opened.error().message();
    EXPECT_EQ(*ReadFile(path), text);
    EXPECT_EQ(ModeOf(path), 0644u);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto no_settings = OpenConfig("");
  ASSERT_FALSE(no_settings.has_value());
  EXPECT_TRUE(no_settings.error().message().starts_with("no settings folder: "))
      << no_settings.error().message();
}

// The program itself: exit statuses and the one-line failure report.
struct RunResult {
  int status;
  std::string out, err;
};

// `input` is what standard input holds (a file); none: /dev/null.
RunResult RunProgram(const std::vector<std::string>& args, const std::string& home,
                     const std::string& input = "") {
  TempDir io;
  // Bounded: a program that should have ended at once but serves on fails the test instead of
  // holding it.
  std::string cmd = "HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                    "/settings' timeout -s KILL 60 " TARNWICK_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string in = "/dev/null";
  if (!input.empty()) {
    in = io.path() + "/in";
    EXPECT_TRUE(WriteFileAtomic(in, input, 0600).ok());
  }
  cmd += " >" + io.path() + "/out 2>" + io.path() + "/err <" + in;
  const int raw = std::system(cmd.c_str());
  return RunResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, *ReadFile(io.path() + "/out"),
                   *ReadFile(io.path() + "/err")};
}

TEST_F(StartupTest, ProgramExitStatuses) {
  const std::string home = dir_.path() + "/home";
  RunResult help = RunProgram({"-h"}, home);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage of"), std::string::npos);
  EXPECT_FALSE(::access((home + "/settings").c_str(), F_OK) == 0);  // -h creates nothing

  EXPECT_EQ(RunProgram({"-nope"}, home).status, 2);

  const std::string bad = dir_.path() + "/bad.json";
  ASSERT_TRUE(WriteFileAtomic(bad, "{\"rooot\": 1}", 0600).ok());
  RunResult failed = RunProgram({"-headless", "-config", bad}, home);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("tarnwick: " + bad + ": ")) << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;

  // A first run has no accounts: nothing listens, and the program runs until told to stop.
  const std::string written = home + "/settings/tarnwick/tarnwick.json";
  auto first = Child::Start({TARNWICK_BINARY, "-headless"},
                            {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/settings"});
  ASSERT_NE(first, nullptr);
  // The file is written after the quit signals are blocked, so from then on SIGINT ends the
  // program through its own shutdown rather than by default.
  for (int i = 0; i < 3000 && ::access(written.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  ASSERT_EQ(ModeOf(written), 0600u);
  ASSERT_TRUE(first->Signal(SIGINT));
  EXPECT_EQ(first->Wait(30s), 0) << first->output();
  EXPECT_NE(first->output().find(R"("msg":"stopping")"), std::string::npos) << first->output();
  EXPECT_EQ(first->output().find(R"("msg":"listening")"), std::string::npos) << first->output();
}

// A configuration with an account and an FTP server on a free loopback port, written to `path`.
void WriteServingConfig(const std::string& dir, const std::string& path, int64_t port) {
  config::Config cfg;
  cfg.Root = dir + "/share";
  ASSERT_EQ(::mkdir(cfg.Root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((cfg.Root + "/alice").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(cfg.Root + "/alice/hello.txt", "hello\n", 0644).ok());
  config::ServerConfig ftp;
  ftp.Protocol = "ftp";
  ftp.Bind = "127.0.0.1";
  ftp.Port = port;
  cfg.Servers = OptList<config::ServerConfig>({ftp});
  config::UserConfig alice;
  alice.Username = "alice";
  alice.PasswordHash = *auth::HashPassword(kPassword, auth::kMinCost);
  alice.Permissions = OptList<std::string>({"read", "list"});
  cfg.Users = OptList<config::UserConfig>({alice});
  ASSERT_FALSE(cfg.Save(path));
}

// The line standard error gives at start for the configuration of WriteServingConfig.
std::string ConnectLineFor(int64_t port) {
  return "tarnwick: connect with ftp://USER@127.0.0.1:" + std::to_string(port) + "/\n";
}

TEST_F(StartupTest, ServesFilesUntilTerminated) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));

  const std::string listening = R"("msg":"listening","proto":"ftp","address":")" + addr + "\"}\n";
  auto program =
      Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->ReadUntil(
      [&](const std::string& out) { return out.find(listening) != std::string::npos; }, 30s))
      << program->output();

  const ProcessResult listed =
      testutil::Run({"curl", "-sS", "--max-time", "30", "-u", "alice:" + std::string(kPassword),
                     "-l", "ftp://" + addr + "/"},
                    60s);
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "hello.txt\n");

  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
  const std::string& out = program->output();
  EXPECT_NE(out.find(R"("msg":"login","proto":"ftp")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("msg":"disconnect","proto":"ftp")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("msg":"stopping")"), std::string::npos) << out;
  EXPECT_EQ(*ReadFile(dir_.Path("err")), ConnectLineFor(port));
  EXPECT_TRUE(CanBind(port));  // nothing is left listening
}

// A server that cannot start is not fatal: the failure is logged and the program serves on (the
// page would show the status) until it is told to stop.
TEST_F(StartupTest, AServerThatCannotStartIsLoggedAndTheProgramRunsOn) {
  auto taken = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string addr = (*taken)->Addr();
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(
      WriteServingConfig(dir_.path(), path, std::stoll(addr.substr(addr.rfind(':') + 1))));

  auto program =
      Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  const std::string failed = R"("msg":"start_failed","error":"ftp server on )" + addr +
                             ": listen tcp " + addr + ": bind: Address already in use\"}\n";
  ASSERT_TRUE(program->ReadUntil(
      [&](const std::string& out) { return out.find(failed) != std::string::npos; }, 30s))
      << program->output();
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
  EXPECT_NE(program->output().find(R"("msg":"stopping")"), std::string::npos);
  EXPECT_EQ(*ReadFile(dir_.Path("err")), "");
}

// The entry ids of all saved segments, oldest segment first.
std::vector<uint64_t> SavedIDs(const std::string& folder, std::string& events) {
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(folder)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  std::vector<uint64_t> ids;
  for (const auto& f : files) {
    std::istringstream lines(*ReadFile(f));
    for (std::string line; std::getline(lines, line);) {
      auto e = logbuf::ParseEntry(line);
      if (!e) continue;
      ids.push_back(e->ID);
      events += e->Event + " ";
    }
  }
  return ids;
}

// Waits (bounded) until `count` saved entries are named `event`. The server logs a client's
// "disconnect" on its own thread once the client has gone, so a stop sent right after a client
// ended could overtake it.
void WaitForSaved(const std::string& folder, const std::string& event, int count) {
  for (int i = 0; i < 3000; ++i) {
    std::string events;
    SavedIDs(folder, events);
    std::istringstream names(events);
    int n = 0;
    for (std::string name; names >> name;) n += name == event ? 1 : 0;
    if (n >= count) return;
    ::usleep(10000);
  }
}

// Lists the shared folder over FTP as alice.
ProcessResult ListOverFtp(const std::string& addr) {
  return testutil::Run({"curl", "-sS", "--max-time", "30", "-u", "alice:" + std::string(kPassword),
                        "-l", "ftp://" + addr + "/"},
                       60s);
}

// Closed standard streams are not handed to the program's own sockets and files: started with
// standard output closed, it serves, saves its activity and stops normally.
TEST_F(StartupTest, ServesWithStandardOutputClosed) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));
  auto program =
      Child::Start({"sh", "-c", "exec \"$0\" -headless -config \"$1\" >&-", TARNWICK_BINARY, path},
                   {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  for (int i = 0; i < 3000 && CanBind(port); ++i) ::usleep(10000);
  const ProcessResult listed = ListOverFtp(addr);
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "hello.txt\n");
  WaitForSaved(dir_.Path("tarnwick-data/logs"), "disconnect", 1);
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
  EXPECT_EQ(*ReadFile(dir_.Path("err")), ConnectLineFor(port));
  std::string events;
  SavedIDs(dir_.Path("tarnwick-data/logs"), events);
  EXPECT_EQ(events, "listening connect login disconnect stopping stopped ");
}

// A reader of standard output that goes away (as with "| head -1") is reported once on standard
// error; the program serves on and stops normally.
TEST_F(StartupTest, ServesOnWhenTheOutputReaderGoesAway) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));
  auto program =
      Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->ReadUntil(
      [](const std::string& out) { return out.find(R"("msg":"listening")") != std::string::npos; },
      30s))
      << program->output();
  program->CloseOutput();
  for (int i = 0; i < 2; ++i) {
    const ProcessResult listed = ListOverFtp(addr);
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, "hello.txt\n");
  }
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
  const std::string err = *ReadFile(dir_.Path("err"));
  const std::string connect = ConnectLineFor(port);
  ASSERT_TRUE(err.starts_with(connect)) << err;
  EXPECT_TRUE(err.substr(connect.size()).starts_with("tarnwick: writing log line: Broken pipe;"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// An output that nobody reads holds up nothing: every record is handed over at once, the lines
// that fit are printed whole and in order once the reader comes back, the dropped ones are
// counted once on standard error, and the end of the console does not wait for the reader.
TEST(ConsoleTest, AnUnreadOutputNeverBlocksAndDropsAreCounted) {
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  ASSERT_GE(::fcntl(out_r.get(), F_SETPIPE_SZ, 4096), 4096);
  // The program's standard output is a blocking descriptor.
  ASSERT_EQ(::fcntl(out_w.get(), F_SETFL, 0), 0);
  auto drain = [](int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  };

  constexpr int kRecords = 400;
  std::string printed;
  {
    Logger log(NewConsoleHandler(out_w.get(), err_w.get(), Level::kInfo,
                                 ConsoleOptions{8192, std::chrono::milliseconds(200)}));
    std::atomic<bool> done{false};
    std::jthread producer([&] {
      for (int i = 0; i < kRecords; ++i) log.Info("event", {{"n", static_cast<int64_t>(i)}});
      done = true;
    });
    for (int i = 0; i < 3000 && !done; ++i) ::usleep(10000);
    // Reading unblocks a producer stuck in a write, so that a failure ends instead of hanging.
    if (!done) {
      while (!done) {
        drain(out_r.get());
        ::usleep(1000);
      }
      FAIL() << "logging waited for the reader of standard output";
    }
    // The reader comes back: what was queued comes out, and standard error says how many lines
    // were dropped (once for each time printing resumed).
    const std::regex said(
        "tarnwick: ([0-9]+) activity lines were not printed while standard "
        "output was not being read\n");
    std::string err_text;
    int lines = 0;
    int dropped = 0;
    for (int i = 0; i < 3000 && lines + dropped < kRecords; ++i) {
      printed += drain(out_r.get());
      err_text += drain(err_r.get());
      lines = static_cast<int>(std::count(printed.begin(), printed.end(), '\n'));
      dropped = 0;
      for (std::sregex_iterator m(err_text.begin(), err_text.end(), said), end; m != end; ++m) {
        dropped += std::stoi((*m)[1]);
      }
      ::usleep(10000);
    }
    EXPECT_GT(lines, 0);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(lines + dropped, kRecords) << err_text;
    EXPECT_EQ(std::regex_replace(err_text, said, ""), "") << err_text;
    // Whole lines, in order.
    std::istringstream in(printed);
    int last = -1;
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(line.starts_with(R"({"time":")") && line.ends_with("}")) << line;
      const size_t at = line.find(R"("n":)");
      ASSERT_NE(at, std::string::npos) << line;
      const int n = std::stoi(line.substr(at + 4));
      EXPECT_GT(n, last);
      last = n;
    }
    // Full again, and the logger goes: its end waits only the grace time.
    for (int i = 0; i < 200; ++i) log.Info("event", {{"n", static_cast<int64_t>(i)}});
  }
}

// An event command starts with its standard streams only: neither a descriptor the program
// inherited from its parent (7 here, open without close-on-exec) nor any of the program's own
// (listeners, the saved log, pipes) reaches it.
TEST_F(StartupTest, EventCommandsInheritNoDescriptors) {
  const int64_t port = FreePort();
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  config::CommandConfig fds;
  fds.Name = "fds";
  fds.Events = OptList<std::string>({"listening"});
  fds.Path = "/bin/sh";
  fds.Args = {"-c", "ls /proc/$$/fd; :"};  // the shell's own descriptors, while ls runs
  cfg->Commands = OptList<config::CommandConfig>({fds});
  ASSERT_FALSE(cfg->Save(path));

  auto program = Child::Start(
      {"sh", "-c", "exec 7<\"$1\"; exec \"$0\" -headless -config \"$1\"", TARNWICK_BINARY, path},
      {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  const std::string done = R"("msg":"command_done","name":"fds")";
  ASSERT_TRUE(program->ReadUntil(
      [&](const std::string& out) { return out.find(done) != std::string::npos; }, 30s))
      << program->output();
  const std::string& out = program->output();
  const size_t at = out.find(done);
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(R"("output":"0\n1\n2")"), std::string::npos) << line;
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
}

// Two runs: the second loads the first one's saved entries back and numbers on from them, and
// both runs' entries, up to the last "stopping", are in the saved log.
TEST_F(StartupTest, TheSavedLogOutlivesARestart) {
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, FreePort()));
  for (int run = 0; run < 2; ++run) {
    auto program =
        Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(program->ReadUntil(
        [](const std::string& out) {
          return out.find(R"("msg":"listening")") != std::string::npos;
        },
        30s))
        << program->output();
    ASSERT_TRUE(program->Signal(SIGINT));
    EXPECT_EQ(program->Wait(30s), 0) << program->output();
  }
  std::string events;
  const std::vector<uint64_t> ids = SavedIDs(dir_.Path("tarnwick-data/logs"), events);
  EXPECT_EQ(events, "listening stopping stopped listening stopping stopped ");
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
}

// Standard output on a pipe that nobody reads: logins and listings go on, and every entry still
// reaches the saved log.
TEST_F(StartupTest, ServesWithAnUnreadStandardOutput) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));
  auto program =
      Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"), 4096);
  ASSERT_NE(program, nullptr);
  for (int i = 0; i < 3000 && CanBind(port); ++i) ::usleep(10000);
  // Each listing logs a connect, a login and a disconnect: far more than the pipe holds.
  constexpr int kListings = 40;
  for (int i = 0; i < kListings; ++i) {
    const ProcessResult listed = ListOverFtp(addr);
    ASSERT_EQ(listed.status, 0) << "listing " << i << ": " << listed.output;
  }
  WaitForSaved(dir_.Path("tarnwick-data/logs"), "disconnect", kListings);
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
  std::string events;
  SavedIDs(dir_.Path("tarnwick-data/logs"), events);
  std::istringstream names(events);
  int logins = 0;
  for (std::string name; names >> name;) logins += name == "login" ? 1 : 0;
  EXPECT_EQ(logins, kListings) << events;
  EXPECT_TRUE(events.ends_with("stopping stopped ")) << events;
}

// Without a display the program runs as with -headless after one line that says so, and one more
// line says where clients connect, or without accounts how to add one; nothing else reaches
// standard error (no toolkit warnings).
TEST_F(StartupTest, WithoutADisplayItServesWithoutAWindow) {
  for (const bool accounts : {false, true}) {
    SCOPED_TRACE(accounts ? "with an account" : "without accounts");
    TempDir dir;
    const std::string path = dir.Path("tarnwick.json");
    const int64_t port = FreePort();
    if (accounts) {
      ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir.path(), path, port));
    } else {
      ASSERT_FALSE(config::Example(dir.Path("share")).Save(path));
    }
    const std::string err_path = dir.Path("err");
    std::string expected = "tarnwick: no display: running without a window, as with -headless\n";
    expected +=
        accounts ? ConnectLineFor(port) : NoAccountsHint(TARNWICK_BINARY, path, path, "") + "\n";
    auto program = Child::Start({TARNWICK_BINARY, "-config", path},
                                {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.path()}, err_path);
    ASSERT_NE(program, nullptr);
    std::string err;
    for (int i = 0; i < 3000 && err.size() < expected.size(); ++i) {
      err = ReadFile(err_path).value_or("");
      ::usleep(10000);
    }
    if (accounts) {
      ASSERT_TRUE(program->ReadUntil(
          [](const std::string& out) {
            return out.find(R"("msg":"listening")") != std::string::npos;
          },
          30s))
          << program->output();
    }
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(30s), 0) << program->output();
    EXPECT_NE(program->output().find(R"("msg":"stopping")"), std::string::npos)
        << program->output();
    err = ReadFile(err_path).value_or("");
    EXPECT_EQ(err, expected);
  }
}

// The hint names the program as it was started and repeats -config, quoted for the shell where
// needed; with the page served it gives the page's address instead.
TEST(NoAccountsHintTest, StepsWithTheRealPathAndTheConfigOption) {
  const std::string steps =
      NoAccountsHint("./build/desktop/tarnwick", "my dir/t.json", "/home/me/my dir/t.json", "");
  EXPECT_NE(
      steps.find("run: ./build/desktop/tarnwick -set-admin-password -config 'my dir/t.json'\n"),
      std::string::npos)
      << steps;
  EXPECT_NE(
      steps.find("start it again: ./build/desktop/tarnwick -headless -config 'my dir/t.json'\n"),
      std::string::npos)
      << steps;
  EXPECT_NE(steps.find("open http://127.0.0.1:8080/"), std::string::npos) << steps;
  EXPECT_NE(
      NoAccountsHint("tarnwick", "", "/c.json", "").find("run: tarnwick -set-admin-password\n"),
      std::string::npos);
  EXPECT_EQ(NoAccountsHint("tarnwick", "", "/c.json", "https://127.0.0.1:9/"),
            "tarnwick: no accounts yet, so no server runs: add one on the administration page at "
            "https://127.0.0.1:9/ (or in /c.json)");
}

// Waits for `text` in the program's standard output.
bool WaitForOutput(Child& program, std::string_view text) {
  return program.ReadUntil(
      [&](const std::string& out) { return out.find(text) != std::string::npos; }, 30s);
}

// A file's bytes, or "(none)".
std::string Snapshot(const std::string& path) { return ReadFile(path).value_or("(none)"); }

// One copy per configuration: a second headless copy, and -set-admin-password, touch nothing of
// the running copy's files, name its pid and end with status 1; the first copy serves on.
TEST_F(StartupTest, ASecondCopyOnTheSameConfigurationChangesNothing) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));
  auto first = Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitForOutput(*first, R"("msg":"listening")")) << first->output();

  const std::string logs = dir_.Path("tarnwick-data/logs");
  auto log_files = [&] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      all += e.path().filename().string() + "=" + Snapshot(e.path().string()) + "\n";
    }
    return all;
  };
  const std::string config_before = Snapshot(path);
  const std::string logs_before = log_files();
  const std::string running = "tarnwick: another copy of tarnwick (pid " +
                              std::to_string(first->pid()) + ") is running with " + path;
  const std::string home = dir_.path() + "/home";

  RunResult second = RunProgram({"-headless", "-config", path}, home);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, running + "\n");
  EXPECT_EQ(second.out, "");

  RunResult password = RunProgram({"-set-admin-password", "-config", path}, home, "new secret\n");
  EXPECT_EQ(password.status, 1);
  EXPECT_EQ(password.err, running + "; stop it first, then set the password\n");

  EXPECT_EQ(Snapshot(path), config_before);
  EXPECT_EQ(log_files(), logs_before);
  const ProcessResult listed = ListOverFtp(addr);
  EXPECT_EQ(listed.status, 0) << listed.output;
  ASSERT_TRUE(first->Signal(SIGTERM));
  EXPECT_EQ(first->Wait(30s), 0) << first->output();
  EXPECT_EQ(*ReadFile(dir_.Path("err")), ConnectLineFor(port));
}

// -set-admin-password writes the "admin" section with the default address when there is none and
// keeps an existing one; the headless program then serves the page there and says where.
TEST_F(StartupTest, TheAdminSectionServesThePageWithoutADisplay) {
  const std::string home = dir_.path() + "/home";
  const std::string fresh = dir_.Path("fresh/tarnwick.json");
  RunResult set = RunProgram({"-set-admin-password", "-config", fresh}, home, "first secret\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "tarnwick: administrator password stored in " + fresh +
                         "\ntarnwick: open http://127.0.0.1:8080/ after starting with -headless\n");
  auto written = config::Load(fresh);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_TRUE(written->Admin.has_value());
  EXPECT_EQ(written->Admin->Addr(), "127.0.0.1:8080");

  // An existing section keeps its address.
  const int64_t port = FreePort();
  const std::string path = dir_.Path("tarnwick.json");
  const int64_t ftp_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, ftp_port));
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.has_value());
  cfg->Admin = config::AdminConfig{"127.0.0.1", port, *auth::HashPassword("old", auth::kMinCost)};
  ASSERT_FALSE(cfg->Save(path));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  set = RunProgram({"-set-admin-password", "-config", path}, home, "second secret\n");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.err.find("open " + url + " after starting with -headless"), std::string::npos)
      << set.err;

  auto program =
      Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(WaitForOutput(*program, R"("msg":"admin_listening")")) << program->output();
  const ProcessResult login =
      testutil::Run({"curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                     "-H", "Content-Type: application/json", "-d",
                     R"({"password":"second secret"})", url + "api/login"},
                    60s);
  EXPECT_EQ(login.output, "200") << login.output;
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
  EXPECT_EQ(*ReadFile(dir_.Path("err")),
            "tarnwick: administration page at " + url + "\n" + ConnectLineFor(ftp_port));
}

// The status-bar menu's first line: running counts every server's sessions; an error while
// stopped is a failed start.
TEST(StateOfTest, RunningStoppedOrFailed) {
  using Phase = ServerState::Phase;
  core::Status running;
  running.Running = true;
  running.Servers = {{"ftp", "a", true, false, 2}, {"sftp", "b", true, false, 1}};
  core::Status failed;
  failed.Error = "ftp server on 0.0.0.0:21: bind: permission denied";
  const std::pair<core::Status, ServerState> cases[] = {
      {running, {Phase::kRunning, 3}},
      {failed, {Phase::kFailed, 0}},
      {core::Status{}, {Phase::kStopped, 0}},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(StateOf(status), want);
}

TEST(CommandLineTest, Hidden) {
  for (const auto& [args, hidden] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"tarnwick"}, false},
           {{"tarnwick", "-hidden"}, true},
           {{"tarnwick", "--hidden=false"}, false}}) {
    Options options;
    std::ostringstream err;
    EXPECT_TRUE(ParseCommandLine(args, options, err).proceed);
    EXPECT_EQ(options.hidden, hidden) << args.back();
    EXPECT_FALSE(options.headless);
  }
}

// The autostart entry goes where the desktop looks ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), starts the program hidden with its configuration, and is removed again.
TEST_F(StartupTest, AutostartEntryIsWrittenAndRemoved) {
  const std::string settings = dir_.path() + "/settings";
  for (const bool xdg : {true, false}) {
    SCOPED_TRACE(xdg ? "XDG_CONFIG_HOME" : "HOME");
    if (!xdg) ::unsetenv("XDG_CONFIG_HOME");
    const std::string entry =
        (xdg ? settings : dir_.path() + "/home/.config") + "/autostart/tarnwick.desktop";
    EXPECT_EQ(AutostartPath().value_or(""), entry);
    EXPECT_EQ(AutostartEnabled().value_or(true), false);
    ASSERT_FALSE(SetAutostart(true, "/opt/q/bin/tarnwick", "/home/me/my q.json"));
    EXPECT_EQ(AutostartEnabled().value_or(false), true);
    EXPECT_EQ(ReadFile(entry).value_or(""),
              AutostartEntry("/opt/q/bin/tarnwick", "/home/me/my q.json"));
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_FALSE(SetAutostart(false, "/opt/q/bin/tarnwick", ""));
    EXPECT_EQ(AutostartEnabled().value_or(true), false);
    EXPECT_FALSE(SetAutostart(false, "/opt/q/bin/tarnwick", "")) << "removing twice is no error";
  }
}

TEST(AutostartEntryTest, ExecQuotesEachArgument) {
  EXPECT_EQ(AutostartEntry("/usr/bin/tarnwick", ""),
            "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=FTP, FTPS and SFTP file "
            "server\nExec=\"/usr/bin/tarnwick\" -hidden\nIcon=tarnwick\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  const std::string e = AutostartEntry("/a b/tarnwick", "/c/100% \"$x\" `y` \\z.json");
  // Inside the quotes: \" \$ \` \\ for the four reserved characters, every backslash doubled
  // once more for the string, and %% for a percent sign.
  EXPECT_NE(e.find("\nExec=\"/a b/tarnwick\" -hidden -config "
                   "\"/c/100%% \\\\\"\\\\$x\\\\\" \\\\`y\\\\` \\\\\\\\z.json\"\n"),
            std::string::npos)
      << e;
}

}  // namespace
}  // namespace tarnwick::desktop
