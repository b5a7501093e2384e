// SPDX-License-Identifier: MIT
// A scratch directory that a unit test works in: enter() makes it the working
// directory (by its real absolute name), leave() goes back to the old one.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace test_support {

struct scratch_cwd {
  scratch_dir scratch;
  int saved_cwd = -1;
  std::string path;  // the scratch directory's real absolute name, once entered

  explicit scratch_cwd(const char* stem) : scratch(stem) {}

  // Keeps the working directory open and moves into the scratch directory.
  void enter() {
    saved_cwd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(saved_cwd, 0);
    char* real = realpath(scratch.path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    path = real;
    free(real);
    ASSERT_EQ(chdir(path.c_str()), 0);
  }
  // Returns to the working directory enter() kept; nothing when not entered.
  void leave() {
    if (saved_cwd < 0) return;
    ASSERT_EQ(fchdir(saved_cwd), 0);
    close(saved_cwd);
    saved_cwd = -1;
  }
};

}  // namespace test_support
