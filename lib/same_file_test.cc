// SPDX-License-Identifier: MIT
#include "lib/same_file.h"

#include <gtest/gtest.h>

namespace {

// Each row differs from the base status in one respect, and the mode row shows that type and
// permissions are ignored. The swapped row fails a comparison that mixes up the two fields.
TEST(SameFile, TheDeviceAndInodeNumbersDecide) {
  struct stat a = {};
  a.st_dev = 8;
  a.st_ino = 12;
  a.st_mode = S_IFREG | 0644;
  struct {
    const char* what;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    bool same;
  } cases[] = {
      {"the same numbers", 8, 12, S_IFREG | 0644, true},
      {"another mode and type", 8, 12, S_IFDIR | 0700, true},
      {"another device", 9, 12, S_IFREG | 0644, false},
      {"another inode", 8, 13, S_IFREG | 0644, false},
      {"the numbers swapped", 12, 8, S_IFREG | 0644, false},
  };
  for (const auto& c : cases) {
    struct stat b = a;
    b.st_dev = c.dev;
    b.st_ino = c.ino;
    b.st_mode = c.mode;
    // Checked in both directions, since the answer must not depend on argument order.
    EXPECT_EQ(same_file(a, b), c.same) << c.what;
    EXPECT_EQ(same_file(b, a), c.same) << c.what;
  }
}

}  // namespace
