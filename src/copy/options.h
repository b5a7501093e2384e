// SPDX-License-Identifier: MIT
// The copy options record: what the copy engine consumes of a run's choices
// (backup type, hole handling, cloning, times, verbose lines, security
// context). The program fills one value from its own settings before the
// first file and the engine only reads it; what the engine learns during the
// run lives in its run state (src/copy/copy.h), not here.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "src/backup/backup_type.h"

struct selabel_handle;

// Hole handling of the data transfer.
enum sparse_type : int32_t {
  SPARSE_NEVER = 1,   // never make holes
  SPARSE_AUTO = 2,    // make holes where the source has them
  SPARSE_ALWAYS = 3,  // also turn zero blocks into holes
};

// Cloning of the data.
enum reflink_type : int32_t {
  REFLINK_NEVER = 0,   // never clone
  REFLINK_AUTO = 1,    // try to clone, fall back to copying
  REFLINK_ALWAYS = 2,  // clone or fail
};

// Every member starts cleared (zero, false or null).
struct copy_options {
  enum backup_type backup_type = BACKUP_NONE;  // backup of an existing destination
  sparse_type sparse_mode = {};                // hole handling; none until chosen
  reflink_type reflink_mode = REFLINK_NEVER;   // cloning
  bool preserve_timestamps = false;            // copy access and modification times
  struct selabel_handle* context_handle = nullptr;  // policy contexts for new files, or null
  bool preserve_context = false;               // copy the security context
  bool verbose = false;                        // print what is done on standard output
};

// Clears every field (zero, false or null).
void init_copy_options(copy_options* co);

// Checks the record's invariants; a violation aborts the process with the
// assertion message naming the broken invariant.
void valid_options(const copy_options* co);
