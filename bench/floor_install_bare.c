// SPDX-License-Identifier: MIT
/* The bare floor of installing files into one directory: per file only the
 * calls any copy into a fresh name needs, with nothing but the C library.
 * For each SOURCE: stat it, unlink DIRECTORY/<final name>, open the source,
 * create the destination exclusively with mode 0600, clone it (only for the
 * first file: a refusal is not tried again, a success is tried for every
 * file), copy_file_range until the end of the file, fchmod 0755 on the
 * descriptor, close both. No locale, no SELinux probe, no access control
 * lists, no checks beyond a failing step's exit status.
 * Usage: floor_install_bare SOURCE... DIRECTORY */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: floor_install_bare SOURCE... DIRECTORY\n", stderr);
    return 2;
  }
  int dir = open(argv[argc - 1], O_RDONLY | O_DIRECTORY);
  if (dir < 0) return 1;
  int status = 0;
  int try_clone = 1;
  for (int i = 1; i < argc - 1; ++i) {
    const char* slash = strrchr(argv[i], '/');
    const char* name = slash ? slash + 1 : argv[i];
    struct stat st;
    if (stat(argv[i], &st) != 0) { status = 1; continue; }
    unlinkat(dir, name, 0);
    int in = open(argv[i], O_RDONLY);
    int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (in < 0 || out < 0) status = 1;
    if (in >= 0 && out >= 0) {
      int cloned = try_clone && ioctl(out, FICLONE, in) == 0;
      if (!cloned) {
        try_clone = 0;
        ssize_t n;
        while ((n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0)) > 0) {}
        if (n < 0) status = 1;
      }
      if (fchmod(out, 0755) != 0) status = 1;
    }
    if (out >= 0) close(out);
    if (in >= 0) close(in);
  }
  return status;
}
