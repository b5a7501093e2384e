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
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"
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

// One walk, with every link it follows.
struct walk_state {
  walk_links links;
  uid_t euid;
  int followed = 0;  // links followed so far
  link_verdict* verdict;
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

// Prints why the link named shown was refused.
void report_refusal(link_verdict verdict, const char* shown) {
  if (verdict == LINK_IN_SHARED_DIR)
    error(0, 0,
          _("not following symbolic link %s: it is in a directory that others can write "
            "and belongs neither to you nor to the directory's owner"),
          quoted(0, shown));
  else
    error(0, 0,
          _("not following symbolic link %s: it belongs to another user and leads to a "
            "directory that user does not own"),
          quoted(0, shown));
}

int walk_from(walk_state* walk, int at, const char* name, size_t length, const char* shown,
              size_t shown_length);

// Follows the link open as link (status: its own), found in the directory
// holder; shown names the link, its first holder_length bytes its
// directory. Returns an O_PATH descriptor of the directory reached, or -1.
int follow_link(walk_state* walk, int holder, int link, const struct stat& link_status,
                const char* shown, size_t holder_length) {
  if (walk->links == WALK_NO_LINKS || ++walk->followed > max_walk_links) {
    errno = ELOOP;
    return -1;
  }
  struct stat holder_status;
  if (fstatat(holder, "", &holder_status, AT_EMPTY_PATH) != 0) return -1;
  link_verdict verdict = judge_link(link_status, holder_status, nullptr, walk->euid);
  if (verdict == LINK_FOLLOWED) {
    owned_text text(link_text(link, link_status));
    if (!text.value) return -1;
    unique_fd reached(
        walk_from(walk, holder, text.value, strlen(text.value), shown, holder_length));
    struct stat reached_status;
    if (!reached || fstat(reached.get(), &reached_status) != 0) return -1;
    verdict = judge_link(link_status, holder_status, &reached_status, walk->euid);
    if (verdict == LINK_FOLLOWED) return reached.release();
  }
  report_refusal(verdict, shown);
  *walk->verdict = verdict;
  errno = EPERM;
  return -1;
}

// Opens the directory name[0, length) leads to from at; shown[0,
// shown_length) is the name of at's directory in messages.
int walk_from(walk_state* walk, int at, const char* name, size_t length, const char* shown,
              size_t shown_length) {
  if (length == 0) {
    errno = ENOENT;
    return -1;
  }
  unique_fd current;
  int dir = at;
  size_t i = 0;
  if (name[0] == '/') {
    current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return -1;
    dir = current.get();
    shown_length = 0;
    while (i < length && name[i] == '/') ++i;
  }
  char component[NAME_MAX + 1];
  while (i < length) {
    size_t start = i;
    while (i < length && name[i] != '/') ++i;
    size_t end = i;
    while (i < length && name[i] == '/') ++i;
    size_t component_length = end - start;
    if (component_length == 1 && name[start] == '.') continue;
    if (component_length > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(component, name + start, component_length);
    component[component_length] = '\0';

    int next = openat(dir, component, entry_flags | O_DIRECTORY);
    if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
      // A link, or no directory at all: only a link has a text.
      char byte;
      if (readlinkat(dir, component, &byte, 1) < 0) {
        if (errno == EINVAL) errno = ENOTDIR;
        return -1;
      }
      // The link itself says where it leads and whose it is.
      unique_fd entry(openat(dir, component, entry_flags));
      struct stat status;
      if (!entry || fstat(entry.get(), &status) != 0) return -1;
      if (S_ISDIR(status.st_mode)) {
        next = entry.release();  // a directory took the name in between
      } else if (!S_ISLNK(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
      } else {
        owned_text link_shown(joined(shown, shown_length, name, end));
        next = follow_link(walk, dir, entry.get(), status, link_shown.value,
                           shown_length + start);
      }
    }
    if (next < 0) return -1;
    current.reset(next);
    dir = next;
  }
  if (!current) return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return current.release();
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

int open_dir_safely(int at, const char* name, size_t length, const char* shown,
                    size_t shown_length, walk_links links, link_verdict* verdict) {
  *verdict = LINK_FOLLOWED;
  walk_state walk = {.links = links, .euid = effective_uid(), .verdict = verdict};
  return walk_from(&walk, at, name, length, shown, shown_length);
}
