// SPDX-License-Identifier: MIT
// Helpers shared by the copy decision path end-to-end tests: running the
// copy driver in a fixture directory (optionally with the fault shim and its
// call trace), looking at the files it left, and sockets as sources.
#pragma once

#include <dirent.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/driver_util.h"
#include "tests/e2e/harness.h"

namespace copy_e2e {

using driver_e2e::calls;
using driver_e2e::exists;
using driver_e2e::outcome;
using driver_e2e::status_of;

inline std::string driver() { return driver_e2e::driver_path("copy_driver"); }

// Runs "copy_driver args..." in dir. With faults (a MARL_FAULTS value, may be
// "-" for none but with the trace) the fault shim is preloaded.
inline outcome run(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& faults = "", e2e::run_options options = {}) {
  if (faults.empty()) return driver_e2e::run_driver("copy_driver", dir, args, options);
  return driver_e2e::run_driver("copy_driver", dir, args, options, faults == "-" ? "" : faults,
                                "/tmp/copy_trace." + std::to_string(getpid()));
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

// Binds a socket at path; returns its descriptor, or -1.
inline int bind_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

}  // namespace copy_e2e
