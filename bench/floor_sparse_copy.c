// SPDX-License-Identifier: MIT
/* Floor for copying a sparse file: walk the source's data with
 * SEEK_DATA/SEEK_HOLE and copy only the data, at the same offsets.
 *
 *   floor_sparse_copy SOURCE DEST
 *
 * stat the source, unlink the destination, open both, for each data extent
 * copy_file_range with explicit offsets, ftruncate to the source's size,
 * fchmod 0600. Exit status 1 on any failure. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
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
  off_t data = lseek(in, 0, SEEK_DATA);
  while (data >= 0) {
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) { perror("lseek"); return 1; }
    off_t from = data, to = data;
    while (from < hole) {
      ssize_t n = copy_file_range(in, &from, out, &to, hole - from, 0);
      if (n <= 0) { perror("copy_file_range"); return 1; }
    }
    data = lseek(in, hole, SEEK_DATA);
  }
  if (errno != ENXIO) { perror("lseek"); return 1; }
  if (ftruncate(out, st.st_size) != 0) { perror("ftruncate"); return 1; }
  if (fchmod(out, 0600) != 0) { perror("fchmod"); return 1; }
  return 0;
}
