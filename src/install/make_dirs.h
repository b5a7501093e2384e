// SPDX-License-Identifier: MIT
// Making directories for install, as calls of the one walk
// (src/install/safe_walk.h): every operand of -d with its missing parents
// (then given the requested mode, owner and group through its descriptor),
// and the missing leading directories of a destination for -D. Each
// directory made is announced with -v and recorded in the metalog as the
// walk makes it. The working directory is never changed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/report_log.h"
#include "src/install/safe_walk.h"
#include "src/install/settings.h"

struct metalog_lines;  // src/install/metalog.h

// Mode of the leading directories install makes: rwxr-xr-x.
inline constexpr mode_t ancestor_dir_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// What a directory is given once it exists: the bits of mode selected by
// mode_bits, owner and group (keep_id: unchanged).
struct dir_attributes {
  mode_t mode;
  mode_t mode_bits;
  uint32_t owner;
  uint32_t group;
};

// One -d operand: makes the tree, restores the new directory's context from
// the policy with -Z and records it in the metalog. Returns EXIT_SUCCESS or
// EXIT_FAILURE; *owner_refused (when given) is set when the change of the
// directory's owner or group failed with EPERM.
int make_dir_operand(char* operand, const install_settings& settings,
                     bool* owner_refused = nullptr);

// Makes the missing leading directories of dest (-D) and returns the
// directory that holds its last component, opened where the walk reached
// it (O_PATH; AT_FDCWD for a dest without a leading directory), with
// *last_offset the offset of dest's last component. Every directory made is
// recorded in the settings' metalog (a directory made but not recorded
// fails the file): at once, or with lines given collected there in the
// order they were made, nothing written. -1 after a diagnostic. hooks
// (null: none) give the walk's reporter, which every message goes to, and
// its settler.
int make_dirs_for_file(char* dest, const install_settings* settings, size_t* last_offset,
                       const walk_hooks* hooks = nullptr, metalog_lines* lines = nullptr);

// Makes dir with all its missing parents, then gives it (even when it
// existed before) the attributes wanted. True on success, with
// *final_status (when given) the status it has then; diagnostics are
// printed here. *owner_refused (when given) is set when the change of owner
// or group failed with EPERM.
bool make_directory_tree(char* dir, const install_settings& settings, const dir_attributes& wanted,
                         struct stat* final_status = nullptr, bool* owner_refused = nullptr);

// Reports to to (null: prints) the failure of a walk that makes directories
// on name with error_number: "cannot create directory DIR (for NAME)" or
// "cannot enter directory DIR (for NAME)", in the locale quoting style or
// the shell-escape one; nothing for a refused link, reported already.
void report_leading_failure(const char* name, const walk_result& failure, int error_number,
                            bool locale_quotes, reporter* to = nullptr);

// With -v, reports "<program>: creating directory NAME" for standard output
// to to (null: prints it).
void announce_dir(const char* name, const install_settings* settings, reporter* to = nullptr);

// Prints "<program>: <formatted message>\n" to stream.
void say_verbose(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Gives the directory open as fd (any descriptor, O_PATH included; it stays
// open) the attributes wanted. Returns 0, or -1 with errno; on success
// *final_status (when given) holds its status after the changes.
int adjust_dir_owner_mode(int fd, const dir_attributes& wanted, struct stat* final_status = nullptr);
