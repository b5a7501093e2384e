// SPDX-License-Identifier: MIT
// The copy decision path: for one source and one destination, takes both
// statuses, applies the rules for replacing an existing destination (also
// used by install's --atomic way), refuses, backs up or removes it, prints
// the verbose lines, prepares the security context, has the data transfer
// create and fill the new file, and when the copy fails puts a backup back
// or, without one, removes the partial file. Also the set of destinations
// created in this run, which keeps a later operand from overwriting an
// earlier one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "src/copy/options.h"
#include "src/copy/transfer.h"

struct hash_set;

// Element of the created-files set (owned by the set).
struct created_entry {
  char* name;    // destination name relative to dirfd
  uint64_t ino;  // inode number
  uint64_t dev;  // device number
  int dirfd;     // the destination directory's descriptor (or AT_FDCWD)
};

// Creates the created-files set and stores it in co->created_files; running
// out of memory ends the process.
void new_created_files(copy_options* co);

// Copies source to dest_rel on dest_dirfd; dest_full is the name for
// messages and dest_rel must be its tail in the same storage. With a
// created-files set, dest_dirfd must stay open while the set lives. On
// success *made (when not null) is the file created. Prints a diagnostic and
// returns false when the operand fails.
bool copy_path(const char* source, const char* dest_full, int dest_dirfd,
               const char* dest_rel, const copy_options* co, created_file* made);

// Takes source's status (links followed) into *status; prints why and
// returns false when it cannot be had or source is a directory.
bool copyable_source(const char* source, struct stat* status);

// Whether the existing destination dest_rel on dest_dirfd (dest_full in
// messages, dest_status its entry's own status) may be replaced by source
// (source_status: links followed). Checked in this order: the same-file rules
// (one directory entry named twice is always refused), a directory is not
// overwritten, a file created earlier in the run is not (unless backups are
// numbered), and a simple backup must not replace the source. Prints the
// refusal and returns false when one applies.
bool existing_dest_allowed(const char* source, const struct stat* source_status,
                           const char* dest_full, int dest_dirfd, const char* dest_rel,
                           const struct stat* dest_status, const copy_options* co);

// Adds a copy of name (relative to dirfd) with file's device and inode
// numbers to set (no-op for a null set or an unknown file); running out of
// memory ends the process.
void remember_created(hash_set* set, int dirfd, const char* name, const created_file* file);

// Whether set (false when null) holds the entry name relative to dirfd (see
// same_entry) with status's inode and device numbers.
bool was_created(hash_set* set, int dirfd, const char* name, const struct stat* status);

// Whether the two names have the same final component and lie in the same
// directory (a directory part that is a symbolic link stands for the
// directory it leads to). A directory part whose status cannot be taken
// ends the run.
bool same_entry(int dirfd_a, const char* name_a, int dirfd_b, const char* name_b);

// Removes dest_rel on dest_dirfd (dest_full in messages), the file a failed
// copy made, only while the name still holds *created (the link itself
// compared); prints a diagnostic when the removal fails.
void remove_created(const char* dest_full, int dest_dirfd, const char* dest_rel,
                    const created_file* created);

// Prints the verbose line "source -> dest", with " (backup: name)" when
// backup is not null, on standard output.
void announce_copy(const char* source, const char* dest, const char* backup);

// Bucket of an entry in a set of bucket_count buckets: the text hash of its
// name, exclusive-or its inode number, reduced modulo bucket_count.
size_t created_entry_hash(const created_entry* entry, size_t bucket_count);
