// SPDX-License-Identifier: MIT
// The target directory of install's operand forms: opening it (the current
// directory needs no descriptor) and joining it with a file name.
#pragma once

#include <stddef.h>

#include <span>

#include "src/install/safe_walk.h"

// AT_FDCWD when name consists only of "." components (".", "./", "./."),
// else the directory name leads to, opened O_PATH one component at a time
// under the link rules (src/install/safe_walk.h): the descriptor, or -1 with
// errno (*refused, when given, is set when a link was refused; it has been
// reported then).
int open_target_directory(const char* name, bool* refused = nullptr);

// The last operand of forms 1 and 3, walked once: the directory that holds
// its last component (parent_fd, O_PATH, or AT_FDCWD for a name of one
// component; -1 with parent_errno when it could not be reached) and that
// component's offset; refused: a link on the way was refused (reported).
struct last_operand_walk {
  int parent_fd = -1;
  int parent_errno = 0;
  size_t offset = 0;
  bool refused = false;
};

// Walks to name's directory under the link rules, filling *walk, then (with
// as_target) to name itself: returns the directory name leads to (AT_FDCWD
// for "." components only), or -1 with errno when it is none (or without
// as_target). The caller closes walk->parent_fd. hooks (null: none) go to
// both walks: a refused link is reported to hooks->to.
int open_last_operand(const char* name, bool as_target, last_operand_walk* walk,
                      const walk_hooks* hooks = nullptr);

// dir + separator + name in room when it fits there, else allocated (the
// caller frees a result that is not room.data()); *name_in_result points
// just after the separator. Running out of memory ends the process, or with
// may_fail returns null.
char* join_dir_and_name(const char* dir, const char* name, char** name_in_result,
                        bool may_fail = false, std::span<char> room = {});
