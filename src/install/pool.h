// SPDX-License-Identifier: MIT
// The ordered worker pool of forms 2 and 3: worker threads install the files
// of one run into the target directory while the main thread decides, in
// operand order, which file may be handed out next, and prints each file's
// messages (recorded by the worker) and counts its outcome in that order.
// A file is handed out only when nothing about it depends on an earlier
// file of the run; the first one that might ends the pool, and it and
// every file after it are installed the sequential way.
#pragma once

#include "src/install/install_file.h"
#include "src/install/settings.h"

// The most workers --jobs may ask for.
inline constexpr int max_jobs = 256;

// The workers the program chooses when --jobs is not given: at most this
// many, and no more than the processors it may run on. Into one directory
// the creations wait for the directory's lock: a fourth worker was measured
// to gain 2-3% of the time for a fifth more CPU time.
inline constexpr int default_max_jobs = 3;

// Runs with fewer files than this stay sequential when --jobs is not given:
// below it the threads cost more than they save (measured: 32 files took as
// long with four workers as with none, 64 files 0.89x).
inline constexpr int pool_min_files = 64;

// Why a run of file_count files into the directory open as target_fd
// (-1: a target directory -D has still to make) goes one file after
// another, with jobs (0: the program's choice) and settings;
// SEQUENTIAL_NOT when it may use workers.
sequential_reason why_sequential(int jobs, const install_settings& settings, int target_fd,
                                 int file_count);

// The number of workers for that run: jobs (0: the program's choice, which
// is 1 below pool_min_files) or 1 where why_sequential gives a reason.
int workers_for_run(int jobs, const install_settings& settings, int target_fd, int file_count);

// Installs sources[0..count) into target_dir (open as target_fd) with
// workers threads, printing every file's messages in order and counting it
// into run's tally, as long as each next file may be handed out. Returns how
// many files it installed (every one of them reported); *all_ok is cleared
// when one of them failed. The caller installs the rest the sequential way;
// *why_stopped (when given) then tells why (SEQUENTIAL_NOT: it installed all).
int install_with_workers(const install_settings& settings, install_run* run, int workers,
                         const char* target_dir, int target_fd, char* const* sources, int count,
                         bool* all_ok, sequential_reason* why_stopped = nullptr);
