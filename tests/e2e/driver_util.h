// SPDX-License-Identifier: MIT
// Helpers shared by the end-to-end tests of the test drivers (copy_driver,
// transfer_driver): running a driver in a fixture directory, optionally with
// the fault shim preloaded and its call trace read back, and looking at the
// files it left.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace driver_e2e {

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> trace;  // lines of the fault shim's call trace, when traced
};

// The path of the test driver called name.
inline std::string driver_path(const std::string& name) {
  return std::string(MARL_TEST_BIN_DIR) + "/" + name;
}

// The lines of text, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs the test driver name with args (after argv[0]) in dir. With a
// trace_path, the fault shim is preloaded with faults as MARL_FAULTS, and the
// call trace it writes to trace_path is read back and removed.
inline outcome run_driver(const std::string& name, const std::string& dir,
                          const std::vector<std::string>& args, e2e::run_options options,
                          const std::string& faults = "", const std::string& trace_path = "") {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  options.cwd = dir;
  if (!trace_path.empty()) {
    unlink(trace_path.c_str());
    options.preload = e2e::fake("fault_shim");
    options.env.push_back("MARL_FAULTS=" + faults);
    options.env.push_back("MARL_FAULTS_TRACE=" + trace_path);
  }
  e2e::run_result result = e2e::run(driver_path(name), argv, options);
  outcome out{result.status, result.out, result.err, {}};
  if (!trace_path.empty()) {
    out.trace = lines_of(e2e::read_file(trace_path));
    unlink(trace_path.c_str());
  }
  return out;
}

// Trace lines of calls named name (with qualifier).
inline std::vector<std::string> calls(const outcome& out, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& line : out.trace)
    if (line.compare(0, name.size() + 1, name + " ") == 0) found.push_back(line);
  return found;
}

// The lstat of path; st_ino is 0 when it does not exist.
inline struct stat status_of(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

// Whether path exists (a dangling symbolic link counts).
inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace driver_e2e
