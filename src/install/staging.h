// SPDX-License-Identifier: MIT
// The staging area of --atomic and its publish step: the new file is made
// and given its times, owner, mode and context where nobody else can reach
// it, then linked to the destination's free name or renamed over the old
// file as the last step, so that the destination's name always holds the old
// file or the finished new one. Where it is made: unnamed (O_TMPFILE) in the
// destination's directory, so that a killed run leaves nothing; with a strip
// program, which needs a name, or where the file system has no unnamed
// files, inside a private directory that install makes in the destination's
// directory (mode 0700, named ".install-" and six random characters). A
// backup's second link also goes through the private directory. Each run
// holds an exclusive lock (flock) on every entry it makes in the
// destination's directory for as long as the entry lives, and marks each
// with an extended attribute that only the entry's owner can set: a later
// run into that directory removes the private directories and temporary
// names of its user that carry the mark and that nobody holds locked, the
// leftovers of runs that have ended. An entry another user renamed to such a
// name carries no mark and stays.
#pragma once

#include "lib/unique_fd.h"
#include "src/copy/copy.h"

// The start of the name of every private directory install makes.
inline constexpr char private_dir_prefix[] = ".install-";

// The extended attribute that marks install's private directories and
// temporary names as its own (only a file's owner may set it).
inline constexpr char leftover_mark[] = "user.marlstone.install";

// Gives the file open as fd the mark (ignored where the file system has no
// such attributes: what a run there leaves is then never taken for ended).
void mark_as_install_entry(int fd);

// A private directory in one destination directory, kept while the files of
// one run go there.
struct staging_area {
  int serves = -1;            // the destination descriptor whose plain names it serves
  bool serves_set = false;    // serves holds a value (AT_FDCWD is negative)
  unique_fd dir;              // the destination directory, opened for reading
  bool unnamed = false;       // new files are made unnamed in dir
  bool empty_path_refused = false;  // linking a descriptor needs its /proc name here
  unique_fd private_dir;      // the private directory inside it (locked), when one is needed
  char name[sizeof private_dir_prefix + 6] = {};  // its name in dir
  char* full = nullptr;       // its name from the working directory, for messages
  bool left_behind = false;   // a private directory of the run stays: moved away, or its removal failed
};

// True when dest's final component can name a new file inside a private
// directory: not empty, ".", ".." and without a trailing slash. Others go in
// place, which reports them as it always has.
bool atomic_name_usable(const destination& dest);

// Makes area serve dest: reuses it when it already serves dest's directory,
// else closes it, opens dest's directory, removes the leftovers of ended runs
// there and sets up the unnamed way (unless named, the new file needing a
// name) and a private directory (when named, or with backups, whose second
// links are made there, or where the file system refuses unnamed files).
// *staged is then dest as reached through area's directory (its rel the
// final component). False after a diagnostic (with verbose, the line the
// in-place way prints before it tries to create the file).
bool prepare_staging(const char* source, const destination& dest, bool verbose, bool named,
                     bool backups, staging_area* area, destination* staged, reporter* to);

// Gives the finished file the name staged: the unnamed file open as fd, or
// (area not unnamed) staged.rel in area's private directory. A link when the
// name was free (dest_existed false), else a rename over the old file
// (*by_rename then true), the unnamed file first linked to a fresh temporary
// name, locked, in the same directory. False after "cannot create regular
// file".
bool publish_staged(staging_area* area, const destination& staged, int fd, bool dest_existed,
                    bool* by_rename, reporter* to);

// Removes, in the directory dir, the entries named as install's private
// directories and temporary names (".install-" and six letters or digits)
// that are the effective user's own, a directory of mode 0700 or a regular
// file with one link, that carry install's mark and that no process holds
// locked: what runs that have ended left. Reached through descriptors, links never followed; failures
// are ignored.
void remove_ended_leftovers(int dir);

// Removes area's private directory (and anything a strip program left in
// it) and closes its descriptors. A private directory another process moved
// away is emptied through its descriptor and reported, and so is one whose
// removal fails. False when either happened to any private directory of the
// area in this run.
bool close_staging(staging_area* area, reporter* to);
