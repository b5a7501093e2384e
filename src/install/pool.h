// SPDX-License-Identifier: MIT
// Install's worker pool for forms 2 and 3: worker threads install the files
// of one run into the target directory while the main thread decides, in
// operand order, which file may be handed out next (see hand_out.h), and
// takes each file back in that order: it finishes the file's last steps
// (the directory's sync, once for the files done by then, and the metalog
// lines, several in one write), prints the messages the worker recorded and
// counts the outcome. The first file that may not be handed out ends the
// hand-out, and it and every file after it are installed the sequential
// way. A file that ran out of space or quota does too: the files after it
// that workers made are taken back first, so that the run goes on as one
// file after another would have.
#pragma once

#include "src/install/hand_out.h"
#include "src/install/install_file.h"
#include "src/install/settings.h"

// The files handed out and not yet taken back at most.
inline constexpr int pool_ring_size = 256;

// Installs sources[0..count) into target_dir (open as target_fd) with
// workers threads, printing every file's messages in order, as long as each
// next file may be handed out. Returns how many files it installed (every
// one of them reported, and remembered in run's created-files set when
// files remain); *all_ok is cleared when one of them failed, and *why (when
// given) tells why the rest remain (SEQUENTIAL_NOT: none does), counting
// each file into run's tally. The caller installs the rest the
// sequential way; a file that ended the run sets run->must_end. removed[i]
// (when removed is given) is set for a file taken back whose old
// destination a worker removed: installing it again must tell of that
// removal first (with -v, "removed DEST").
int install_with_workers(const install_settings& settings, install_run* run, int workers,
                         const char* target_dir, int target_fd, char* const* sources, int count,
                         bool* all_ok, sequential_reason* why = nullptr,
                         bool* removed = nullptr);
