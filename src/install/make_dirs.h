// SPDX-License-Identifier: MIT
// Making directories for install: every operand of -d with its missing
// parents (then given the requested mode, owner and group), and the missing
// leading directories of a destination for -D. Directories are made one
// component at a time while the process changes into each new one; every
// change of directory goes through the saved working directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "lib/workdir.h"
#include "src/copy/options.h"
#include "src/install/metalog.h"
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
// directory), named dir_so_far in messages and in the metalog log (null:
// none). Returns 0 or -1 like mkdir.
using ancestor_maker = int (*)(const char* dir_so_far, const char* component,
                               const copy_options* options, metalog* log);
// Announces a directory made in the final position.
using dir_announcer = void (*)(const char* name, const copy_options* options);

// How a directory tree is made: the maker of each leading directory, the
// announcer of the final one and the options both are given.
struct dir_maker {
  ancestor_maker make_ancestor;
  dir_announcer announce;
  const copy_options* options;
};

// What a directory is given once it exists: the bits of mode selected by
// mode_bits, owner and group (keep_id: unchanged).
struct dir_attributes {
  mode_t mode;
  mode_t mode_bits;
  uint32_t owner;
  uint32_t group;
};

// What one -d operand needs: the run settings and the copy options record.
struct dir_operand_job {
  const install_settings* settings;
  const copy_options* options;
};

// Action for one -d operand (arg is a dir_operand_job): makes the tree,
// restores the new directory's context from the policy with -Z and records
// it in the metalog. Returns EXIT_SUCCESS or EXIT_FAILURE.
int dir_operand_action(char* operand, saved_wd* wd, void* arg);

// Makes the missing leading directories of dest (-D) and opens the
// directory that holds its last component where the walk reached it, so
// that no directory made or entered is looked up by name again. The working
// directory is saved and restored unless save_always is off and both names
// are absolute. Every directory made is recorded in the metalog log (null:
// none). Returns that directory's descriptor (O_PATH), with *last_offset
// the offset of dest's last component; AT_FDCWD and offset 0 when a child
// process did the walk; -1 after a diagnostic.
int make_dirs_for_file(const char* source, char* dest, const copy_options* options,
                       bool save_always, size_t* last_offset, metalog* log = nullptr);

// Makes dir with all its missing parents through maker, then gives it (even
// when it existed before) the attributes wanted. True on success, with
// *final_status (when given and no child process took over) the status it
// has then; diagnostics are printed here.
bool make_directory_tree(char* dir, saved_wd* wd, const dir_maker& maker,
                         const dir_attributes& wanted, struct stat* final_status = nullptr);

// Makes and enters every leading component of name (cut temporarily in
// place), passing log on to make_ancestor. Returns the offset of the last
// component, -1 with errno, or child_took_over in the parent when a child
// process has taken over the work.
ptrdiff_t make_leading_dirs(char* name, saved_wd* wd, ancestor_maker make_ancestor,
                            const copy_options* options, metalog* log = nullptr);

// The offset in name where its last component starts (leading slashes
// belong to the first component; trailing slashes to the last).
size_t last_component_offset(const char* name);

// install's ancestor maker: sets the creation context with -Z, makes
// component with ancestor_dir_mode, announces it with -v and records it in
// log (a failure to record is counted there).
int make_one_ancestor(const char* dir_so_far, const char* component,
                      const copy_options* options, metalog* log);

// With -v, prints "creating directory NAME" on standard output.
void announce_dir(const char* name, const copy_options* options);

// Prints "<program>: <formatted message>\n" to stream.
void say_verbose(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Gives an existing directory (open as fd, or named name when fd is -1) the
// attributes wanted. creation_mode is the mode it was made with, or
// existed_before (then a symlink to it is followed). fd is closed. Returns 0,
// or -1 with errno; on success *final_status (when given) holds the
// directory's status after the changes.
int adjust_dir_owner_mode(int fd, const char* name, mode_t creation_mode,
                          const dir_attributes& wanted, struct stat* final_status = nullptr);
