// SPDX-License-Identifier: MIT
// Installing one file: leaving an identical destination alone (-C), else the
// one pipeline: the source opened, the copy engine's decision path placed in
// place or staged (--atomic: unnamed, or in the private directory), the
// finishing steps on the descriptor the copy hands back, and for a staged
// file the publish step.
#pragma once

#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/install/dest_dir.h"
#include "src/install/report.h"
#include "src/install/settings.h"
#include "src/install/staging.h"

// What one run carries from file to file, owned by main (or a worker): the
// copy engine's memory and the reporter every message of a file goes to
// (copy->report), the staging area of --atomic, and what it learnt of the
// destination directory, what the main thread counted of its
// files (count_file). must_end is set when a file failed in a way that
// ends the run (the default creation context could not be restored).
struct install_run {
  copy_run_state* copy;
  staging_area area;
  shared_dir_memo dir;
  bool must_end = false;
  run_tally tally;
};

// Installs source as dest, as settings ask, with run's engine memory and
// staging area. Reports its diagnostics to run->copy->report; true on
// success. *outcome (when given) tells what was done; with --debug, a file
// installed is told of on standard output (see print_debug_line).
bool install_one_file(const install_settings& settings, install_run* run, const char* source,
                      const destination& dest, install_outcome* outcome = nullptr);
