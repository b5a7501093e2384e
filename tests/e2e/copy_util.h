// Helpers shared by the copy decision path end-to-end tests: running the
// copy driver in a fixture directory (optionally with the fault shim and its
// call trace) and looking at the files it left.
#pragma once

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace copy_e2e {

inline std::string driver() { return std::string(MARL_TEST_BIN_DIR) + "/copy_driver"; }

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> trace;  // the fault shim's call trace, when faults were given
};

// Runs "copy_driver args..." in dir. With faults (a MARL_FAULTS value, may be
// "-" for none but with the trace) the fault shim is preloaded.
inline outcome run(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& faults = "", e2e::run_options options = {}) {
  std::vector<std::string> argv{"copy_driver"};
  argv.insert(argv.end(), args.begin(), args.end());
  options.cwd = dir;
  std::string trace_path = "/tmp/copy_trace." + std::to_string(getpid());
  if (!faults.empty()) {
    unlink(trace_path.c_str());
    options.preload = e2e::fake("fault_shim");
    options.env.push_back("MARL_FAULTS=" + (faults == "-" ? std::string() : faults));
    options.env.push_back("MARL_FAULTS_TRACE=" + trace_path);
  }
  e2e::run_result result = e2e::run(driver(), argv, options);
  outcome out{result.status, result.out, result.err, {}};
  if (!faults.empty()) {
    std::string text = e2e::read_file(trace_path);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.trace.push_back(text.substr(start, end - start));
      start = end + 1;
    }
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

// The names in dir (without . and ..), sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

inline struct stat status_of(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) st.st_ino = 0;
  return st;
}

inline bool exists(const std::string& path) { return status_of(path).st_ino != 0; }

}  // namespace copy_e2e
