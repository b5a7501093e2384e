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
#include "src/install/report.h"
#include "src/install/settings.h"
#include "src/install/staging.h"

// What the run has learnt of the directory that holds the plain names
// reached through one descriptor: whether a user other than install's could
// change the names (or its default access control list) in it, and whether
// it has a default access control list.
struct shared_dir_memo {
  int dirfd = 0;
  bool known = false;
  bool shared = true;
  bool default_acl = true;
};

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

// Looks at dest's directory for run's memo (see shared_dir_memo) now, as
// installing dest as the run's first file would.
void learn_dest_directory(const destination& dest, install_run* run);

// True when the destination already has the contents, type, mode, owner,
// group (and, with --preserve-context, context) that installing would give
// it, so that the copy can be skipped. Every failure means false. On true,
// *kept (when given) holds the destination open, reached without following a
// symbolic link, and *kept_status (when given) its status; on false,
// *differed (when given) holds what was found different (compare_difference).
bool already_identical(const install_settings& settings, const char* source,
                       const destination& dest, unique_fd* kept = nullptr,
                       struct stat* kept_status = nullptr, unsigned* differed = nullptr);

// True when the two open files yield the same bytes; a read error on either
// side counts as a difference.
bool same_contents(int source_fd, int dest_fd);
