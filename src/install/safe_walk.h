// SPDX-License-Identifier: MIT
// Walking to a directory without being carried off by a symbolic link that
// another user put on the way: the one walk of install's destination side
// (the target directory, a destination's directory, the leading directories
// of -D and the directories of -d). Each component is opened on its own, as
// an O_PATH descriptor, from the descriptor of the directory reached so far,
// without following a link; a link is opened itself, its owner and text are
// read from that descriptor, and its text is walked by the same rules from
// the directory that holds it (or from the root), at most max_walk_links
// links in one walk. The link rules:
// - a link owned by root or by the effective user is followed;
// - a link owned by another user is followed only into a directory that the
//   same user owns;
// - in a directory that group or others may write, a link is followed only
//   when it belongs to the effective user or to that directory's owner;
// - once another user's link has been followed, a ".." that would leave the
//   directory it led to (or climb above it from below) is refused as that
//   link would be.
// On request the walk makes a missing component (mkdirat on the parent's
// descriptor, then opened without following a link; no link is followed
// below a directory it made) and stops at the directory that holds the last
// component. A refused link is reported here (to the walk's reporter),
// naming the link as the user's name reaches it. A caller whose other work
// may still change the names on the way (the worker pool) is asked to settle
// a component before the walk relies on its absence or on a link found
// there. The process's working directory is never changed.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/report_log.h"
#include "lib/scoped.h"

// The most symbolic links one walk follows (the kernel's own limit).
inline constexpr int max_walk_links = 40;

// How a link was judged.
enum link_verdict : int {
  LINK_FOLLOWED = 0,
  LINK_INTO_FOREIGN_DIR = 1,  // another user's link into a directory that user does not own
                              // (or a ".." out of where such a link led)
  LINK_IN_SHARED_DIR = 2,     // in a directory others may write, neither the follower's
                              // nor the directory owner's
};

// Which links a walk may follow.
enum walk_links : int {
  WALK_JUDGED_LINKS = 0,  // those the link rules allow
  WALK_NO_LINKS = 1,      // none: a link fails with ELOOP
};

// What a walk does on the way (bits of walk_request::flags).
enum : unsigned {
  WALK_REFUSE_LINKS = 1u,  // follow no link at all (ELOOP)
  WALK_MAKE_MISSING = 2u,  // make a missing component of the name itself
  WALK_TO_PARENT = 4u,     // stop at the directory that holds the last component
};

// Told of the directories a walk makes (WALK_MAKE_MISSING).
struct walk_maker {
  mode_t mode;  // the mode they are made with
  // Called just before a directory named dir_so_far (the user's name up to
  // it) is made; may be null.
  void (*prepare)(void* arg, const char* dir_so_far);
  // Called once it is made, with fd its O_PATH descriptor (-1 when it could
  // not be opened: the walk fails then); may be null.
  void (*made)(void* arg, int fd, const char* dir_so_far);
  void* arg;
};

// Where a walk ended. On failure name[0, end) names the directory that
// could not be made (not_made) or entered; verdict says why a link was
// refused (reported already; else LINK_FOLLOWED). last_offset: with
// WALK_TO_PARENT, the offset of the last component in name; below_made: the
// walk ended below a directory it made (where no link is followed).
// fence_link (null: none) and fence_depth: the walk ended fence_depth
// components below where another user's link of that name led; a walk that
// goes on from there (walk_request::after) keeps its ".." inside.
struct walk_result {
  size_t end = 0;
  size_t last_offset = 0;
  bool not_made = false;
  bool below_made = false;
  link_verdict verdict = LINK_FOLLOWED;
  size_t fence_depth = 0;
  scoped<char*, free> fence_link;
};

// Asked before the walk relies on the component name[0, length) (not
// NUL-ended) of the directory dir_fd (AT_FDCWD: the working directory): just
// before it makes that missing component, fails because it is missing, or
// follows the symbolic link found there. True when it waited for other work
// that may have changed that name: the walk then looks the component up
// again, afresh. Asked at most once per component of a walk.
using walk_settle = bool (*)(void* arg, int dir_fd, const char* name, size_t length);

// What the caller of a walk gives it besides the name: where its messages go
// (to; null: printed at once) and who settles a component (null: nobody).
// Names in recorded messages are the reporter's own copies.
struct walk_hooks {
  reporter* to = nullptr;
  walk_settle settle = nullptr;
  void* settle_arg = nullptr;
};

// One walk: name[0, length) from at (a directory descriptor or AT_FDCWD).
// shown[0, shown_length) is what the user's name has before name (the name
// of at's directory with its slash, or nothing); messages name links and
// directories with it.
struct walk_request {
  int at;
  const char* name;
  size_t length;
  const char* shown = "";
  size_t shown_length = 0;
  unsigned flags = 0;
  const walk_maker* maker = nullptr;  // with WALK_MAKE_MISSING
  const walk_result* after = nullptr;  // the walk that reached at, when it goes on from there
  walk_hooks hooks = {};
};

// Judges a link (link: its own status) in the directory that holds it
// (holder) for the effective user euid. reached is the status of the
// directory the link leads to; null judges only what does not depend on it.
link_verdict judge_link(const struct stat& link, const struct stat& holder,
                        const struct stat* reached, uid_t euid);

// Walks as request asks. Returns an O_PATH descriptor of the directory
// reached (with WALK_TO_PARENT and a name of one component: AT_FDCWD when at
// is AT_FDCWD), or -1 with errno and *result saying where it stopped.
int walk_to_dir(const walk_request& request, walk_result* result);

// walk_to_dir of the whole name, making nothing: the directory the first
// length bytes of name lead to from at, or -1 with errno (*verdict says
// whether a link was refused).
int open_dir_safely(int at, const char* name, size_t length, const char* shown,
                    size_t shown_length, walk_links links, link_verdict* verdict);

// The offset in name where its last component starts (leading slashes
// belong to the first component; trailing slashes to the last).
size_t last_component_offset(const char* name);
