#include "src/copy/attributes.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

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

int set_file_permissions(const char* name, int fd, mode_t mode) {
  int result = 0;
  int error_number = 0;
  acl_t acl = acl_from_mode(mode);
  if (!acl || acl_set_fd(fd, acl) != 0) {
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
  if (acl) acl_free(acl);
  if (result != 0) error(0, error_number, _("setting permissions for %s"), quote_locale(name));
  return result;
}
