// SPDX-License-Identifier: MIT
// Install's hand-out policy for the worker pool, without threads: whether a
// run gets workers and how many, and, file by file in operand order,
// whether the next file may be handed out to a worker while the files
// before it may still be in progress. A file may go when nothing about it
// depends on an earlier file of the run: its destination is no other
// file's destination (nor, with backups, a backup name another file may
// take), its source cannot be changed by the run, and its outcome does not
// depend on the order. The answers are reasons, so that the run can say
// why it went one file after another.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "src/install/report.h"

struct hash_set;

// The most workers --jobs may ask for.
inline constexpr int max_jobs = 256;

// The workers the program chooses when --jobs is not given: at most this
// many, and no more than the processors it may run on. Into one directory
// the creations wait for the directory's lock: a fourth worker was measured
// to gain 2-3% of the time for a fifth more CPU time.
inline constexpr int default_max_jobs = 3;

// With -s most of a file's time is its strip program's, which waits for no
// lock of the directory: the program chooses up to this many workers.
inline constexpr int default_max_program_jobs = 8;

// Runs with fewer files than this stay sequential when --jobs is not given:
// below it the threads cost more than they save (measured with three
// workers against one: on ext4 16 files 1.26x, 24 files 0.93x, 32 files
// 0.98x, 64 files 0.95x; on a tmpfs, where a file costs least, 24 files
// 1.13x, 64 files 1.04x).
inline constexpr int pool_min_files = 24;

// The verdict on one file: handed out, or why it is held (it and every
// file after it go the sequential way).
enum hand_out_verdict : unsigned char {
  HAND_OUT = 0,
  HELD_NAME_TWICE,        // a destination an earlier file of the run named
  HELD_BACKUP_NAME,       // a destination that may be an earlier file's backup
  HELD_SOURCE_DIRECTORY,  // a source whose directories the run may change
  HELD_SOURCE_KIND,       // a source that is a link, special, or has other names
  HELD_NO_MEMORY,         // no memory to remember the destination
};

// Why the files held by verdict go one after another, for the --debug
// summary.
sequential_reason reason_for(hand_out_verdict verdict);

// The workers for a run of file_count files (jobs 0: the program's choice,
// made from processors, the processors it may run on, and programs, the
// run starts a strip program for every file), or 1 with the reason in *why
// (when given; SEQUENTIAL_NOT otherwise). No option calls for the
// sequential way.
int workers_for_run(int jobs, int file_count, int processors, sequential_reason* why = nullptr,
                    bool programs = false);

// The processors this process may run on (1 when that cannot be asked).
int processors_available();

// What the policy knows while it decides, file by file, which file may be
// handed out: the files handed out so far (their destination directories
// and final components), and the verdict on the last source directory.
struct hand_out_check {
  struct hash_set* names = nullptr;
  bool backups = false;        // the run makes backups of old destinations
  const char* dir_text = nullptr;  // the last source directory part looked at, and its verdict
  size_t dir_length = 0;
  bool dir_clear = false;
  dev_t dir_dev = 0;           // the destination directory it was judged against
  ino_t dir_ino = 0;
};

// Sets *check up for count files (backups: the run makes backups). False
// when there is no memory for it.
bool start_hand_out(hand_out_check* check, int count, bool backups);

// Frees what *check holds.
void end_hand_out(hand_out_check* check);

// Whether the file from source to the final component dest_name in the
// destination directory with status dest_dir may be handed out after the
// files handed out before it: HAND_OUT (it is then remembered as handed
// out), or the reason why it may not, which holds it and every file after
// it for the sequential way. dest_name must live as long as *check.
hand_out_verdict may_hand_out(hand_out_check* check, const char* source,
                               const struct stat& dest_dir, const char* dest_name);
