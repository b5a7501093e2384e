// SPDX-License-Identifier: MIT
// Install's hand-out policy for the worker pool, without threads: whether a
// run gets workers and how many, and, file by file in order, whether the
// next file may be handed out to a worker while the files before it may
// still be in progress. A file may go when nothing about it depends on a
// file in progress: its destination is no such file's destination or
// source (nor, with backups, a name shaped like a backup), its source no
// such file's destination and reached through directories the run cannot
// change, and its outcome does not depend on the order. The answers are
// reasons, so that the run can say why a file waited.
#pragma once

#include <stddef.h>
#include <sys/stat.h>

#include "src/install/report.h"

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

// Files spread over several directories wait less for a directory's lock:
// the program chooses up to this many workers for them (a tree of 2,000
// files in 200 directories: four workers 0.89x of the time of three, for
// 8% more CPU time; eight no faster than three; into one directory a
// fourth gains nothing for a third more CPU time).
inline constexpr int default_max_spread_jobs = 4;

// Runs with fewer files than this stay sequential when --jobs is not given:
// below it the threads cost more than they save (measured with three
// workers against one: on ext4 16 files 1.26x, 24 files 0.93x, 32 files
// 0.98x, 64 files 0.95x; on a tmpfs, where a file costs least, 24 files
// 1.13x, 64 files 1.04x).
inline constexpr int pool_min_files = 24;

// The files handed out and not yet taken back at most.
inline constexpr int pool_ring_size = 256;

// The verdict on one file: handed out, or why it is held until every file
// handed out before it is done.
enum hand_out_verdict : unsigned char {
  HAND_OUT = 0,
  HELD_NAME_TWICE,        // a destination a file in progress names
  HELD_BACKUP_NAME,       // a name that may be a backup a file in progress makes
  HELD_SOURCE_DIRECTORY,  // a source whose directories the run may change
  HELD_SOURCE_KIND,       // a source that is a link, special, or has other names
  HELD_NO_MEMORY,         // no memory to judge it
  HELD_SOURCE_WRITTEN,    // a source that a file in progress writes
  HELD_DEST_READ,         // a destination that a file in progress reads
};

// Why the files held by verdict go one after another, for the --debug
// summary.
sequential_reason reason_for(hand_out_verdict verdict);

// The workers for a run of file_count files (jobs 0: the program's choice,
// made from processors, the processors it may run on, programs, the run
// starts a strip program for every file, and spread, its files go to
// several directories), or 1 with the reason in *why
// (when given; SEQUENTIAL_NOT otherwise). No option calls for the
// sequential way.
int workers_for_run(int jobs, int file_count, int processors, sequential_reason* why = nullptr,
                    bool programs = false, bool spread = false);

// The processors this process may run on (1 when that cannot be asked).
int processors_available();

// A name in a directory: the directory's device and inode, the final
// component, and its hash.
struct handed_key {
  dev_t dev = 0;
  ino_t ino = 0;
  const char* name = nullptr;
  size_t hash = 0;
};

// What the policy knows while it decides, file by file, which file may be
// handed out: the names the files in progress read and write (items
// oldest..newest, a ring of pool_ring_size), and the verdict on the last
// source directory looked at.
struct hand_out_check {
  bool backups = false;        // the run makes backups of old destinations
  long oldest = 0;             // the files in progress: items [oldest, next)
  long next = 0;
  handed_key* sources = nullptr;  // per ring slot: the item's source and destination
  handed_key* dests = nullptr;
  char* dir_copy = nullptr;    // the last source directory part looked at, and its verdict
  size_t dir_length = 0;
  bool dir_clear = false;
  dev_t dir_dev = 0;           // its device and inode (when clear)
  ino_t dir_ino = 0;
};

// Sets *check up (backups: the run makes backups). False when there is no
// memory for it.
bool start_hand_out(hand_out_check* check, bool backups);

// Frees what *check holds.
void end_hand_out(hand_out_check* check);

// Whether the file from source to the final component dest_name in the
// destination directory with status dest_dir may be handed out, as item
// number item, while the files handed out before it and not yet handed back
// are in progress: HAND_OUT (its names are then remembered until
// hand_back), or the reason why it may not. dest_name and source must live
// until the item is handed back. Items are numbered 0, 1, 2, ... in order.
hand_out_verdict may_hand_out(hand_out_check* check, long item, const char* source,
                              const struct stat& dest_dir, const char* dest_name);

// Forgets the oldest item in progress: it is done.
void hand_back(hand_out_check* check);

// Whether a file in progress writes the name name (length bytes) in the
// directory with status dir.
bool name_in_progress(const hand_out_check& check, const struct stat& dir, const char* name,
                      size_t length);
