// SPDX-License-Identifier: MIT
// The target directory of install's operand forms: opening it (the current
// directory needs no descriptor) and joining it with a file name.
#pragma once

#include <span>

// AT_FDCWD when name consists only of "." components (".", "./", "./."),
// else the directory name leads to, opened O_PATH one component at a time
// under the link rules (src/install/safe_walk.h): the descriptor, or -1 with
// errno (*refused, when given, is set when a link was refused; it has been
// reported then).
int open_target_directory(const char* name, bool* refused = nullptr);

// dir + separator + name in room when it fits there, else allocated (the
// caller frees a result that is not room.data()); *name_in_result points
// just after the separator. Running out of memory ends the process, or with
// may_fail returns null.
char* join_dir_and_name(const char* dir, const char* name, char** name_in_result,
                        bool may_fail = false, std::span<char> room = {});
