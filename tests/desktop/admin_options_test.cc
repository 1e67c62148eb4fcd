// The command-line options of the administration listener, and storing the administrator
// password.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "auth/auth.h"
#include "config/config.h"
#include "desktop/startup.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::desktop {
namespace {

// Follows a listen address and an administrator password from the argument list to a running
// program. ParseCommandLine fills an Options, ReadAdminPassword takes the password from a stream,
// and SetAdminPassword puts its bcrypt hash into the configuration file, which config::Load reads
// back from disk. The last test starts the real binary twice on one such file, before and after
// the hash is stored, so its two halves depend on their order.
TEST(AdminOptionsTest, Parsing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // -1: proceeds
    std::string listen;
    bool set_password;
    std::string err;
  };
  // A bare boolean option does not take the next argument as its value: with
  // "-set-admin-password", "x" the switch is on, while "=false" turns it off and "=2" ends with
  // status 2 and leaves it off.
  const Case cases[] = {
      {{"t", "-admin-listen", "127.0.0.1:8443"}, -1, "127.0.0.1:8443", false, ""},
      {{"t", "--admin-listen=[::1]:80", "-config", "c"}, -1, "[::1]:80", false, ""},
      {{"t", "-set-admin-password"}, -1, "", true, ""},
      {{"t", "-set-admin-password=false"}, -1, "", false, ""},
      {{"t", "-set-admin-password", "x"}, -1, "", true, ""},
      {{"t", "-set-admin-password=2"}, 2, "", false, "invalid boolean value \"2\""},
      {{"t", "-admin-listen"}, 2, "", false, "flag needs an argument: -admin-listen"},
      {{"t", "-h"}, 0, "", false, "  -admin-listen ADDRESS:PORT\n    \t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Options o;
    std::ostringstream err;
    ParseOutcome out = ParseCommandLine(c.args, o, err);
    EXPECT_EQ(out.proceed, c.exit_code < 0);
    if (c.exit_code >= 0) {
      EXPECT_EQ(out.exit_code, c.exit_code);
    }
    EXPECT_EQ(o.admin_listen, c.listen);
    EXPECT_EQ(o.set_admin_password, c.set_password);
    // find("") returns 0, so a row with an empty text matches whatever was printed.
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
  }
  // Both options and their help are in the usage; "config" keeps its text.
  Options o;
  std::ostringstream err;
  ParseCommandLine({"t", "-help"}, o, err);
  EXPECT_NE(err.str().find("  -set-admin-password\n    \t"), std::string::npos);
  EXPECT_NE(err.str().find("  -config string\n    \tconfiguration file (default: tarnwick.json "
                           "in your settings folder)\n"),
            std::string::npos);
}

TEST(AdminOptionsTest, ReadsOneLineWhenNotATerminal) {
  // The line ends in CR LF and both bytes must go, or the carriage return would become part of the
  // password; the space inside stays.
  std::istringstream in("secret words\r\nsecond line\n");
  std::ostringstream err;
  // -1 is no open descriptor, so it cannot be a terminal and the password comes from `in`.
  auto pw = ReadAdminPassword(-1, in, err);
  ASSERT_TRUE(pw.has_value());
  EXPECT_EQ(*pw, "secret words");
  EXPECT_EQ(err.str(), "");  // no prompt without a terminal
}

TEST(AdminOptionsTest, StoresTheHash) {
  testutil::TempDir dir;
  const std::string path = dir.Path("c.json");
  config::Config cfg = config::Example(dir.path());
  // The returned error is true on failure, so ASSERT_FALSE demands success here and in the calls
  // below.
  ASSERT_FALSE(cfg.Save(path));
  // One byte over the limit; the 72-byte password further down is the longest accepted one.
  const std::string too_long(73, 'x');
  struct {
    std::string_view password;
    std::string error;
  } refused[] = {
      {"", "the administrator password is empty"},
      {too_long, "the administrator password is longer than 72 bytes, the most bcrypt uses"}};
  for (const auto& r : refused) {
    Error e = SetAdminPassword(path, cfg, r.password);
    EXPECT_EQ(e.message(), r.error);
  }
  // Read back from disk: a refused password must not have left an "admin" section in the file.
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->Admin.has_value());

  ASSERT_FALSE(SetAdminPassword(path, cfg, std::string(72, 'y')));
  loaded = config::Load(path);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->Admin.has_value());
  EXPECT_EQ(loaded->Admin->Addr(), "127.0.0.1:8080");
  EXPECT_EQ(*auth::HashCost(loaded->Admin->PasswordHash), 10);
  EXPECT_TRUE(auth::CompareHash(loaded->Admin->PasswordHash, std::string(72, 'y')));
  // A second change keeps the listener's address and replaces the hash.
  loaded->Admin->Port = 9000;
  // Port 9000 is so far set only in memory, the file still has 8080. Finding 9000 after the reload
  // shows that the configuration passed in is what gets saved.
  ASSERT_FALSE(SetAdminPassword(path, *loaded, "other"));
  auto again = config::Load(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Admin->Port, 9000);
  EXPECT_TRUE(auth::CompareHash(again->Admin->PasswordHash, "other"));
}

// The program with -admin-listen: refused without a password hash, else served on loopback.
TEST(AdminOptionsTest, ProgramServesTheHandler) {
  using namespace std::chrono_literals;
  testutil::TempDir dir;
  const std::string path = dir.Path("c.json");
  config::Config cfg = config::Example(dir.path());
  ASSERT_FALSE(cfg.Save(path));
  const std::string addr = "127.0.0.1:" + std::to_string(testutil::FreePort());
  // Both folders lie inside the temporary one, which keeps the program away from the settings of
  // whoever runs the test.
  const std::vector<std::string> env = {"HOME=" + dir.path(),
                                        "XDG_CONFIG_HOME=" + dir.path() + "/settings"};
  auto refused = testutil::Child::Start({TARNWICK_BINARY, "-headless", "-config", path, "-admin-listen", addr},
                                        env, dir.Path("err"));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Wait(30s), 1);
  std::string err;
  {
    std::ifstream in(dir.Path("err"));
    // With NUL as the delimiter getline reads the whole file, line ends included, so the
    // comparison also covers the final newline.
    std::getline(in, err, '\0');
  }
  EXPECT_EQ(err,
            "tarnwick: -admin-listen needs admin.password_hash in the configuration; set it "
            "with -set-admin-password\n");

  ASSERT_FALSE(SetAdminPassword(path, cfg, "pw"));
  auto served = testutil::Child::Start({TARNWICK_BINARY, "-headless", "-config", path, "-admin-listen", addr},
                                       env, dir.Path("err"));
  ASSERT_NE(served, nullptr);
  // Wait for the log record before connecting; a request sent earlier could find nobody listening.
  ASSERT_TRUE(served->ReadUntil(
      [](const std::string& out) { return out.find("admin_listening") != std::string::npos; },
      30000ms));
  EXPECT_NE(served->output().find(R"("address":")" + addr + "\""), std::string::npos);
  auto app = testutil::Run({"curl", "-sS", "http://" + addr + "/api/app"}, 30s);
  EXPECT_EQ(app.output, "{\"desktop\":false}\n");
  // Status 0 shows that SIGINT leads to an orderly exit rather than killing the process.
  ASSERT_TRUE(served->Signal(SIGINT));
  EXPECT_EQ(served->Wait(30s), 0);
}

}  // namespace
}  // namespace tarnwick::desktop
