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

RunResult RunProgram(const std::vector<std::string>& args, const std::string& home) {
  TempDir io;
  std::string cmd = "HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/settings' " TARNWICK_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >" + io.path() + "/out 2>" + io.path() + "/err </dev/null";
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
  auto first =
      Child::Start({TARNWICK_BINARY, "-headless"}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/settings"});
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

TEST_F(StartupTest, ServesFilesUntilTerminated) {
  const int64_t port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string path = dir_.Path("tarnwick.json");
  ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir_.path(), path, port));

  const std::string listening = R"("msg":"listening","proto":"ftp","address":")" + addr + "\"}\n";
  auto program = Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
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
  EXPECT_EQ(*ReadFile(dir_.Path("err")), "");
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

  auto program = Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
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
  auto program = Child::Start({"sh", "-c", "exec \"$0\" -headless -config \"$1\" >&-", TARNWICK_BINARY, path},
                              {}, dir_.Path("err"));
  ASSERT_NE(program, nullptr);
  for (int i = 0; i < 3000 && CanBind(port); ++i) ::usleep(10000);
  const ProcessResult listed = ListOverFtp(addr);
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "hello.txt\n");
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0) << program->output();
  EXPECT_EQ(*ReadFile(dir_.Path("err")), "");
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
  auto program = Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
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
  EXPECT_TRUE(err.starts_with("tarnwick: writing log line: Broken pipe;")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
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
    auto program = Child::Start({TARNWICK_BINARY, "-headless", "-config", path}, {}, dir_.Path("err"));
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

// Without a display the program runs as with -headless after one line that says so, and without
// accounts one more line says how to add one; nothing else reaches standard error (no toolkit
// warnings).
TEST_F(StartupTest, WithoutADisplayItServesWithoutAWindow) {
  for (const bool accounts : {false, true}) {
    SCOPED_TRACE(accounts ? "with an account" : "without accounts");
    TempDir dir;
    const std::string path = dir.Path("tarnwick.json");
    if (accounts) {
      ASSERT_NO_FATAL_FAILURE(WriteServingConfig(dir.path(), path, FreePort()));
    } else {
      ASSERT_FALSE(config::Example(dir.Path("share")).Save(path));
    }
    const std::string err_path = dir.Path("err");
    auto program = Child::Start({TARNWICK_BINARY, "-config", path},
                                {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + dir.path()}, err_path);
    ASSERT_NE(program, nullptr);
    const size_t want_lines = accounts ? 1 : 2;
    std::string err;
    for (int i = 0; i < 3000; ++i) {
      err = ReadFile(err_path).value_or("");
      if (static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) >= want_lines) break;
      ::usleep(10000);
    }
    if (accounts) {
      ASSERT_TRUE(program->ReadUntil(
          [](const std::string& out) { return out.find(R"("msg":"listening")") != std::string::npos; },
          30s))
          << program->output();
    }
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(30s), 0) << program->output();
    EXPECT_NE(program->output().find(R"("msg":"stopping")"), std::string::npos) << program->output();
    err = ReadFile(err_path).value_or("");
    std::string expected = "tarnwick: no display: running without a window, as with -headless\n";
    if (!accounts) expected += NoAccountsHint(path) + "\n";
    EXPECT_EQ(err, expected);
  }
}

}  // namespace
}  // namespace tarnwick::desktop
