// SPDX-License-Identifier: MIT
// The comparison of -C: whether the destination already is what installing
// the source would make of it (contents, type, mode, owner, group and, with
// --preserve-context, the security context), so that the copy is skipped.
// Reentrant: each comparison reads through buffers of its own.
#pragma once

#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/install/settings.h"

// True when the destination already has the contents, type, mode, owner,
// group (and, with --preserve-context, context) that installing would give
// it, so that the copy can be skipped. Every failure means false. On true,
// *kept (when given) holds the destination open, reached without following a
// symbolic link, and *kept_status (when given) its status.
bool already_identical(const install_settings& settings, const char* source,
                       const destination& dest, unique_fd* kept = nullptr,
                       struct stat* kept_status = nullptr);

// True when the two open files yield the same bytes; a read error on either
// side counts as a difference.
bool same_contents(int source_fd, int dest_fd);
