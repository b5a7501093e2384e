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
#include "src/install/metalog.h"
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
  struct file_tail* tail = nullptr;  // a worker's: what its file leaves to the main thread
};

// What a file installed by a worker leaves to the main thread, which
// finishes the files in operand order: the file's last steps (with --sync
// the directory's, then the metalog line; its --debug line is recorded
// after mark, and goes out only when they do), and what the file made,
// for the created-files set or, on a filling file system, to be taken back.
struct file_tail {
  bool pending = false;        // the file reached its last steps: they are the main thread's
  int mark = 0;                // the messages its reporter recorded before the last steps
  metalog_facts facts;         // what its metalog line records
  created_file made;           // the file it made under its destination's name (unknown: none)
  bool replaced = false;       // it took the place of an old destination (gone without a backup)
  char* backup_rel = nullptr;  // its backup's name relative to the destination's directory
};

// Installs source as dest, as settings ask, with run's engine memory and
// staging area. Reports its diagnostics to run->copy->report; true on
// success (with run->tail, up to the last steps, which run->tail then
// holds). *outcome (when given) tells what was done; with --debug, a file
// installed is told of on standard output (see print_debug_line). Without a
// tail, the file made is remembered in run->copy->created_files.
bool install_one_file(const install_settings& settings, install_run* run, const char* source,
                      const destination& dest, install_outcome* outcome = nullptr);
