// SPDX-License-Identifier: MIT
// What installing one file did, and the --debug line that tells it: one line
// on standard output after the file's -v line (or alone), naming the source
// and the destination and, in a fixed order, how the data came (left alone
// as identical by -C, cloned, copied in the kernel, copied hole by hole, or
// read and written), the backup made, the strip program run, the policy's
// context given and how a staged file was published. Each phrase is its own
// translatable message; the frame and the separator are fixed.
#pragma once

#include "lib/report_log.h"
#include "src/copy/transfer.h"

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
