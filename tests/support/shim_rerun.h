// SPDX-License-Identifier: MIT
// Running chosen tests of the running unit-test program again in a child
// process with the fault shim preloaded (build/fakes/libfault_shim.so, or
// another of tests/fakes) and its rules in MARL_FAULTS: for failures that
// only a test double can make happen. The tests run in the child are written
// to skip unless in_shim_child() says they were started this way.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace shim_rerun {

// The environment variable that marks the child.
constexpr char child_marker[] = "MARL_SHIM_CHILD";

// Whether this process is such a child.
inline bool in_shim_child() { return getenv(child_marker) != nullptr; }

// Called by a child test first: programs the child runs (such as the
// scratch directory's clean-up) are left without the shim.
inline void keep_shim_to_this_process() { unsetenv("LD_PRELOAD"); }

// The path of the test double tests/fakes/<fake>.cc, or the empty text when
// it is not built.
inline std::string shim_path(const std::string& fake = "fault_shim") {
  std::string path = std::string(MARL_FAKES_DIR) + "/lib" + fake + ".so";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

// Runs the tests matched by filter (a --gtest_filter value) in a child with
// the shim (or another test double) preloaded and faults as MARL_FAULTS;
// returns the child's exit status (0 when they all passed), or -1 when it
// could not be run.
inline int run(const std::string& filter, const std::string& faults,
               const std::string& fake = "fault_shim") {
  std::string shim = shim_path(fake);
  if (shim.empty()) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("MARL_FAULTS", faults.c_str(), 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    setenv(child_marker, "1", 1);
    std::string filter_option = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "shim-child", filter_option.c_str(), "--gtest_brief=1", nullptr);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace shim_rerun
