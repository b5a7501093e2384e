// SPDX-License-Identifier: MIT
#include "src/install/safe_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/i18n.h"
#include "lib/scoped.h"
#include "lib/unique_fd.h"
#include "src/install/ids.h"

namespace {

// How one component is opened: the entry itself, never what a link leads to.
constexpr int entry_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// The write bits of group and others.
constexpr mode_t shared_write_bits = S_IWGRP | S_IWOTH;

// A heap text, freed on every path.
using owned_text = scoped<char*, free>;

// Where the walk stands below the directory that another user's link led
// to: once such a link is followed, a ".." that would climb above that
// directory is refused with the link's name.
struct link_fence {
  bool active = false;
  size_t depth = 0;      // components below that directory
  char* link = nullptr;  // the link's name as the user's name reaches it
};

// One walk, with every link it follows.
struct walk_state {
  unsigned flags;
  uid_t euid;
  int followed = 0;     // links followed so far
  int level = 0;        // links being followed now (0: the user's own name)
  bool made = false;    // a directory was made on the way: no link below it
  link_fence fence;
  const walk_maker* maker;
  walk_result* result;
  reporter* to;        // where a refusal is reported
  walk_settle settle;  // null: nobody settles a component
  void* settle_arg;
};

// A new heap text: prefix[0, prefix_length) followed by text[0, length).
char* joined(const char* prefix, size_t prefix_length, const char* text, size_t length) {
  char* result = static_cast<char*>(checked_malloc(prefix_length + length + 1));
  memcpy(result, prefix, prefix_length);
  memcpy(result + prefix_length, text, length);
  result[prefix_length + length] = '\0';
  return result;
}

// The text of the link open as link_fd (status: its own), a new heap text;
// null with errno when it cannot be read.
char* link_text(int link_fd, const struct stat& status) {
  // Some file systems report no size for a link.
  size_t size = status.st_size > 0 ? static_cast<size_t>(status.st_size) + 1 : PATH_MAX;
  for (;;) {
    char* text = static_cast<char*>(checked_malloc(size));
    ssize_t length = readlinkat(link_fd, "", text, size);
    if (length < 0) {
      int saved = errno;
      free(text);
      errno = saved;
      return nullptr;
    }
    // A link's text never changes and is shorter than PATH_MAX: only a file
    // system that reports a wrong size fills the buffer.
    if (MARL_ALWAYS(static_cast<size_t>(length) < size)) {
      text[length] = '\0';
      return text;
    }
    free(text);
    size *= 2;
  }
}

// Reports to to why the link named shown was refused.
void report_refusal(reporter* to, link_verdict verdict, const char* shown) {
  const char* format =
      verdict == LINK_IN_SHARED_DIR
          ? N_("not following symbolic link %s: it is in a directory that others can write "
               "and belongs neither to you nor to the directory's owner")
          : N_("not following symbolic link %s: it belongs to another user and leads to a "
               "directory that user does not own");
  report_error_copied(to, 0, format, shown);
}

// Asks the walk's settler about the component name[0, length) of dir, once
// (*asked); errno is kept. True when the component is to be looked up again.
bool settle_once(walk_state* walk, bool* asked, int dir, const char* name, size_t length) {
  if (!walk->settle || *asked) return false;
  *asked = true;
  int saved = errno;
  bool again = walk->settle(walk->settle_arg, dir, name, length);
  errno = saved;
  return again;
}

// Fails the walk for a refused link named shown: reported, EPERM.
int refuse(walk_state* walk, link_verdict verdict, const char* shown) {
  report_refusal(walk->to, verdict, shown);
  walk->result->verdict = verdict;
  errno = EPERM;
  return -1;
}

// The most times one component is looked at again because its name went
// between two looks (a link replaced by other work in between).
constexpr int max_vanished = 2;

int walk_from(walk_state* walk, int at, const char* name, size_t length, const char* shown,
              size_t shown_length);

// Follows the link open as link (status: its own), found in the directory
// holder; shown names the link, its first holder_length bytes its
// directory. Returns an O_PATH descriptor of the directory reached, or -1.
int follow_link(walk_state* walk, int holder, int link, const struct stat& link_status,
                const char* shown, size_t holder_length) {
  if ((walk->flags & WALK_REFUSE_LINKS) || walk->made || ++walk->followed > max_walk_links) {
    errno = ELOOP;
    return -1;
  }
  struct stat holder_status;
  if (fstatat(holder, "", &holder_status, AT_EMPTY_PATH) != 0) return -1;
  link_verdict verdict = judge_link(link_status, holder_status, nullptr, walk->euid);
  if (verdict != LINK_FOLLOWED) return refuse(walk, verdict, shown);
  owned_text text(link_text(link, link_status));
  if (!text.value) return -1;
  ++walk->level;
  unique_fd reached(walk_from(walk, holder, text.value, strlen(text.value), shown, holder_length));
  --walk->level;
  struct stat reached_status;
  if (!reached || fstat(reached.get(), &reached_status) != 0) return -1;
  verdict = judge_link(link_status, holder_status, &reached_status, walk->euid);
  if (verdict != LINK_FOLLOWED) return refuse(walk, verdict, shown);
  // Another user's link: what lies above where it led is not its owner's
  // to offer.
  const uid_t owner = link_status.st_uid;
  if (owner != 0 && owner != walk->euid) {
    free(walk->fence.link);
    walk->fence = {.active = true, .depth = 0, .link = duplicate_string(shown)};
  }
  return reached.release();
}

// Makes the missing component in dir (name[0, end) its name, shown[0,
// shown_length) what comes before). 0, or -1 with errno (EEXIST: it
// appeared in between).
int make_component(walk_state* walk, int dir, const char* component, const char* name,
                   size_t end, const char* shown, size_t shown_length) {
  const walk_maker& maker = *walk->maker;
  owned_text so_far(joined(shown, shown_length, name, end));
  if (maker.prepare) maker.prepare(maker.arg, so_far.value);
  if (mkdirat(dir, component, maker.mode) != 0) return -1;
  walk->made = true;
  return 0;
}

// Opens the directory name[0, length) leads to from at; shown[0,
// shown_length) is the name of at's directory in messages.
int walk_from(walk_state* walk, int at, const char* name, size_t length, const char* shown,
              size_t shown_length) {
  if (length == 0) {
    errno = ENOENT;
    return -1;
  }
  const bool top = walk->level == 0;
  walk_result* result = walk->result;
  unique_fd current;
  int dir = at;
  size_t i = 0;
  if (name[0] == '/') {
    current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return -1;
    dir = current.get();
    shown_length = 0;
    // A link that leads elsewhere from the root leaves any fence behind.
    free(walk->fence.link);
    walk->fence = {};
    while (i < length && name[i] == '/') ++i;
  }
  char component[NAME_MAX + 1];
  size_t previous_end = 0;  // the end of the last component walked (top level)
  while (i < length) {
    size_t start = i;
    while (i < length && name[i] != '/') ++i;
    size_t end = i;
    while (i < length && name[i] == '/') ++i;
    size_t component_length = end - start;
    if (component_length == 1 && name[start] == '.') continue;
    if (top) result->end = end;
    if (component_length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(component, name + start, component_length);
    component[component_length] = '\0';

    link_fence& fence = walk->fence;
    const bool up = component_length == 2 && name[start] == '.' && name[start + 1] == '.';
    if (up) {
      if (fence.active && fence.depth == 0)
        return refuse(walk, LINK_INTO_FOREIGN_DIR, fence.link);
      if (fence.active) --fence.depth;
      walk->made = false;
    }
    bool settled = false;  // the settler was asked about this component
    int vanished = 0;      // times the name went between two looks at it
  look_up:
    bool link_followed = false;
    int next = openat(dir, component, entry_flags | O_DIRECTORY);
    // Missing: to be made, or the walk fails.
    if (next < 0 && errno == ENOENT && !up &&
        settle_once(walk, &settled, dir, name + start, component_length))
      goto look_up;
    if (next < 0 && errno == ENOENT && top && (walk->flags & WALK_MAKE_MISSING) && !up) {
      const bool made_now = make_component(walk, dir, component, name, end, shown, shown_length) == 0;
      if (!made_now && errno != EEXIST) {
        result->not_made = true;
        return -1;
      }
      next = openat(dir, component, entry_flags | O_DIRECTORY);
      if (made_now && walk->maker->made) {
        int saved = errno;
        owned_text so_far(joined(shown, shown_length, name, end));
        walk->maker->made(walk->maker->arg, next, so_far.value);
        errno = saved;
      }
    }
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      // A link, or no directory at all: only a link has a text.
      char byte;
      if (readlinkat(dir, component, &byte, 1) < 0) {
        // The name went meanwhile (other work replacing it): looked at again.
        if (errno == ENOENT && vanished++ < max_vanished) goto look_up;
        if (errno == EINVAL) errno = ENOTDIR;
        return -1;
      }
      // The link itself says where it leads and whose it is.
      unique_fd entry(openat(dir, component, entry_flags));
      if (!entry && errno == ENOENT && vanished++ < max_vanished) goto look_up;
      struct stat status;
      if (!entry || fstat(entry.get(), &status) != 0) return -1;
      if (S_ISDIR(status.st_mode)) {
        next = entry.release();  // a directory took the name in between
      } else if (!S_ISLNK(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
      } else if (settle_once(walk, &settled, dir, name + start, component_length)) {
        goto look_up;
      } else {
        owned_text link_shown(joined(shown, shown_length, name, end));
        next = follow_link(walk, dir, entry.get(), status, link_shown.value,
                           shown_length + start);
        link_followed = true;
        // A link that leads nowhere cannot be made: mkdir would say it exists.
        if (next < 0 && errno == ENOENT && top && (walk->flags & WALK_MAKE_MISSING) &&
            result->verdict == LINK_FOLLOWED) {
          errno = EEXIST;
          result->not_made = true;
        }
      }
    }
    if (next < 0) {
      // A directory that cannot be searched is the one that failed.
      if (errno == EACCES && top && previous_end > 0 && !result->not_made && !link_followed)
        result->end = previous_end;
      return -1;
    }
    if (!up && !link_followed && fence.active) ++fence.depth;
    current.reset(next);
    dir = next;
    previous_end = end;
  }
  if (!current) return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return current.release();
}

// The offset of the last component of name[0, length) (see
// last_component_offset).
size_t last_offset_of(const char* name, size_t length) {
  size_t start = 0, p = 0;
  while (p < length && name[p] == '/') ++p;
  for (;;) {
    while (p < length && name[p] != '/') ++p;
    size_t next = p;
    while (next < length && name[next] == '/') ++next;
    if (next == length) return start;
    start = p = next;
  }
}

}  // namespace

link_verdict judge_link(const struct stat& link, const struct stat& holder,
                        const struct stat* reached, uid_t euid) {
  const uid_t owner = link.st_uid;
  if ((holder.st_mode & shared_write_bits) && owner != euid && owner != holder.st_uid)
    return LINK_IN_SHARED_DIR;
  if (reached && owner != 0 && owner != euid && reached->st_uid != owner)
    return LINK_INTO_FOREIGN_DIR;
  return LINK_FOLLOWED;
}

int walk_to_dir(const walk_request& request, walk_result* result) {
  // (The request's earlier result may be this one.)
  link_fence fence;
  if (request.after && request.after->fence_link.value)
    fence = {.active = true,
             .depth = request.after->fence_depth,
             .link = duplicate_string(request.after->fence_link.value)};
  result->end = result->last_offset = 0;
  result->not_made = result->below_made = false;
  result->verdict = LINK_FOLLOWED;
  result->fence_depth = 0;
  free(result->fence_link.value);
  result->fence_link.value = nullptr;
  size_t length = request.length;
  if (request.flags & WALK_TO_PARENT) {
    length = last_offset_of(request.name, request.length);
    result->last_offset = length;
    if (length == 0) {
      free(fence.link);
      if (request.at == AT_FDCWD) return AT_FDCWD;
      return openat(request.at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  reporter at_once;
  walk_state walk = {.flags = request.flags,
                     .euid = effective_uid(),
                     .fence = fence,
                     .maker = request.maker,
                     .result = result,
                     .to = request.hooks.to ? request.hooks.to : &at_once,
                     .settle = request.hooks.settle,
                     .settle_arg = request.hooks.settle_arg};
  if (!walk.maker) walk.flags &= ~WALK_MAKE_MISSING;
  int fd = walk_from(&walk, request.at, request.name, length, request.shown,
                     request.shown_length);
  int saved = errno;
  result->below_made = walk.made;
  if (fd != -1 && walk.fence.active) {
    result->fence_depth = walk.fence.depth;
    result->fence_link.value = walk.fence.link;
  } else {
    free(walk.fence.link);
  }
  errno = saved;
  return fd;
}

int open_dir_safely(int at, const char* name, size_t length, const char* shown,
                    size_t shown_length, walk_links links, link_verdict* verdict) {
  walk_result result;
  const walk_request request = {.at = at,
                                .name = name,
                                .length = length,
                                .shown = shown,
                                .shown_length = shown_length,
                                .flags = links == WALK_NO_LINKS ? WALK_REFUSE_LINKS : 0u};
  int fd = walk_to_dir(request, &result);
  *verdict = result.verdict;
  return fd;
}

size_t last_component_offset(const char* name) { return last_offset_of(name, strlen(name)); }
