#include "desktop/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/fs.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace tarnwick::desktop {
namespace {

using ::tarnwick::testutil::TempDir;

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
  };
  const Case cases[] = {
      {{"tarnwick"}, true, 0, "", ""},
      {{"tarnwick", "-config", "a.json"}, true, 0, "a.json", ""},
      {{"tarnwick", "--config", "a.json"}, true, 0, "a.json", ""},
      {{"tarnwick", "-config=b.json"}, true, 0, "b.json", ""},
      {{"tarnwick", "--config=", "x"}, true, 0, "", ""},
      {{"tarnwick", "-config", "a", "extra", "-bogus"}, true, 0, "a", ""},
      {{"tarnwick", "--", "-bogus"}, true, 0, "", ""},
      {{"tarnwick", "-h"}, false, 0, "", "Usage of tarnwick:\n  -config string\n"},
      {{"tarnwick", "--help"}, false, 0, "", "configuration file (default: tarnwick.json"},
      {{"tarnwick", "-bogus"}, false, 2, "", "flag provided but not defined: -bogus\nUsage of"},
      {{"tarnwick", "-config"}, false, 2, "", "flag needs an argument: -config"},
      {{"tarnwick", "---config=x"}, false, 2, "", "bad flag syntax: ---config=x"},
  };
  for (const auto& c : cases) {
    Options options;
    std::ostringstream err;
    const ParseOutcome got = ParseCommandLine(c.args, options, err);
    const std::string where = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(got.proceed, c.proceed) << where;
    EXPECT_EQ(got.exit_code, c.exit_code) << where;
    EXPECT_EQ(options.config, c.config) << where;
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
  RunResult failed = RunProgram({"-config", bad}, home);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("tarnwick: " + bad + ": ")) << failed.err;
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;

  RunResult first = RunProgram({}, home);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(ModeOf(home + "/settings/tarnwick/tarnwick.json"), 0600u);
}

}  // namespace
}  // namespace tarnwick::desktop
