// SPDX-License-Identifier: MIT
// The staging area of --atomic and its publish step: the new file is made,
// stripped and given its times, owner, mode and context inside a private
// directory that install makes in the destination's directory (mode 0700,
// named ".install-" and six random characters), then renamed over the
// destination (or linked to a free name) as the last step, so that the
// destination's name always holds the old file or the finished new one. The
// private directory serves every file that goes to the same directory in one
// run and is removed afterwards; one left behind by a killed run (or one that
// ran out of memory) holds nothing installed.
#pragma once

#include "lib/unique_fd.h"
#include "src/copy/copy.h"

// The start of the name of every private directory install makes.
inline constexpr char private_dir_prefix[] = ".install-";

// A private directory in one destination directory, kept while the files of
// one run go there.
struct staging_area {
  int serves = -1;            // the destination descriptor whose plain names it serves
  bool serves_set = false;    // serves holds a value (AT_FDCWD is negative)
  unique_fd dir;              // the destination directory, opened for reading
  unique_fd private_dir;      // the private directory inside it
  char name[sizeof private_dir_prefix + 6] = {};  // its name in dir
  char* full = nullptr;       // its name from the working directory, for messages
  bool moved_away = false;    // a private directory of the run was moved away by another process
};

// True when dest's final component can name a new file inside a private
// directory: not empty, ".", ".." and without a trailing slash. Others go in
// place, which reports them as it always has.
bool atomic_name_usable(const destination& dest);

// Makes area serve dest: reuses it when it already serves dest's directory,
// else closes it and opens dest's directory and a new private directory.
// *staged is then dest as reached through area's directory (its rel the
// final component). False after a diagnostic (with verbose, the line the
// in-place way prints before it tries to create the file).
bool prepare_staging(const char* source, const destination& dest, bool verbose,
                     staging_area* area, destination* staged);

// Gives the finished file staged.rel in area's private directory the name
// staged: a link when the name was free (dest_existed false), else a rename
// over the old file (*by_rename then true). False after "cannot create
// regular file".
bool publish_staged(const staging_area& area, const destination& staged, bool dest_existed,
                    bool* by_rename);

// Removes area's private directory (and anything a strip program left in
// it) and closes its descriptors. A private directory another process moved
// away is emptied through its descriptor and reported. False when that
// happened to any private directory of the area in this run.
bool close_staging(staging_area* area);

// Opens dest's directory, reached through dest.dirfd, for reading (its
// descriptor, or -1 with errno); *base is set to dest's final component.
int open_dest_directory(const destination& dest, const char** base);
