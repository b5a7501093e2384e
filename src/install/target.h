// SPDX-License-Identifier: MIT
// The target directory of install's operand forms: opening it (the current
// directory needs no descriptor) and joining it with a file name.
#pragma once

// AT_FDCWD when name consists only of "." components (".", "./", "./."),
// else open(name, O_PATH | O_DIRECTORY): the descriptor, or -1 with errno.
int open_target_directory(const char* name);

// Allocates dir + separator + name (caller frees); *name_in_result points
// just after the separator. Running out of memory ends the process.
char* join_dir_and_name(const char* dir, const char* name, char** name_in_result);
