// SPDX-License-Identifier: MIT
// What installing one file did, and the --debug line that tells it: one line
// on standard output after the file's -v line (or alone), naming the source
// and the destination and, in a fixed order, how the data came (left alone
// as identical by -C, cloned, copied in the kernel, copied hole by hole, or
// read and written), the backup made, the strip program run, the policy's
// context given and how a staged file was published; for a file -C did not
// leave alone, first what it found different. Each phrase is its own
// translatable message; the frame and the separator are fixed. At the end of
// a run with --debug, one summary line in the same frame: the files
// installed, left alone and failed, the bytes, the seconds, and the workers
// used or why the files went one after another. Here too the hint given once
// a run when a change of owner was refused.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "lib/report_log.h"
#include "src/copy/transfer.h"
#include "src/install/compare.h"

// How a staged file (--atomic) got the destination's name.
enum publish_kind {
  PUBLISHED_NOT = 0,        // made in place, not staged
  PUBLISHED_BY_RENAME = 1,  // renamed over the old file
  PUBLISHED_BY_LINK = 2,    // linked to the free name
};

// What installing one file did, besides its diagnostics.
struct install_outcome {
  bool left_identical = false;        // -C found the destination identical: not copied
  copy_method method = COPY_NONE;     // how the data came (COPY_NONE: not copied)
  bool backed_up = false;             // the old destination got a backup
  bool stripped = false;              // the strip program ran and succeeded
  bool relabeled = false;             // given the policy's security context
  publish_kind published = PUBLISHED_NOT;
  unsigned differed = 0;              // what -C found different (compare_difference bits)
  off_t bytes = 0;                    // the source's size, for a file copied
  bool owner_refused = false;         // the change of owner or group failed with EPERM
};

// Prints the --debug line for source installed as dest with *outcome on
// standard output: "PROGRAM: 'SOURCE' -> 'DEST': PHRASE, PHRASE...", the
// names quoted as in diagnostics; backup (null: none) is the backup's name.
void print_debug_line(const char* source, const char* dest, const install_outcome& outcome,
                      const char* backup);

// The same line, printed or recorded by to; backup is then a heap block
// that to owns from here on.
void report_debug_line(reporter* to, const char* source, const char* dest,
                       const install_outcome& outcome, char* backup);

// Why a run installs its files one after another instead of with workers.
enum sequential_reason {
  SEQUENTIAL_NOT = 0,       // workers may be used
  SEQUENTIAL_FORM,          // SOURCE DEST: one file, no directory to share
  SEQUENTIAL_JOBS,          // --jobs=1
  SEQUENTIAL_ONE_FILE,      // one source
  SEQUENTIAL_FEW_FILES,     // without --jobs, fewer files than pay for workers
  SEQUENTIAL_DEPENDENT,     // a source could depend on an earlier file of the run
  SEQUENTIAL_NO_WORKERS,    // no worker could be started
  SEQUENTIAL_ONE_PROCESSOR, // without --jobs, one processor to run on
  SEQUENTIAL_OUT_OF_SPACE,  // a file ran out of space or quota: the rest one after another
  SEQUENTIAL_RUN_ENDED,     // a file ended the run
};

// What a run did, counted on the main thread file by file in operand order;
// of those files, worker_files were installed by worker threads, at most
// workers at once.
struct run_tally {
  int installed = 0;
  int left_alone = 0;
  int failed = 0;
  uintmax_t bytes = 0;
  int workers = 0;
  int worker_files = 0;
  bool owner_hint_given = false;
};

// Counts one file into *tally (ok: installed, its bytes counted, or left
// alone, with *outcome; else failed). The first file of the run whose change
// of owner or group was refused brings the hint to -U and -M on standard
// error. Main thread only, in operand order.
void count_file(run_tally* tally, bool ok, const install_outcome& outcome);

// The hint of count_file alone, for a directory of -d whose change of owner
// or group was refused (refused), once a run (*tally remembers it).
void hint_owner_once(run_tally* tally, bool refused);

// Prints the --debug summary line of a run on standard output:
// "PROGRAM: summary: files installed N, left alone N, failed N; bytes N;
// seconds S; " and "workers N" (workers installed every file), "workers N
// for N files, the others one after another (WHY)" or "one after another (WHY)",
// why being the reason the other files went one after another.
void print_run_summary(const run_tally& tally, double seconds, sequential_reason why);
