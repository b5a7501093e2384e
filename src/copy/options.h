// The copy options record that steers the copy engine: one per run, filled
// once by install's start-up and only read by the engine afterwards (except
// that the created-files set grows).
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
};

// Clears every field (zero, false or null).
void init_copy_options(copy_options* co);

// Stores install's values into a record prepared by init_copy_options.
void set_install_copy_options(copy_options* co);

// Checks the record's invariants; a violation aborts the process with the
// assertion message naming the broken invariant.
void valid_options(const copy_options* co);
