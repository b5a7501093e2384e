// SPDX-License-Identifier: MIT
// Shared pieces of install's end-to-end tests: running the built program in
// a scratch directory with argv[0] "install", and small status helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace install_e2e {

// The try-help line for argv[0] "install".
inline const std::string try_help = "Try 'install --help' for more information.\n";

// Runs the built install in dir with argv[0] "install" and args.
inline e2e::run_result run_in(const std::string& dir, const std::vector<std::string>& args,
                              e2e::run_options options = {}) {
  std::vector<std::string> argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (options.cwd.empty()) options.cwd = dir;
  return e2e::run(e2e::bin("install"), argv, options);
}

// lstat of path; st_mode 0 when it does not exist.
inline struct stat status_of(const std::string& path) {
  struct stat st = {};
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}
// The twelve mode bits of path, or -1 when missing.
inline int mode_of(const std::string& path) {
  struct stat st = status_of(path);
  return st.st_mode == 0 ? -1 : static_cast<int>(st.st_mode & 07777);
}
inline bool exists(const std::string& path) { return status_of(path).st_mode != 0; }
inline bool is_dir(const std::string& path) { return S_ISDIR(status_of(path).st_mode); }

// A scratch directory, owned by nobody when asked (so that the unprivileged
// user can work in it).
struct scratch : e2e::temp_dir {
  explicit scratch(bool for_nobody = false) {
    if (for_nobody && e2e::is_root()) {
      EXPECT_EQ(chown(path.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
  }
  e2e::run_result install(const std::vector<std::string>& args, e2e::run_options options = {}) {
    return run_in(path, args, std::move(options));
  }
};

// Run options acting as nobody/nogroup.
inline e2e::run_options as_nobody(e2e::run_options options = {}) {
  options.uid = e2e::nobody_uid();
  options.gid = e2e::nobody_gid();
  return options;
}

}  // namespace install_e2e
