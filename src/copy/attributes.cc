// SPDX-License-Identifier: MIT
#include "src/copy/attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/mode.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "src/copy/acl_library.h"

namespace {

// The permission bits that writing data never changes (unlike set-user-ID
// and set-group-ID, which a write or a clone may clear).
constexpr mode_t stable_bits = S_IRWXU | S_IRWXG | S_IRWXO;

// Whether the open file fd certainly has no access control list beyond its
// permission bits: the file system keeps none for it (ENODATA) or supports
// none (EOPNOTSUPP). False when it has one or the question fails.
bool has_no_access_acl(int fd) {
  int saved = errno;
  bool none = fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 &&
              (errno == ENODATA || errno == EOPNOTSUPP);
  errno = saved;
  return none;
}

}  // namespace

int set_file_times(int fd, int dirfd, const char* name, const struct timespec times[2],
                   int flags) {
  if (fd >= 0) {
    if (futimens(fd, times) == 0) return 0;
    if (name && errno == ENOSYS) return utimensat(dirfd, name, times, flags);
    return -1;
  }
  if (!name) {
    errno = EBADF;
    return -1;
  }
  return utimensat(dirfd, name, times, flags);
}

bool acl_unsupported_error(int errnum) {
  return errnum == EBUSY || errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP;
}

int set_file_permissions(const char* name, int fd, mode_t mode, reporter* to) {
  int result = 0;
  int error_number = 0;
  // Without the library (errno ELIBACC) the list cannot be made: a real
  // failure of the list, as a failing acl_from_mode is.
  const acl_library* library = acl_library_functions();
  acl_t acl = library ? library->acl_from_mode(mode) : nullptr;
  if (!acl || library->acl_set_fd(fd, acl) != 0) {
    error_number = errno;
    if (acl && acl_unsupported_error(error_number)) {
      // No access control lists on this file: the permission bits are all.
      result = fchmod(fd, mode);
      error_number = errno;
    } else {
      // A real failure of the list: the bits are set all the same, but the
      // list's error is what counts.
      fchmod(fd, mode);
      result = -1;
    }
  }
  if (acl) library->acl_free(acl);
  if (result != 0)
    report_error(to, error_number, N_("setting permissions for %s"), name, nullptr, QUOTE_LOCALE);
  return result;
}

// A new file gets an access control list only from a default list of its
// directory (then it holds the inherited entries, which the reset removes).
// Without one, resetting the list to mode changes nothing but the bits: the
// same file results from an fchmod when the bits differ (a process mask, or
// a default list of three entries, which leaves no list on the file but
// masks the bits), and from nothing when they are already mode.
int set_new_file_permissions(const char* name, int fd, mode_t mode, const struct stat* status,
                             reporter* to, bool acl_possible) {
  if (!status || (mode & ~stable_bits) != 0 || (acl_possible && !has_no_access_acl(fd)))
    return set_file_permissions(name, fd, mode, to);
  if ((status->st_mode & all_mode_bits) == mode) return 0;
  if (fchmod(fd, mode) == 0) return 0;
  report_error(to, errno, N_("setting permissions for %s"), name, nullptr, QUOTE_LOCALE);
  return -1;
}
