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
#include "src/copy/options.h"
#include "src/install/dest_dir.h"
#include "src/install/report.h"
#include "src/install/settings.h"
#include "src/install/staging.h"

// What one run carries from file to file, owned by main: the copy engine's
// record (made from the settings once), its memory, the staging area of
// --atomic, what it learnt of the destination directory, and what the main
// thread counted of its files (count_file).
struct install_run {
  copy_options engine;
  copy_run_state* copy;
  staging_area area;
  shared_dir_memo dir;
  run_tally tally;
};

// Installs source as dest, as settings ask, with run's engine record, memory
// and staging area. Prints its diagnostics; true on success. *outcome (when
// given) tells what was done; with --debug, a file installed is told of on
// standard output (see print_debug_line).
bool install_one_file(const install_settings& settings, install_run* run, const char* source,
                      const destination& dest, install_outcome* outcome = nullptr);
