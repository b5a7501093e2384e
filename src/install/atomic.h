// SPDX-License-Identifier: MIT
// Installing a file under a temporary name (--atomic): the copy is made,
// stripped and given its times, owner, mode and context inside a private
// directory that install makes in the destination's directory (mode 0700,
// named ".install-" and six random characters), then renamed over the
// destination as the last step, so that the destination's name always holds
// the old file or the finished new one. A backup is a second link to the old
// file made before that rename. The private directory serves every file that
// goes to the same directory in one run and is removed afterwards; one left
// behind by a killed run (or one that ran out of memory) holds nothing
// installed.
#pragma once

#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "src/copy/options.h"
#include "src/install/install_file.h"
#include "src/install/settings.h"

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
};

// True when dest's final component can name a new file inside a private
// directory: not empty, ".", ".." and without a trailing slash. Others go the
// plain way, which reports them as it always has.
bool atomic_name_usable(const destination& dest);

// Installs source as dest through a private directory (area, reused when it
// serves dest's directory; replaced otherwise), as settings and options ask.
// Prints its diagnostics; true on success, with *installed (when given)
// holding the finished file open for reading. On failure the old
// destination is unchanged under its name.
bool install_atomically(const install_settings& settings, const copy_options* options,
                        const char* source, const destination& dest, staging_area* area,
                        unique_fd* installed = nullptr);

// Removes area's private directory (and anything a strip program left in
// it) and closes its descriptors.
void close_staging(staging_area* area);

// Opens dest's directory, reached through dest.dirfd, for reading (its
// descriptor, or -1 with errno); *base is set to dest's final component.
int open_dest_directory(const destination& dest, const char** base);

// fsync of fd, then of the directory dir_fd (either may be -1: skipped).
// Prints "cannot synchronize NAME" for the one that fails; true on success.
bool sync_file_and_directory(int fd, const char* full, int dir_fd, const char* dir_full);
