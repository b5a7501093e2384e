// SPDX-License-Identifier: MIT
// Making directories for install: every operand of -d with its missing
// parents (then given the requested mode, owner and group), and the missing
// leading directories of a destination for -D. Directories are made one
// component at a time while the process changes into each new one, reached
// through a descriptor under the link rules; every change of directory goes
// through the saved working directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "lib/workdir.h"
#include "src/install/settings.h"

// Mode of the leading directories install makes: rwxr-xr-x.
inline constexpr mode_t ancestor_dir_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// The creation mode of a directory that existed before (see
// adjust_dir_owner_mode).
inline constexpr mode_t existed_before = static_cast<mode_t>(-1);

// The answer of make_leading_dirs (as of savewd_chdir) in the parent when a
// child process has taken over the work.
inline constexpr int child_took_over = -2;

// Makes one leading directory: component (relative to the working
// directory), named dir_so_far in messages and in the settings' metalog.
// Returns 0 or -1 like mkdir.
using ancestor_maker = int (*)(const char* dir_so_far, const char* component,
                               const install_settings* settings);
// Announces a directory made in the final position.
using dir_announcer = void (*)(const char* name, const install_settings* settings);

// How a directory tree is made: the maker of each leading directory, the
// announcer of the final one and the settings both are given.
struct dir_maker {
  ancestor_maker make_ancestor;
  dir_announcer announce;
  const install_settings* settings;
};

// What a directory is given once it exists: the bits of mode selected by
// mode_bits, owner and group (keep_id: unchanged).
struct dir_attributes {
  mode_t mode;
  mode_t mode_bits;
  uint32_t owner;
  uint32_t group;
};

// What one -d operand needs: the run settings.
struct dir_operand_job {
  const install_settings* settings;
};

// Action for one -d operand (arg is a dir_operand_job): makes the tree,
// restores the new directory's context from the policy with -Z and records
// it in the metalog. Returns EXIT_SUCCESS or EXIT_FAILURE.
int dir_operand_action(char* operand, saved_wd* wd, void* arg);

// Makes the missing leading directories of dest (-D) and opens the
// directory that holds its last component where the walk reached it, so
// that no directory made or entered is looked up by name again. The working
// directory is saved and restored unless save_always is off and both names
// are absolute. Every directory made is recorded in the settings' metalog
// (a directory made but not recorded fails the file). Returns that
// directory's descriptor (O_PATH), with *last_offset the offset of dest's
// last component (when a child process did the walk, the directory is
// walked to again under the link rules; AT_FDCWD for a dest without a
// leading directory); -1 after a diagnostic.
int make_dirs_for_file(const char* source, char* dest, const install_settings* settings,
                       bool save_always, size_t* last_offset);

// Makes dir with all its missing parents through maker, then gives it (even
// when it existed before) the attributes wanted. True on success, with
// *final_status (when given and no child process took over) the status it
// has then; diagnostics are printed here.
bool make_directory_tree(char* dir, saved_wd* wd, const dir_maker& maker,
                         const dir_attributes& wanted, struct stat* final_status = nullptr);

// Where make_leading_dirs stopped when it failed: name[0, end) names the
// leading directory that could not be made (not_made) or entered; refused:
// a symbolic link on the way was refused by the link rules (and reported).
struct leading_failure {
  size_t end = 0;
  bool not_made = false;
  bool refused = false;
};

// Makes and enters every leading component of name (cut temporarily in
// place); each is entered through a descriptor, a link on the way only as
// the link rules allow (src/install/safe_walk.h), none below a directory made
// here. Returns the offset of the last component, -1 with errno (and
// *failure, when given, says where), or child_took_over in the parent when a
// child process has taken over the work.
ptrdiff_t make_leading_dirs(char* name, saved_wd* wd, ancestor_maker make_ancestor,
                            const install_settings* settings, leading_failure* failure = nullptr);

// Prints the failure of make_leading_dirs on name with error_number: "cannot
// create directory DIR (for NAME)" or "cannot enter directory DIR (for
// NAME)", in the locale quoting style or the shell-escape one; nothing for a
// refused link, which is reported already.
void report_leading_failure(char* name, const leading_failure& failure, int error_number,
                            bool locale_quotes);

// The offset in name where its last component starts (leading slashes
// belong to the first component; trailing slashes to the last).
size_t last_component_offset(const char* name);

// install's ancestor maker: sets the creation context with -Z, makes
// component with ancestor_dir_mode, announces it with -v and, for -D,
// records it in the settings' metalog (a failure to record is counted
// there).
int make_one_ancestor(const char* dir_so_far, const char* component,
                      const install_settings* settings);

// With -v, prints "creating directory NAME" on standard output.
void announce_dir(const char* name, const install_settings* settings);

// Prints "<program>: <formatted message>\n" to stream.
void say_verbose(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Gives an existing directory (open as fd, or named name when fd is -1) the
// attributes wanted. creation_mode is the mode it was made with, or
// existed_before (then a symlink to it is followed). fd is closed. Returns 0,
// or -1 with errno; on success *final_status (when given) holds the
// directory's status after the changes.
int adjust_dir_owner_mode(int fd, const char* name, mode_t creation_mode,
                          const dir_attributes& wanted, struct stat* final_status = nullptr);
