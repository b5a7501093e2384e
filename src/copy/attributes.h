// SPDX-License-Identifier: MIT
// Attributes of a freshly written destination, settled on its open
// descriptor: access and modification times, and the permission bits with an
// access control list reset to exactly those bits.
#pragma once

#include <stdbool.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "lib/report_log.h"

// Sets access and modification times (times[0], times[1]) with futimens(fd);
// falls back to utimensat(dirfd, name, times, flags) only when fd is negative
// or futimens reports ENOSYS. Returns 0 or -1 with errno; prints nothing.
int set_file_times(int fd, int dirfd, const char* name, const struct timespec times[2],
                   int flags);

// Gives the open file fd exactly the permission bits mode and a minimal
// access control list. Returns 0, or -1 after reporting "setting permissions
// for %s" naming name to to.
int set_file_permissions(const char* name, int fd, mode_t mode, reporter* to);

// The same for a file this run created, whose status (taken since its
// creation; null when unknown) is given: a file without an access control
// list keeps its list untouched and only has its bits changed, when they
// differ from mode. With acl_possible false the caller knows that the file
// has no list (its directory has no default one), which is then not looked
// for. Same result and messages as set_file_permissions.
int set_new_file_permissions(const char* name, int fd, mode_t mode, const struct stat* status,
                             reporter* to, bool acl_possible = true);

// True for the error numbers that mean access control lists are not
// supported on the file: EBUSY, EINVAL, ENOSYS, EOPNOTSUPP.
bool acl_unsupported_error(int errnum);
