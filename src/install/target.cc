// SPDX-License-Identifier: MIT
#include "src/install/target.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "lib/alloc.h"
#include "lib/names.h"
#include "src/install/safe_walk.h"

namespace {

// True when name is nothing but "." components separated (and possibly
// ended) by runs of slashes.
bool only_dot_components(const char* name) {
  const char* p = name;
  for (;;) {
    // An empty name or one that starts with a slash stops here, so "" is not taken for the current
    // directory.
    if (*p != '.') return false;
    ++p;
    if (*p == '\0') return true;
    // A second character in the component ends it: ".." and ".x" are rejected at this point.
    if (*p != '/') return false;
    while (*p == '/') ++p;
    // Trailing slashes are allowed: "./" ends here, while "./." goes round again for its second
    // dot.
    if (*p == '\0') return true;
  }
}

}  // namespace

int open_target_directory(const char* name, bool* refused) {
  if (refused) *refused = false;
  if (only_dot_components(name)) return AT_FDCWD;
  link_verdict verdict;
  int fd = open_dir_safely(AT_FDCWD, name, strlen(name), "", 0, WALK_JUDGED_LINKS, &verdict);
  if (refused) *refused = verdict != LINK_FOLLOWED;
  return fd;
}

int open_last_operand(const char* name, bool as_target, last_operand_walk* walk,
                      const walk_hooks* hooks) {
  *walk = last_operand_walk{};
  // *walk keeps its defaults here, so parent_fd is -1 and the caller has nothing to close.
  if (as_target && only_dot_components(name)) return AT_FDCWD;
  const walk_hooks given = hooks ? *hooks : walk_hooks{};
  walk_result walked;
  const walk_request to_parent = {.at = AT_FDCWD,
                                  .name = name,
                                  .length = strlen(name),
                                  .flags = WALK_TO_PARENT,
                                  .hooks = given};
  walk->parent_fd = walk_to_dir(to_parent, &walked);
  walk->offset = walked.last_offset;
  if (walk->parent_fd == -1) {
    walk->parent_errno = errno;
    walk->refused = walked.verdict != LINK_FOLLOWED;
    return -1;
  }
  // This -1 comes even after a successful walk to the parent: the caller tells the outcome from
  // walk->parent_fd, not from errno.
  if (!as_target) return -1;
  const char* last = name + walk->offset;
  // Starts from the descriptor just obtained, so the directory part is not looked up by name a
  // second time. For "a/b/c" the offset is 4: "c" is walked and "a/b/" is passed as the part
  // before it.
  const walk_request to_last = {.at = walk->parent_fd,
                                .name = last,
                                .length = strlen(last),
                                .shown = name,
                                .shown_length = walk->offset,
                                .after = &walked,
                                .hooks = given};
  int fd = walk_to_dir(to_last, &walked);
  walk->refused = walked.verdict != LINK_FOLLOWED;
  return fd;
}

char* join_dir_and_name(const char* dir, const char* name, char** name_in_result,
                        bool may_fail, std::span<char> room) {
  // Slashes after the last component are dropped: "dir///" gives a length of 3. A dir without a
  // component, such as "///", is kept whole.
  const char* final = final_component(dir);
  bool has_final = *final != '\0';
  size_t dir_length = final - dir;
  if (has_final) dir_length += final_component_length(final);

  const char* separator = "";
  // A name with its own leading slash needs none added: "d" and "/a" give "d/a". With no component
  // in dir, "." goes between, so "" and "/a" give "./a" and not the absolute "/a".
  if (has_final && dir[dir_length - 1] != '/' && name[0] != '/') separator = "/";
  else if (!has_final && name[0] == '/') separator = ".";
  size_t separator_length = strlen(separator);
  size_t name_length = strlen(name);

  size_t size = dir_length + separator_length + name_length + 1;
  // size is at least 1 for the terminator, so the default empty room is never chosen.
  char* result = size <= room.size() ? room.data()
                 : static_cast<char*>(may_fail ? malloc(size) : checked_malloc(size));
  if (!result) return nullptr;
  memcpy(result, dir, dir_length);
  memcpy(result + dir_length, separator, separator_length);
  char* tail = result + dir_length + separator_length;
  memcpy(tail, name, name_length + 1);
  if (name_in_result) *name_in_result = tail;
  return result;
}
