// SPDX-License-Identifier: MIT
// A scratch directory for unit tests: made fresh under /tmp and removed with
// its contents when the test is done with it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace test_support {

struct scratch_dir {
  std::string path;

  // Makes /tmp/<stem>.XXXXXX (a unique name) with the given mode; aborts
  // when it cannot.
  explicit scratch_dir(const char* stem, mode_t mode = 0700) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    path = pattern;
    if (mode != 0700 && chmod(path.c_str(), mode) != 0) abort();
  }
  // Removes the directory and everything in it, unreadable or unsearchable
  // directories inside included.
  ~scratch_dir() {
    std::string command =
        "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    (void)!system(command.c_str());
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace test_support
