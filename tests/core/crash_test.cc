// A configuration change never loses the file: a process killed (SIGKILL) at any moment while it
// applies changes and creates or revokes tokens leaves either the old or the new file, whole and
// loadable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "core/test_util.h"
#include "support/process.h"

namespace tarnwick::core {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfigEnv = "TARNWICK_CRASH_CONFIG";
constexpr int64_t kPortA = 2001;
constexpr int64_t kPortB = 2002;

// The writer: run only as the child of the test below. Changes the configuration without end,
// alternating the server's port through Apply and adding and removing a token.
TEST(CrashChild, WritesUntilKilled) {
  const char* path = std::getenv(kConfigEnv);
  if (path == nullptr) GTEST_SKIP() << "only run by CrashTest";
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto manager = Manager::New(path, *loaded, Logger());
  for (uint64_t i = 0;; ++i) {
    config::Config in = manager->View();
    in.Servers[0].Port = in.Servers[0].Port == kPortA ? kPortB : kPortA;
    ASSERT_FALSE(manager->Apply(in));
    if (const auto tokens = manager->ListTokens(); tokens.empty()) {
      ASSERT_TRUE(manager->CreateToken("crash " + std::to_string(i), "read"));
    } else {
      ASSERT_TRUE(manager->RevokeToken(tokens.front().ID));
    }
    if (i == 0) std::cout << "writing" << std::endl;
  }
}

class CrashTest : public testing::CoreTest {};

TEST_F(CrashTest, KillsDuringChangesLeaveALoadableFile) {
  constexpr int kKills = 30;
  cfg.Servers[0].Port = kPortA;
  cfg.Log = config::LogConfig{.Save = false, .RetentionDays = 0, .MaxMB = 0};
  ASSERT_FALSE(cfg.Validate());
  ASSERT_FALSE(cfg.Save(path));
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  int killed_while_writing = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(round);
    auto child = testutil::Child::Start({self, "--gtest_filter=CrashChild.WritesUntilKilled"},
                                        {std::string(kConfigEnv) + "=" + path});
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->ReadUntil(
        [](const std::string& out) { return out.find("writing\n") != std::string::npos; }, 30s))
        << child->output();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(child->Signal(SIGKILL));
    // -1: ended by the signal, still writing (not by a failed assertion).
    if (child->Wait(30s) == -1) ++killed_while_writing;

    auto after = config::Load(path);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->Servers[0].Port == kPortA || after->Servers[0].Port == kPortB);
    EXPECT_LE(after->Tokens.size(), 1u);
    EXPECT_TRUE(FileText().ends_with("}\n"));
  }
  EXPECT_EQ(killed_while_writing, kKills);
  // A kill between creating and renaming the temporary file leaves it behind; it is never read.
  int leftovers = 0;
  for (const auto& f : std::filesystem::directory_iterator(tmp.path())) {
    leftovers += f.path().filename().string().starts_with(".tarnwick-") ? 1 : 0;
  }
  std::cout << "temporary files left by " << kKills << " kills: " << leftovers << "\n";
}

}  // namespace
}  // namespace tarnwick::core
