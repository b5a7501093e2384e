// SPDX-License-Identifier: MIT
// Walking to a directory without being carried off by a symbolic link that
// another user put on the way. Each component is opened on its own, from the
// directory reached so far, without following a link; a link is opened
// itself, its owner and text are read from that descriptor, and its text is
// walked by the same rules from the directory that holds it (or from the
// root), at most max_walk_links links in one walk. The link rules:
// - a link owned by root or by the effective user is followed;
// - a link owned by another user is followed only into a directory that the
//   same user owns;
// - in a directory that group or others may write, a link is followed only
//   when it belongs to the effective user or to that directory's owner.
// A refused link is reported here, naming the link as the user's name reaches
// it.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

// The most symbolic links one walk follows (the kernel's own limit).
inline constexpr int max_walk_links = 40;

// How a link was judged.
enum link_verdict : int {
  LINK_FOLLOWED = 0,
  LINK_INTO_FOREIGN_DIR = 1,  // another user's link into a directory that user does not own
  LINK_IN_SHARED_DIR = 2,     // in a directory others may write, neither the follower's
                              // nor the directory owner's
};

// Which links a walk may follow.
enum walk_links : int {
  WALK_JUDGED_LINKS = 0,  // those the link rules allow
  WALK_NO_LINKS = 1,      // none: a link fails with ELOOP
};

// Judges a link (link: its own status) in the directory that holds it
// (holder) for the effective user euid. reached is the status of the
// directory the link leads to; null judges only what does not depend on it.
link_verdict judge_link(const struct stat& link, const struct stat& holder,
                        const struct stat* reached, uid_t euid);

// Opens the directory that the first length bytes of name lead to from at (a
// directory descriptor or AT_FDCWD), one component at a time under links.
// shown[0, shown_length) is what the user's name has before name (the name
// of at's directory with its slash, or nothing); refused links are named with
// it. Returns an O_PATH descriptor of the directory, or -1 with errno; a
// refused link has been reported then and *verdict says why (else it is
// LINK_FOLLOWED).
int open_dir_safely(int at, const char* name, size_t length, const char* shown,
                    size_t shown_length, walk_links links, link_verdict* verdict);
