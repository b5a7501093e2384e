// SPDX-License-Identifier: MIT
// The comparison of -C: whether the destination already is what installing
// the source would make of it (contents, type, mode, owner, group and, with
// --preserve-context, the security context), so that the copy is skipped,
// and what it found different when it is not. Reentrant: each comparison reads through buffers of its own.
#pragma once

#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/install/settings.h"

// What -C found different between a source and its destination: a set of
// these bits (none: not compared, or left alone as identical).
enum compare_difference : unsigned {
  DIFFERED_NO_DEST = 1u << 0,   // no destination to compare with
  DIFFERED_UNREAD = 1u << 1,    // a side could not be looked at or opened
  DIFFERED_TYPE = 1u << 2,      // one of them is not a regular file
  DIFFERED_SPECIAL = 1u << 3,   // a set-ID or sticky bit: never left alone
  DIFFERED_SIZE = 1u << 4,
  DIFFERED_MODE = 1u << 5,
  DIFFERED_OWNER = 1u << 6,
  DIFFERED_GROUP = 1u << 7,
  DIFFERED_CONTEXT = 1u << 8,
  DIFFERED_CONTENTS = 1u << 9,  // the bytes (or a read error on either side)
};

// True when the destination already has the contents, type, mode, owner,
// group (and, with --preserve-context, context) that installing would give
// it, so that the copy can be skipped. Every failure means false. On true,
// *kept (when given) holds the destination open, reached without following a
// symbolic link, and *kept_status (when given) its status; on false,
// *differed (when given) holds what was found different (compare_difference
// bits).
bool already_identical(const install_settings& settings, const char* source,
                       const destination& dest, unique_fd* kept = nullptr,
                       struct stat* kept_status = nullptr, unsigned* differed = nullptr);

// True when the two open files yield the same bytes; a read error on either
// side counts as a difference.
bool same_contents(int source_fd, int dest_fd);
