// SPDX-License-Identifier: MIT
#include "src/install/dest_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "lib/names.h"
#include "lib/unique_fd.h"
#include "src/install/ids.h"

const shared_dir_memo& learn_dest_directory(const destination& dest, shared_dir_memo* memo) {
  static constexpr shared_dir_memo unknown;
  if (strchr(dest.rel, '/')) return unknown;
  if (memo->known && memo->dirfd == dest.dirfd) return *memo;
  *memo = {.dirfd = dest.dirfd, .known = true};
  // Another user could put another file under dest's name where the
  // directory is not install's, or its group or others may write it. Only
  // where none could does a default list matter: new files inherit it.
  struct stat status;
  if (fstatat(dest.dirfd, "", &status, AT_EMPTY_PATH) != 0) return *memo;
  memo->shared = status.st_uid != effective_uid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (memo->shared) return *memo;
  // The descriptor may be a path handle, which has no attributes to read:
  // the directory is opened for reading through it (where it cannot be, a
  // list counts as possible).
  const char* base;
  unique_fd dir(open_dest_directory(dest, &base));
  memo->default_acl = !dir || fgetxattr(dir.get(), "system.posix_acl_default", nullptr, 0) >= 0 ||
                      (errno != ENODATA && errno != EOPNOTSUPP);
  return *memo;
}

int open_dest_directory(const destination& dest, const char** base) {
  *base = final_component(dest.rel);
  if (*base == dest.rel) return openat(dest.dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char* part = directory_part(dest.rel);
  int fd = openat(dest.dirfd, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int saved = errno;
  free(part);
  errno = saved;
  return fd;
}
