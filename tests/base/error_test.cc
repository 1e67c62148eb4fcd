/*
 * Checks that Wrap puts context in front of a message while the kind and errno of the innermost
 * error stay readable, and that wrapping success stays success.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ErrorTest, WrapKeepsKindsAndMessage) {
  Error inner = Error::FromErrno(ENOENT, "open /x");
  Error outer = Wrap("/cfg.json", Wrap("loading", inner));
  EXPECT_EQ(outer.message(), "/cfg.json: loading: open /x: No such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(outer.Is(ErrorKind::kPermission));
  EXPECT_EQ(outer.sys_errno(), ENOENT);
  EXPECT_TRUE(Wrap("context", Error()).ok());
}

}  // namespace
}  // namespace tarnwick
