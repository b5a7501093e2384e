// SPDX-License-Identifier: MIT
// The copy decision path: for one opened source and one destination, takes
// the destination's status, applies the rules for replacing an existing
// destination, backs it up or removes it, prints the verbose lines, prepares
// the security context and has the data transfer create and fill the new
// file, which it hands back open. Where the new file is made is the
// placement: in place (under the destination's name, the old file removed or
// moved to its backup name first) or staged (in a directory of the caller's,
// the old file kept under its name, its backup made as a second link, for
// the caller to publish). When the copy fails the old file or its backup is
// put back. Also the set of destinations created in this run, which keeps a
// later operand from overwriting an earlier one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "lib/report_log.h"
#include "src/copy/options.h"
#include "src/copy/transfer.h"

struct hash_set;

// Element of the created-files set (owned by the set).
struct created_entry {
  char* name;    // destination name relative to dirfd
  uint64_t ino;  // inode number
  uint64_t dev;  // device number
  int dirfd;     // the destination directory's descriptor (or AT_FDCWD)
  // Of a looked-up entry: the error with which the status of a directory
  // part could not be taken, compared with a stored entry's (0: none), and
  // that part (a heap block, or null).
  int error = 0;
  char* failed_part = nullptr;
};

// What the engine learns during one run and keeps from file to file: the
// destinations created so far (null: none kept; the engine only reads it,
// its caller remembers the files the copies made), the refused clones
// (shared by every thread of the run), transfer memory lent to every copy
// (none: each copy has its own), and the reporter every message of the copy
// goes to. Owned by the program (or one worker thread) and passed to every
// copy.
struct copy_run_state {
  struct hash_set* created_files = nullptr;
  clone_refusals* refused_clones = nullptr;
  const transfer_scratch* scratch = nullptr;
  reporter report;
  // Linking an unnamed file's descriptor itself was refused in this run: its
  // /proc name is linked instead.
  bool empty_path_refused = false;
};

// Where one file goes: full names it in messages; rel is its tail in the
// same storage, relative to dirfd.
struct destination {
  const char* full;
  int dirfd;
  const char* rel;
};

// What is made instead of a copy: nothing (a copy), a hard link to the
// opened source, a symbolic link, or a hard link where the file system
// allows one and else a symbolic link.
enum link_kind : int {
  LINK_NONE = 0,
  LINK_HARD = 1,
  LINK_SYMBOLIC = 2,
  LINK_HARD_ELSE_SYMBOLIC = 3,
};

// Where the new file is made, and with which permission bits.
struct placement {
  // -1 (and unnamed false): in place, under the destination's own name.
  // Otherwise staged: the new file is made in this directory, which only the
  // caller uses, under the destination's final component, and an old
  // destination keeps its name (the caller publishes); a backup's second
  // link is made there too.
  int stage_dirfd = -1;
  // Staged, the new file made unnamed (O_TMPFILE) in the destination's
  // directory instead (stage_dirfd then serves only backups).
  bool unnamed = false;
  // The old file makes room as in place (it is removed, or moved to its
  // backup name) although the new file is made unnamed, or in stage_dirfd:
  // the caller gives it the destination's free name once it is finished.
  // Where the file system makes no unnamed file it is made in place.
  bool frees_name = false;
  mode_t create_mode = 0;  // permission bits of the new file
  // False when the caller knows that the directory gives new files no access
  // control list (it has no default one), which is then not looked for.
  bool acl_possible = true;
  // The new file is opened for reading too: the caller reads it back.
  bool readable = false;
  // A link instead of a copy (made where the new file would be, replacing
  // the destination as a copy does): the new file is then the source's own
  // descriptor for a hard link, an O_PATH descriptor of a symbolic one,
  // whose text is link_text.
  link_kind link = LINK_NONE;
  const char* link_text = nullptr;
};

// Whether where stages the new file.
inline bool is_staged(const placement& where) {
  return (where.stage_dirfd >= 0 || where.unnamed) && !where.frees_name;
}

// What copy_path did besides the copy: the new file (open), and the backup
// of the old destination, if one was made.
struct copy_outcome {
  made_file file;
  bool dest_existed = false;   // an old destination was there
  bool dest_removed = false;   // in place, it was removed (no backup: it is gone)
  char* backup_rel = nullptr;  // the backup's name relative to the destination's dirfd
  char* backup_full = nullptr; // the same, for messages
  bool backup_moved = false;   // the old file left the destination's name for the backup
  bool unnamed = false;        // the new file was made unnamed (it has no name yet)
};

// Creates a created-files set; running out of memory ends the process.
struct hash_set* new_created_files();

// Opens source for reading into *opened, with the status of what was opened.
// Reports why to to and returns false when source cannot be had ("cannot
// stat", as a status look by name reports it), is a directory, or cannot be
// read.
bool open_source(const char* source, copy_source* opened, reporter* to);

// The "SOURCE -> DEST" line of a copy (with " (backup: BACKUP)" when backup
// is not null), printed or recorded by to.
void report_announce(reporter* to, const char* source, const char* dest, const char* backup);

// Copies source to dest, placed as where says: the decision path described
// above; the source is closed once the copy is made. In place and without a
// creation context to prepare, a free name is not looked at: the new file is
// tried first. With a created-files set in state, dest.dirfd must stay open
// while the set lives; the caller remembers the new file there (its
// identity: identity_of(out->file)). On true *out holds the new file and
// the backup made. On false a diagnostic has been printed and the
// copy taken back (see abandon_copy), except that *context_errno (when not 0)
// tells that the default creation context could not be restored: the caller
// must end the run with that error, nothing having been undone.
bool copy_path(copy_source* source, const destination& dest, const placement& where,
               const copy_options& co, copy_run_state* state, copy_outcome* out,
               int* context_errno);

// Closes the new file of *out; when that fails, prints "failed to close" and
// takes the copy back (with verbose, saying so as a failed copy does).
// True when it closed. An unnamed file stays open for its link (a duplicate
// of its descriptor is closed, which reports what a close would).
bool close_copy(const destination& dest, const placement& where, copy_outcome* out,
                bool verbose, reporter* to);

// Takes back what copy_path did, after it or a later step failed: the new
// file goes (in place only while the name still holds it, and not where a
// backup comes back over it; an unnamed one when it is closed), then the
// backup is taken back: a second link is removed, a moved file goes back
// (with verbose_undo, saying so as "(unbackup)"). Closes the new file and
// frees the backup's names.
void abandon_copy(const destination& dest, const placement& where, copy_outcome* out,
                  bool verbose_undo, reporter* to);

// Frees the names copy_path stored in *out (the file stays open).
void release_outcome(copy_outcome* out);

// Adds a copy of name (relative to dirfd) with file's device and inode
// numbers to set (no-op for a null set or an unknown file); running out of
// memory ends the process.
void remember_created(hash_set* set, int dirfd, const char* name, const created_file* file);

// Whether set (false when null) holds the entry name relative to dirfd (see
// same_entry) with status's inode and device numbers: 1 or 0, or -1 with
// errno when the status of name's directory cannot be taken (*failed_part
// then the directory part, a new heap block).
int was_created(hash_set* set, int dirfd, const char* name, const struct stat* status,
                char** failed_part);

// Whether the two names have the same final component and lie in the same
// directory (a directory part that is a symbolic link stands for the
// directory it leads to): 1 or 0, or -1 with errno when the status of a
// directory part cannot be taken (*failed_part then that part, a new heap
// block, which the caller reports as "PART: ERROR").
int same_entry(int dirfd_a, const char* name_a, int dirfd_b, const char* name_b,
               char** failed_part);

// Removes dest_rel on dest_dirfd (dest_full in messages), the file a failed
// copy made, only while the name still holds *created (the link itself
// compared); reports to to when the removal fails.
void remove_created(const char* dest_full, int dest_dirfd, const char* dest_rel,
                    const created_file* created, reporter* to);

// Bucket of an entry in a set of bucket_count buckets: the text hash of its
// name, exclusive-or its inode number, reduced modulo bucket_count.
size_t created_entry_hash(const created_entry* entry, size_t bucket_count);
