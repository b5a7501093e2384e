// SPDX-License-Identifier: MIT
// Security contexts of files on an SELinux system: the process's one
// file-context labeling handle, reading a file's context (a file labeled
// "unlabeled" has none), choosing the creation context of a file or directory
// about to be made, and restoring an existing file's type from the policy.
// Failures are reported by the return value with errno set; only the handle
// warning is printed here, and prepare_dest_context reports its warnings to
// the reporter it is given.
#pragma once

#include <selinux/label.h>
#include <sys/types.h>

#include "lib/report_log.h"

// The process's file-context labeling handle, opened on the first call; a
// failed open prints one warning and is never retried (null from then on).
selabel_handle* shared_label_handle();

// True for the context errors no caller reports: EOPNOTSUPP and ENODATA.
bool ignorable_context_error(int error);

// The context of name (symlinks followed), of the symlink name itself, or of
// an open descriptor, into *context (release with freecon). Returns the
// context length, or -1 with errno: EOPNOTSUPP for an empty context,
// ENODATA (and *context null) for "unlabeled".
int context_of_name(const char* name, char** context);
int context_of_link(const char* name, char** context);
int context_of_fd(int fd, char** context);

// Makes the policy's type for name (a relative name is made absolute first)
// the creation context of the next object of kind (a mode's file-type bits).
// Returns 0, or -1 with errno (ENODATA when the policy has no entry).
int set_creation_context_for(selabel_handle* handle, const char* name, mode_t kind);

// Gives the existing file absolute_name (a symlink itself, not its target)
// the policy's type, keeping the rest of its context. Returns 0 or -1.
int restore_context_of(selabel_handle* handle, const char* absolute_name);

// restore_context_of for any name (a relative one is made absolute first);
// true on success, false with errno.
bool restore_context(selabel_handle* handle, const char* name);

// Sets the creation context for the copy of source to the new file dest_full:
// the source's own context with preserve_context, else the policy's context
// from handle (none when handle is null). Reports a warning to to for every
// failure that is not ignorable; the copy goes on either way.
void prepare_dest_context(const char* source, const char* dest_full, mode_t source_mode,
                          selabel_handle* handle, bool preserve_context, reporter* to);
