// SPDX-License-Identifier: MIT
// Small file-name helpers shared by the programs: the last component of a
// name, its length without trailing slashes, the directory part, and opening above the standard
// descriptors.
#pragma once

#include <stddef.h>

// The last component of name: leading slashes skipped, starting after the
// last run of slashes followed by another character; trailing slashes stay.
// An empty or all-slash name gives the empty text at its end.
const char* final_component(const char* name);
// Length of text without its trailing slashes, never below 1.
size_t final_component_length(const char* text);
// The directory part of name as a new string: the name before its final
// component without the slashes ending it; "/" directly under the root, "."
// when there is none.
char* directory_part(const char* name);
// open(), moving a result of 0, 1 or 2 to the lowest free descriptor >= 3
// (keeping errno); -1 when that duplication fails.
int open_above_stdio(const char* name, int flags, unsigned mode = 0);
// Moves descriptor fd (from open or openat) above 2 in the same way; returns
// the new descriptor or -1.
int move_above_stdio(int fd);

// Room for "/proc/self/fd/" and the digits of any descriptor.
inline constexpr size_t proc_fd_name_size = sizeof "/proc/self/fd/" + 3 * sizeof(int);
// Writes "/proc/self/fd/FD", the descriptor's /proc name, into name (of
// proc_fd_name_size bytes), without the formatting engine. fd >= 0.
void proc_fd_name(int fd, char* name);
