// SPDX-License-Identifier: MIT
#include "src/install/target.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

TEST(OpenTargetDirectory, DotOnlyNamesNeedNoDescriptor) {
  for (const char* name : {".", "./", "./.", ".//.//", "././."}) {
    errno = 0;
    EXPECT_EQ(open_target_directory(name), AT_FDCWD) << name;
  }
}

TEST(OpenTargetDirectory, OtherNamesAreOpenedAsPathHandles) {
  for (const char* name : {"..", "/", "/.", "./.."}) {
    int fd = open_target_directory(name);
    ASSERT_GE(fd, 0) << name;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_PATH) << name;
    close(fd);
  }
}

TEST(OpenTargetDirectory, FailuresKeepTheError) {
  struct { const char* name; int error; } cases[] = {
      {"", ENOENT}, {"./no-such-dir-here", ENOENT}, {"/etc/passwd", ENOTDIR},
      {".x", ENOENT}, {"/etc/passwd/.", ENOTDIR}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(open_target_directory(c.name), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

TEST(JoinDirAndName, SeparatorRules) {
  struct { const char* dir; const char* name; const char* joined; size_t tail; } cases[] = {
      {"dir", "a", "dir/a", 4},
      {"dir/", "a", "dir/a", 4},
      {"dir///", "a", "dir/a", 4},
      {"a/b", "c", "a/b/c", 4},
      {"/usr/local/bin", "prog", "/usr/local/bin/prog", 15},
      {"/", "a", "/a", 1},
      {"///", "a", "///a", 3},
      {"", "a", "a", 0},
      {"", "/a", "./a", 1},
      {"/", "/a", "/./a", 2},
      {"d", "/a", "d/a", 1},
      {".", "a", "./a", 2},
      {"d", "", "d/", 2},
  };
  for (const auto& c : cases) {
    char* tail = nullptr;
    char* joined = join_dir_and_name(c.dir, c.name, &tail);
    EXPECT_STREQ(joined, c.joined) << c.dir << " + " << c.name;
    EXPECT_EQ(static_cast<size_t>(tail - joined), c.tail) << c.dir << " + " << c.name;
    EXPECT_STREQ(tail, c.name);
    free(joined);
  }
}

}  // namespace
