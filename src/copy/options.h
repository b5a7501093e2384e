// The copy options record that steers the copy engine: one per run, filled
// once by install's start-up and only read by the engine afterwards (except
// that the created-files set grows).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "src/backup/backup_type.h"

struct hash_set;
struct selabel_handle;

// Which symbolic links are followed when taking the source's status.
enum follow_mode : int32_t {
  FOLLOW_ALWAYS = 4,  // every symbolic link is followed
};

// Handling of an existing destination.
enum overwrite_mode : int32_t {
  OVERWRITE_UNSET = 4,  // no preference, no prompt
};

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

struct copy_options {
  enum backup_type backup_type;        // backup of an existing destination
  follow_mode follow_links;            // links followed for the source status
  overwrite_mode overwrite_policy;     // handling of an existing destination
  sparse_type sparse_mode;             // hole handling
  mode_t create_mode;                  // bits of a new file when set_mode
  bool copy_as_regular;                // read special files like regular ones
  bool unlink_before_open;             // remove a destination before creating
  bool unlink_after_failed_open;       // remove and retry after a failed open
  bool hard_link;                      // make hard links instead of copies
  bool move_mode;                      // rename instead of copy
  bool install_mode;                   // the caller is install
  bool chown_privileged;               // the effective user may give files away
  bool owner_privileged;               // the effective user may change any file
  bool one_file_system;                // stay on one file system when recursing
  bool preserve_ownership;             // copy owner and group
  bool preserve_mode;                  // copy mode and access control list
  bool preserve_timestamps;            // copy access and modification times
  bool explicit_no_preserve_mode;      // give new files default permissions
  struct selabel_handle* context_handle;  // policy contexts for new files, or null
  bool preserve_links;                 // keep hard links between sources
  bool copy_data;                      // copy the contents
  bool require_preserve;               // unpreservable attributes fail the copy
  bool preserve_context;               // copy the security context
  bool require_preserve_context;       // an unpreservable context fails the copy
  bool preserve_xattr;                 // copy extended attributes
  bool require_preserve_xattr;         // uncopyable extended attributes fail
  bool reduce_diagnostics;             // fewer context and xattr messages
  bool recursive;                      // copy directories recursively
  bool set_mode;                       // create new files with create_mode
  bool symbolic_link;                  // make symbolic links instead of copies
  bool update_only;                    // skip a destination not older than the source
  bool verbose;                        // print what is done on standard output
  bool stdin_is_tty;                   // standard input is a terminal
  bool open_dangling_symlink;          // allow writing through a dangling symlink
  bool last_file;                      // the operand is the last one
  int32_t rename_errno;                // outcome of an earlier rename; -1 = none
  reflink_type reflink_mode;           // cloning
  struct hash_set* created_files;      // destinations created so far, or null
  struct hash_set* source_files;       // sources seen; always null
};

// Sets every field to zero, false or null, then rename_errno to -1 and both
// privilege flags to whether the effective user ID is 0.
void init_copy_options(copy_options* co);

// Stores install's values into a record prepared by init_copy_options.
void set_install_copy_options(copy_options* co);

// Checks the record's invariants; a violation aborts the process with the
// assertion message naming the broken invariant.
void valid_options(const copy_options* co);
