/* The floor of installing files: the least any program that puts files into
 * a directory with a chosen mode must do. For each SOURCE: open it, take its
 * size, create DIRECTORY/<final name> exclusively, copy the bytes in the
 * kernel (falling back to read and write), set mode 0755 and close both.
 * Usage: floor_install SOURCE... DIRECTORY */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: floor_install SOURCE... DIRECTORY\n", stderr);
    return 2;
  }
  int dir = open(argv[argc - 1], O_PATH | O_DIRECTORY);
  if (dir < 0) return 1;
  int status = 0;
  for (int i = 1; i < argc - 1; ++i) {
    const char* slash = strrchr(argv[i], '/');
    const char* name = slash ? slash + 1 : argv[i];
    int in = open(argv[i], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) { status = 1; continue; }
    int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0 || copy_bytes(in, out, st.st_size) != 0 || fchmod(out, 0755) != 0) status = 1;
    if (out >= 0) close(out);
    close(in);
  }
  return status;
}
