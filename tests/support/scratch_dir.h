// A scratch directory for unit tests: made fresh under /tmp and removed with
// its contents when the test is done with it.
#pragma once

#include <stdlib.h>

#include <string>

namespace test_support {

struct scratch_dir {
  std::string path;

  // Makes /tmp/<stem>.XXXXXX (a unique name); aborts when it cannot.
  explicit scratch_dir(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + ".XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    path = pattern;
  }
  // Removes the directory and everything in it.
  ~scratch_dir() {
    std::string command = "rm -rf '" + path + "'";
    (void)!system(command.c_str());
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  // The path of name inside the directory.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace test_support
