// SPDX-License-Identifier: MIT
/* Floor for a whole-file copy: the least a copying program must do.
 *
 *   floor_copy SOURCE DEST
 *
 * stat the source, unlink the destination, open both, copy_file_range
 * until the end, fchmod 0600. No cloning, no hole handling, no messages
 * beyond a failing step's name; exit status 1 on any failure. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct stat st;
  if (stat(argv[1], &st) != 0) { perror("stat"); return 1; }
  unlink(argv[2]);
  int in = open(argv[1], O_RDONLY);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (in < 0 || out < 0) { perror("open"); return 1; }
  for (;;) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, 0x7fffffffc0000000ULL >> 1, 0);
    if (n == 0) break;
    if (n < 0) { perror("copy_file_range"); return 1; }
  }
  if (fchmod(out, 0600) != 0) { perror("fchmod"); return 1; }
  return 0;
}
