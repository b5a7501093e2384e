// SPDX-License-Identifier: MIT
/* The floor of installing files: the least any program must do that puts
 * files into a directory the way install is asked to, with nothing but the
 * C library. Start-up: select the locale and the text domain, ask the kernel
 * whether SELinux is there (the file-system probe), clear the file-creation
 * mask. For each SOURCE: open it and take its size, look for an existing
 * destination, create DIRECTORY/<final name> exclusively with mode 0600,
 * copy the bytes in the kernel (falling back to read and write; a source
 * with fewer blocks than its size needs is walked with SEEK_DATA/SEEK_HOLE
 * and only its data copied, at the same offsets, then the destination is
 * extended to the source's size), set the final mode 0755 on the open
 * descriptor, close. The access control list of a new file is reset to the
 * mode only when the directory has a default list (one check per run, on
 * the directory): elsewhere a file created 0600 under a zero mask has no
 * list and its bits are already the mode.
 * Built a second time as floor_install_libs with FLOOR_WITH_LIBRARIES: the
 * same work, but the SELinux probe and the ACL reset (where one is made)
 * go through libselinux and libacl, linked, so the dynamic loading of those
 * libraries is part of that floor (for information: install loads them at
 * run time, and only when it needs them).
 * Built a third time as floor_install_nolocale with FLOOR_WITHOUT_LOCALE:
 * the same work without selecting the locale and the text domain, which
 * install does only when it prints.
 * Usage: floor_install SOURCE... DIRECTORY */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef FLOOR_WITH_LIBRARIES
#include <selinux/selinux.h>
#include <acl/libacl.h>
#include <sys/acl.h>
#endif

static int copy_bytes(int in, int out, off_t size) {
  off_t done = 0;
  while (done < size) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)(size - done), 0);
    if (n <= 0) break;
    done += n;
  }
  char buffer[65536];
  for (;;) { /* the rest, if any, through a buffer */
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (write(out, buffer, (size_t)n) != n) return -1;
  }
}

/* Copies only the data extents of a sparse source, at their offsets, and
 * gives the destination the source's size. */
static int copy_extents(int in, int out, off_t size) {
  off_t data = lseek(in, 0, SEEK_DATA);
  while (data >= 0) {
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return -1;
    off_t from = data, to = data;
    while (from < hole) {
      ssize_t n = copy_file_range(in, &from, out, &to, (size_t)(hole - from), 0);
      if (n <= 0) return -1;
    }
    data = lseek(in, hole, SEEK_DATA);
  }
  if (errno != ENXIO) return -1;
  return ftruncate(out, size);
}

/* The system calls of the SELinux probe: the file system, then the list of
 * file systems the kernel knows. */
static void probe_selinux(void) {
#ifdef FLOOR_WITH_LIBRARIES
  (void)is_selinux_enabled();
  return;
#endif
  struct statfs fs;
  if (statfs("/sys/fs/selinux", &fs) == 0 || statfs("/selinux", &fs) == 0) return;
  int fd = open("/proc/filesystems", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[1024];
  while (read(fd, buffer, sizeof buffer) > 0) {}
  close(fd);
}

/* Resets the access control list of fd to the three entries of mode 0600. */
static int reset_acl(int fd) {
#ifdef FLOOR_WITH_LIBRARIES
  acl_t acl = acl_from_mode(0600);
  if (!acl) return -1;
  int result = acl_set_fd(fd, acl);
  acl_free(acl);
  return result;
#endif
  const uint32_t entries[] = {2,                       /* version */
                              1 | (6u << 16), UINT32_MAX, /* user: rw */
                              4, UINT32_MAX,           /* group: none */
                              32, UINT32_MAX};         /* other: none */
  return fsetxattr(fd, "system.posix_acl_access", entries, sizeof entries, 0);
}

int main(int argc, char** argv) {
#ifndef FLOOR_WITHOUT_LOCALE
  setlocale(LC_ALL, "");
  bindtextdomain("marlstone", "/usr/share/locale");
  textdomain("marlstone");
#endif
  probe_selinux();
  umask(0);
  if (argc < 3) {
    fputs("usage: floor_install SOURCE... DIRECTORY\n", stderr);
    return 2;
  }
  int dir = open(argv[argc - 1], O_RDONLY | O_DIRECTORY);
  if (dir < 0) return 1;
  /* A default list (any answer but "none" or "not supported") is inherited
   * by every new file, and only then must the reset remove it. */
  int inherits = fgetxattr(dir, "system.posix_acl_default", NULL, 0) >= 0 ||
                 (errno != ENODATA && errno != EOPNOTSUPP);
  int status = 0;
  for (int i = 1; i < argc - 1; ++i) {
    const char* slash = strrchr(argv[i], '/');
    const char* name = slash ? slash + 1 : argv[i];
    int in = open(argv[i], O_RDONLY);
    struct stat st, old;
    if (in < 0 || fstat(in, &st) != 0) { status = 1; continue; }
    if (fstatat(dir, name, &old, AT_SYMLINK_NOFOLLOW) == 0) unlinkat(dir, name, 0);
    int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    int sparse = st.st_blocks < st.st_size / 512;
    if (out < 0 || (sparse ? copy_extents(in, out, st.st_size) : copy_bytes(in, out, st.st_size)) != 0)
      status = 1;
    if (out >= 0) {
      if (inherits) reset_acl(out);
      if (fchmod(out, 0755) != 0) status = 1;
      close(out);
    }
    close(in);
  }
  return status;
}
