// SPDX-License-Identifier: MIT
// Backup files: which kind of backup replaces a destination (from --backup or
// VERSION_CONTROL), the suffix of simple backups (from -S or
// SIMPLE_BACKUP_SUFFIX), finding the next free numbered name by scanning the
// destination's directory, fitting an over-long name to the directory's name
// limit, and the rename that moves the destination aside (or a link to it,
// so that the destination keeps its name). Nothing here prints
// a message except the keyword diagnostics of an invalid backup type.
#pragma once

#include "src/backup/backup_type.h"

// The suffix of simple backups; null until choose_backup_suffix (or the first
// rename_to_backup) sets it, then fixed for the run. Never copied or freed.
extern const char* simple_suffix;

// The backup type named by text (the --backup argument, or null; context
// names it in diagnostics and is read only when text is not empty), else by
// VERSION_CONTROL (context word "$VERSION_CONTROL"), else BACKUP_EXISTING.
// An invalid or ambiguous word ends the program through the usage failure.
backup_type choose_backup_type(const char* context, const char* text);

// Sets simple_suffix from text (the -S argument, or null for
// SIMPLE_BACKUP_SUFFIX); an empty text or one holding a slash before its
// final component gives "~".
void choose_backup_suffix(const char* text);

// Renames name (relative to dirfd) to its backup name of the given type (1, 2
// or 3) and returns that name (relative to dirfd, caller frees), or null with
// errno set; on failure the destination keeps its name.
char* rename_to_backup(int dirfd, const char* name, backup_type type);

// As rename_to_backup, but name keeps the file too: it is first linked as
// spare_name in spare_dirfd (a directory on the same file system that only
// the caller uses), and that link is moved to the backup name. Returns the
// backup name (relative to dirfd, caller frees), or null with errno and no
// spare link left.
char* link_to_backup(int dirfd, const char* name, backup_type type, int spare_dirfd,
                     const char* spare_name);

// renameat2 with flags 0 or RENAME_NOREPLACE, done by hand where the kernel or
// the file system lacks it. Returns 0, or -1 with errno (EEXIST when
// RENAME_NOREPLACE finds new_name present).
int rename_with_flags(int old_dirfd, const char* old_name, int new_dirfd,
                      const char* new_name, unsigned flags);
