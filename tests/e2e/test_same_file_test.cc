// SPDX-License-Identifier: MIT
// End-to-end: test's -ef across file systems, where equal inode numbers
// alone do not make the same file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

TEST(TestSameFile, DeviceAndInodeMustBothMatch) {
  struct stat root, proc;
  if (stat("/", &root) != 0 || stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev)
    GTEST_SKIP() << "no /proc file system apart from /";
  e2e::temp_dir dir;
  e2e::write_file(dir / "file", "data");
  struct same_case {
    std::string left, right;
    int status;
  } cases[] = {
      // The root of the proc file system against a file elsewhere.
      {"/proc", dir / "file", 1},
      {dir / "file", "/proc", 1},
      // Up from a mount point is the same directory as "/".
      {"/proc/..", "/", 0},
      {"/proc", "/", 1},
  };
  for (const auto& c : cases) {
    e2e::run_result r = e2e::run(e2e::bin("test"), {"test", c.left, "-ef", c.right});
    EXPECT_EQ(r.status, c.status) << c.left << " -ef " << c.right;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
