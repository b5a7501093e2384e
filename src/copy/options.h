// SPDX-License-Identifier: MIT
// The copy options record: what the copy engine varies on (the backup type,
// times, verbose lines and the security context). The engine always clones
// where the file system allows it and keeps the source's holes. The program
// decides the record once, before the first file, as part of its own run
// settings, and the engine only reads it; what the engine learns during the
// run lives in its run state (src/copy/copy.h), not here.
#pragma once

#include "src/backup/backup_type.h"

struct selabel_handle;

// Every member starts cleared (zero, false or null).
struct copy_options {
  enum backup_type backup_type = BACKUP_NONE;  // backup of an existing destination
  bool preserve_timestamps = false;            // copy access and modification times
  struct selabel_handle* context_handle = nullptr;  // policy contexts for new files, or null
  bool preserve_context = false;               // copy the security context
  bool verbose = false;                        // print what is done on standard output
};

// Checks the record's invariant (a backup type of the enumeration); a
// violation aborts the process with the assertion message naming it.
void valid_options(const copy_options* co);
