// SPDX-License-Identifier: MIT
#include "lib/check.h"

#include <gtest/gtest.h>

namespace {

TEST(DefensiveGuards, CheckTheConditionExceptInCoverageBuilds) {
  // Being volatile, both values are read at run time, so the compiler cannot settle the guards'
  // results beforehand; each guard must pass its condition's truth value through unchanged.
  volatile bool yes = true, no = false;
#ifdef MARL_COVERAGE
  // Fixed, and the condition is not evaluated.
  int evaluated = 0;
  EXPECT_FALSE(MARL_NEVER(yes));
  EXPECT_TRUE(MARL_ALWAYS(no));
  EXPECT_FALSE(MARL_NEVER(++evaluated > 0));
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_TRUE(MARL_NEVER(yes));
  EXPECT_FALSE(MARL_NEVER(no));
  EXPECT_TRUE(MARL_ALWAYS(yes));
  EXPECT_FALSE(MARL_ALWAYS(no));
#endif
}

}  // namespace
