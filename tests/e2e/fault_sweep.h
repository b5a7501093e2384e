// SPDX-License-Identifier: MIT
// Fault sweeps for end-to-end tests: one command line is run again and again
// with the fault shim preloaded, failing the first call of one system call,
// then the second, the third, … (one failure per run), until a run in which
// the rule injects nothing; every run is handed to the caller's check of
// invariants. No count of the calls the program makes is written down, so a
// sweep stays valid when the program adds, drops or reorders calls.
// Also a snapshot of a directory tree, to check that a run changed nothing
// outside the place it was given.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace fault_sweep {

// One run of a sweep.
struct point {
  std::string call;         // the call swept
  long index = 0;           // which of its calls failed: 0 the first
  std::string rule;         // the MARL_FAULTS text of the run
  std::vector<std::string> fired;  // what the shim injected, one line each (none: the last run)
  e2e::run_result result;
};

// What to sweep.
struct sweep_plan {
  std::string call;          // e.g. "openat"
  std::string error = "EIO";
  std::string base_faults;   // further rules after the swept one (e.g. no in-kernel copy)
  long limit = 400;          // a sweep still injecting after this many runs fails
};

// Runs the sweep of plan: for k = 0, 1, …, run(env) with env holding MARL_FAULTS
// ("<call>=<error>@k*1", then the base rules) and MARL_FAULTS_FIRED, then
// check(point), until a run in which the swept call was not failed (checked
// too). Returns the number of runs that injected a failure.
long sweep(const sweep_plan& plan, const std::function<e2e::run_result(const std::vector<std::string>& env)>& run,
           const std::function<void(const point&)>& check);

// What a snapshot keeps of one entry.
struct entry_state {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  struct timespec mtime = {}, ctime = {};
  std::string data;  // a file's bytes, a link's text
};

// Every entry under root (root itself as ""), by its name relative to root.
using snapshot = std::map<std::string, entry_state>;
snapshot take_snapshot(const std::string& root);

// The differences between two snapshots, one line each ("" when none).
std::string differences(const snapshot& before, const snapshot& after);

}  // namespace fault_sweep
