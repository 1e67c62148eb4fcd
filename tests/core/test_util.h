// Helpers of the core tests: a configuration file in a temporary folder, a manager built on it
// with an activity buffer in front of a log capture, and fake listeners.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/fs.h"
#include "core/core.h"
#include "logbuf/logbuf.h"
#include "server/fake.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::core::testing {

using testutil::LogCapture;
using testutil::LogRecord;

// A bcrypt hash made quickly, for accounts whose passwords the test never sends.
inline std::string QuickHash(std::string_view password) {
  return *auth::HashPassword(password, auth::kMinCost);
}

inline config::ServerConfig Srv(std::string proto, int64_t port, std::string bind = "127.0.0.1") {
  config::ServerConfig s;
  s.Protocol = std::move(proto);
  s.Bind = std::move(bind);
  s.Port = port;
  return s;
}

inline config::UserConfig User(std::string name, std::string hash) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = std::move(hash);
  u.Permissions = OptList<std::string>({"read", "write", "delete", "list"});
  return u;
}

// Makes writing files larger than a few bytes fail (EFBIG) while it lives, so that saving the
// configuration fails and the old file is left as it was.
class FailingWrites : public testutil::FileSizeLimit {
 public:
  FailingWrites() : FileSizeLimit(16) {}
};

// A saved configuration with one account ("alice") and one FTP server; a manager on it whose
// logger records into an activity buffer and then into a capture.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.Root = tmp.Path("share");
    ASSERT_EQ(::mkdir(cfg.Root.c_str(), 0755), 0);
    cfg.DataDir = tmp.Path("data");
    cfg.Users = OptList<config::UserConfig>({User("alice", QuickHash("alice pw"))});
    cfg.Servers = OptList<config::ServerConfig>({Srv("ftp", 2001)});
    path = tmp.Path("tarnwick.json");
  }

  // Saves `cfg` and builds the manager with the fake listeners (unless `real`), the buffer
  // attached.
  void Make(bool real = false, ManagerOptions options = {}) {
    ASSERT_FALSE(cfg.Validate()) << cfg.Validate().message();
    ASSERT_FALSE(cfg.Save(path));
    buffer = logbuf::NewBuffer(200);
    logger = Logger(buffer->Handler(capture.logger().handler()));
    if (!real) options.Builders = fakes.builders();
    manager = Manager::New(path, cfg, logger, std::move(options));
    manager->KeepLogs(buffer);
  }

  std::string FileText() const { return ReadFile(path).value_or("<unreadable>"); }

  testutil::TempDir tmp{"tarnwick-core"};
  config::Config cfg;
  std::string path;
  server::testing::Fakes fakes;
  LogCapture capture;
  std::shared_ptr<logbuf::Buffer> buffer;
  Logger logger;
  std::unique_ptr<Manager> manager;
};

}  // namespace tarnwick::core::testing
