// StartThread: a thread the system refuses is an error, not an exception that ends the program.
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace tarnwick {
namespace {

TEST(StartThread, ARefusedThreadIsAnErrorAndItsWorkIsDropped) {
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);  // counts the copies the work holds
  FailThreadStarts(1);
  auto refused = StartThread([&ran, held] { ++ran; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "start thread: Resource temporarily unavailable");
  EXPECT_EQ(refused.error().sys_errno(), EAGAIN);
  EXPECT_EQ(held.use_count(), 1);  // the work was destroyed without running

  // Only as many starts fail as were asked for.
  auto started = StartThread([&ran, held] { ++ran; });
  ASSERT_TRUE(started.has_value()) << started.error().message();
  started->join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tarnwick
