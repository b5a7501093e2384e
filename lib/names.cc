// SPDX-License-Identifier: MIT
#include "lib/names.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/unique_fd.h"

// Takes file names apart and keeps opened descriptors clear of 0, 1 and 2. final_component returns
// a pointer into its argument, and directory_part uses that position to copy the text before it
// into a new allocation. open_above_stdio passes the result of open, failures included, through
// move_above_stdio.
const char* final_component(const char* name) {
  const char* base = name;
  while (*base == '/') ++base;
  bool after_slash = false;
  for (const char* p = base; *p; ++p) {
    if (*p == '/') {
      after_slash = true;
    } else if (after_slash) {
      base = p;
      after_slash = false;
    }
  }
  return base;
}

size_t final_component_length(const char* text) {
  size_t length = strlen(text);
  while (length > 1 && text[length - 1] == '/') --length;
  return length == 0 ? 1 : length;
}

char* directory_part(const char* name) {
  const char* base = final_component(name);
  size_t length = static_cast<size_t>(base - name);
  while (length > 0 && name[length - 1] == '/') --length;
  // "/x" leaves no length but a moved base, giving "/"; "x" gives ".".
  if (length == 0) return duplicate_string(base != name ? "/" : ".");
  char* part = static_cast<char*>(checked_malloc(length + 1));
  memcpy(part, name, length);
  part[length] = '\0';
  return part;
}

int move_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  close_keeping_errno(fd);
  return moved;
}

int open_above_stdio(const char* name, int flags, unsigned mode) {
  return move_above_stdio(open(name, flags, mode));
}

void proc_fd_name(int fd, char* name) {
  constexpr char head[] = "/proc/self/fd/";
  memcpy(name, head, sizeof head - 1);
  // Three digits per byte suffice: 12 for a four-byte int, whose maximum has 10.
  char digits[3 * sizeof(int)];
  size_t count = 0;
  // Digits come out lowest first; the count test lets 0 produce one.
  for (unsigned n = static_cast<unsigned>(fd); count == 0 || n != 0; n /= 10)
    digits[count++] = static_cast<char>('0' + n % 10);
  char* at = name + sizeof head - 1;
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
}
