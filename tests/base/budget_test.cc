// MemoryBudget: parts are taken while they fit, a lone part always.
#include "base/budget.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(MemoryBudget, PartsAreTakenWhileTheyFitALonePartAlways) {
  MemoryBudget b(100);
  EXPECT_TRUE(b.TryTake(250));  // alone: admitted whatever its size
  EXPECT_EQ(b.room(), 0u);
  EXPECT_FALSE(b.TryTake(1));
  b.Give(250);
  EXPECT_TRUE(b.TryTake(60));
  EXPECT_EQ(b.room(), 40u);
  EXPECT_FALSE(b.TryTake(41));
  EXPECT_TRUE(b.TryTake(40));
  EXPECT_EQ(b.used(), 100u);
  EXPECT_FALSE(b.TryTake(1));
}

}  // namespace
}  // namespace tarnwick
