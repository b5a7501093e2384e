// SPDX-License-Identifier: MIT
// Calls rename_to_backup for unit tests and turns the answer into a string:
// the backup name given, or "errno:N" on failure.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "src/backup/backup.h"
#include "tests/support/scratch_dir.h"

namespace test_support {

// Backs up name relative to dirfd; the name given, or "errno:N".
inline std::string backup_at(int dirfd, const std::string& name, backup_type type) {
  errno = 0;
  char* result = rename_to_backup(dirfd, name.c_str(), type);
  int error = errno;
  if (!result) return "errno:" + std::to_string(error);
  std::string text = result;
  free(result);
  return text;
}

// Backs up name inside dir, through a descriptor of dir.
inline std::string backup_in(const scratch_dir& dir, const std::string& name, backup_type type) {
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  std::string text = backup_at(fd, name, type);
  close(fd);
  return text;
}

}  // namespace test_support
