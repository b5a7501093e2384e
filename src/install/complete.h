// SPDX-License-Identifier: MIT
// Completing a metalog from the staging directory (--complete-metalog):
// what a Makefile made by other means than install (directories of mkdir -p,
// symbolic links of ln -s, modes changed by chmod afterwards) gets its line,
// so that an archive built from the metalog holds what the stage holds. The
// stage is walked by descriptor, links not followed, in the byte order of
// the names; a line is appended for every entry the metalog does not name,
// with the run's owner and group and the mode on disk, and again for an
// entry whose type, mode, size or link target on disk differs from its
// last line, keeping that line's owner and group. Archivers keep the last
// line of a name.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

struct metalog;

// What the last line of one name in the metalog recorded.
struct recorded_entry {
  char* name = nullptr;         // the entry name as written ("./a/b"), canonically escaped
  char type = 0;                // 'f' file, 'd' dir, 'l' link, '?' another, 0 not given
  bool has_mode = false;
  mode_t mode = 0;              // permission and set-ID bits
  bool has_size = false;
  uintmax_t size = 0;
  char* owner_field = nullptr;  // "uname=..." (else "uid=..."), as written; null: none
  char* group_field = nullptr;  // "gname=..." (else "gid=...")
  char* link = nullptr;         // link=, as written (escaped)
};

// Folds one line of a metalog (without its newline) into *entry when it
// names an entry: false for blank lines, comments and mtree's commands.
// *entry keeps what the line does not give afresh only when it is the same
// name's record.
bool parse_metalog_line(const char* line, size_t length, recorded_entry* entry);

// True when the entry on disk (status, and for a link its target escaped)
// needs a line appended: the metalog does not name it (recorded null), or
// its type, mode, size or link target differs from what was recorded.
bool needs_new_line(const recorded_entry* recorded, const struct stat& status,
                    const char* escaped_link);

// Reads the metalog of log (open for reading and appending) and appends the
// lines the staging root root (as given) needs. Prints the diagnostic of
// each failure; false when there was one.
bool complete_metalog(metalog* log, const char* root);
