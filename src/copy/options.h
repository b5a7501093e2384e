// SPDX-License-Identifier: MIT
// The copy options record that steers the copy engine: one per run, filled
// once by install's start-up and only read by the engine afterwards (except
// that the created-files set grows and the engine notes refused clones).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "src/backup/backup_type.h"

struct hash_set;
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

// The pairs of source and destination devices (st_dev) on which the file
// system refused to clone a file in this run, so that cloning is not tried
// again there. Written and read only by the data transfer
// (src/copy/transfer.cc); a few pairs, the oldest replaced by a new one.
struct clone_refusals {
  static constexpr unsigned slots = 4;
  dev_t source[slots];
  dev_t dest[slots];
  unsigned recorded;  // pairs recorded so far; the next one goes to recorded % slots
};

// Every member starts cleared (zero, false or null); set_install_copy_options
// stores install's choices.
struct copy_options {
  enum backup_type backup_type = BACKUP_NONE;  // backup of an existing destination
  sparse_type sparse_mode = {};                // hole handling; none until chosen
  mode_t create_mode = 0;                      // bits of a new file when set_mode
  bool unlink_before_open = false;             // remove a destination before creating
  bool preserve_timestamps = false;            // copy access and modification times
  struct selabel_handle* context_handle = nullptr;  // policy contexts for new files, or null
  bool preserve_context = false;               // copy the security context
  bool set_mode = false;                       // create new files with create_mode
  bool verbose = false;                        // print what is done on standard output
  reflink_type reflink_mode = REFLINK_NEVER;   // cloning
  struct hash_set* created_files = nullptr;    // destinations created so far, or null
  // Refused clones of this run (with reflink_mode REFLINK_AUTO). Changed by
  // the engine through the read-only record it is given, hence mutable: a
  // value in the record rather than a pointer, so that every record starts
  // with its own, empty, and needs no owner or release.
  mutable clone_refusals refused_clones = {};
};

// Clears every field (zero, false or null).
void init_copy_options(copy_options* co);

// Stores install's values into a record prepared by init_copy_options.
void set_install_copy_options(copy_options* co);

// Checks the record's invariants; a violation aborts the process with the
// assertion message naming the broken invariant.
void valid_options(const copy_options* co);
