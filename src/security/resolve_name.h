// SPDX-License-Identifier: MIT
// Absolute names for the file-context policy: a name is rooted at the
// working directory, "." and ".." components and repeated slashes are removed
// textually, and every symlink that exists along the way is replaced by its
// target; components that do not exist are carried on as they are.
#pragma once

// The absolute, link-free form of name as a new heap block (caller frees), or
// null with errno (ENOENT for an empty name, the getcwd error, or the stat
// error of a loop check). Running out of memory ends the process.
char* resolve_name(const char* name);
