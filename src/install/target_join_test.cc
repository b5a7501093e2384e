// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/install/target.h"

namespace {

// The place of the name in the result is optional: without it the joined
// name is the same.
TEST(JoinDirAndName, WithoutThePlaceOfTheName) {
  struct { const char* dir; const char* name; const char* joined; } cases[] = {
      {"dir", "a", "dir/a"}, {"", "/a", "./a"}, {"/", "a", "/a"}};
  for (const auto& c : cases) {
    char* joined = join_dir_and_name(c.dir, c.name, nullptr);
    EXPECT_STREQ(joined, c.joined) << c.dir << " + " << c.name;
    free(joined);
  }
}

}  // namespace
