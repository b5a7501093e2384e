// SPDX-License-Identifier: MIT
// Program identity, the failure status, diagnostics built from variable
// argument lists and formatting into new strings.
#include "lib/diagnostics.h"
#include "lib/diagnostics_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/i18n.h"

const char* invocation_name = nullptr;
int failure_status = 1;

namespace {

// The directory and name prefix of a program run from its build tree by
// a libtool wrapper.
constexpr char libtool_dir[] = "/.libs/";
constexpr char libtool_prefix[] = "lt-";

// Size of print_formatted's local buffer.
constexpr size_t local_buffer_size = 2000;

// True when format is nothing but zero or more "%s" in a row; stores their
// number in *count.
bool only_string_conversions(const char* format, size_t* count) {
  size_t n = 0;
  for (const char* p = format; *p != '\0'; p += 2, ++n) {
    if (p[0] != '%' || p[1] != 's') return false;
  }
  *count = n;
  return true;
}

// The fast path of format_new_string: concatenates count string arguments.
char* concatenate_strings(size_t count, va_list args) {
  va_list lengths;
  va_copy(lengths, args);
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t length = strlen(va_arg(lengths, const char*));
    if (__builtin_add_overflow(total, length, &total)) total = SIZE_MAX;
  }
  va_end(lengths);
  if (total > INT_MAX) {
    errno = EOVERFLOW;
    return nullptr;
  }
  char* result = static_cast<char*>(checked_malloc(total + 1));
  char* end = result;
  for (size_t i = 0; i < count; ++i) {
    const char* piece = va_arg(args, const char*);
    size_t length = strlen(piece);
    memcpy(end, piece, length);
    end += length;
  }
  *end = '\0';
  return result;
}

// Sets stream's error indicator, for which the C library has no call: after
// pending output is flushed, one byte is written while the stream's
// descriptor is briefly closed, which fails and marks the stream, and the
// byte is dropped. Both programs are single-threaded, so nothing else can
// take the descriptor's number meanwhile. errno is kept.
void set_error_indicator(FILE* stream) {
  int saved_errno = errno;
  int fd = fileno(stream);
  int fd_flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
  // A failing flush has set the indicator itself.
  if (fd_flags >= 0 && fflush(stream) == 0) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      close(fd);
      putc('\0', stream);
      fflush(stream);
      __fpurge(stream);
      dup3(copy, fd, (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0);
      close(copy);
    }
  }
  errno = saved_errno;
}

}  // namespace

void record_program_name(const char* argv0) {
  if (argv0 == nullptr) {
    static const char message[] = "A NULL argv[0] was passed through an exec system call.\n";
    fwrite(message, 1, sizeof message - 1, stderr);
    abort();
  }
  const char* name = argv0;
  const char* slash = strrchr(argv0, '/');
  constexpr ptrdiff_t dir_length = sizeof libtool_dir - 1;
  constexpr size_t prefix_length = sizeof libtool_prefix - 1;
  if (slash != nullptr && slash - argv0 >= dir_length - 1 &&
      memcmp(slash - (dir_length - 1), libtool_dir, dir_length) == 0) {
    name = slash + 1;
    if (strncmp(name, libtool_prefix, prefix_length) == 0) {
      name += prefix_length;
      program_invocation_short_name = const_cast<char*>(name);
    }
  }
  invocation_name = name;
  program_invocation_name = const_cast<char*>(name);
}

void memory_exhausted() {
  error(failure_status, 0, "%s", _("memory exhausted"));
  abort();
}

void report_formatted_error_v(int status, int errnum, const char* format, va_list args) {
  char* message = format_new_string(format, args);
  if (message == nullptr) {
    error(0, errno, "%s", _("unable to display error message"));
    abort();
  }
  error(status, errnum, "%s", message);
  free(message);
}

void report_formatted_error(int status, int errnum, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted_error_v(status, errnum, format, args);
  va_end(args);
}

char* format_new_string(const char* format, va_list args) {
  need_locale();
  size_t count;
  if (only_string_conversions(format, &count)) return concatenate_strings(count, args);
  char* result;
  int length = vasprintf(&result, format, args);
  if (length < 0) {
    if (errno == ENOMEM) memory_exhausted();
    return nullptr;
  }
  return result;
}

int print_formatted_v(FILE* stream, const char* format, va_list args) {
  need_locale();
  char local[local_buffer_size];
  char* text = local;
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(local, sizeof local, format, args);
  if (length >= 0 && static_cast<size_t>(length) >= sizeof local) {
    text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr || vsnprintf(text, static_cast<size_t>(length) + 1, format, again) != length)
      length = -1;
  }
  va_end(again);
  int result = -1;
  if (length < 0) {
    // vsnprintf reports a text above INT_MAX bytes with EOVERFLOW itself.
    set_error_indicator(stream);
  } else if (fwrite(text, 1, static_cast<size_t>(length), stream) == static_cast<size_t>(length)) {
    result = length;
  }
  if (text != local) free(text);
  return result;
}

int print_formatted(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = print_formatted_v(stream, format, args);
  va_end(args);
  return result;
}
