// SPDX-License-Identifier: MIT
// Whether two statuses describe one file, the comparison behind every check
// that a name still holds the file looked at before, and behind test's -ef.
#pragma once

#include <sys/stat.h>

// True when a and b are statuses of one file: the same device and inode
// numbers.
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
