// SPDX-License-Identifier: MIT
#include "lib/names.h"

#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

// Checks the name helpers against fixed tables and the descriptor helpers against real
// descriptors, where one test briefly gives up descriptor 0 of the test process itself.
TEST(FinalComponent, Table) {
  struct { const char* name; const char* component; size_t length; } cases[] = {
      {"a/b/c", "c", 1},        {"/usr/bin/", "bin/", 3}, {"///", "", 1},
      {"", "", 1},              {"abc", "abc", 3},        {"//x//", "x//", 1},
      {"dir//file", "file", 4}, {"/", "", 1},
  };
  for (const auto& c : cases) {
    const char* got = final_component(c.name);
    EXPECT_STREQ(got, c.component) << c.name;
    EXPECT_EQ(final_component_length(got), c.length) << c.name;
  }
}

TEST(OpenAboveStdio, MovesLowDescriptors) {
  int saved = dup(0);
  // Frees 0, the lowest number, so that open returns it and the move has to happen.
  close(0);
  int fd = open_above_stdio("/dev/null", O_RDONLY);
  EXPECT_GE(fd, 3);
  EXPECT_EQ(fcntl(0, F_GETFD), -1);  // the low descriptor was closed again
  close(fd);
  dup2(saved, 0);
  close(saved);
}

// A negative descriptor passes straight through move_above_stdio, so errno still holds what open
// set.
TEST(OpenAboveStdio, KeepsErrnoOfFailure) {
  EXPECT_EQ(open_above_stdio("/nonexistent/x", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ProcFdName, DigitsOfAnyDescriptor) {
  struct { int fd; const char* name; } cases[] = {
      {0, "/proc/self/fd/0"},       {7, "/proc/self/fd/7"},
      {10, "/proc/self/fd/10"},     {305, "/proc/self/fd/305"},
      {2147483647, "/proc/self/fd/2147483647"},
  };
  for (const auto& c : cases) {
    char name[proc_fd_name_size];
    // The filler makes a missing terminator visible in the comparison.
    memset(name, '#', sizeof name);
    proc_fd_name(c.fd, name);
    EXPECT_STREQ(name, c.name) << c.fd;
  }
}
