// SPDX-License-Identifier: MIT
// Closing the standard streams at exit with checking.
#include "lib/stream_close.h"
#include "lib/stream_close_internal.h"

#include <errno.h>
#include <error.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"

namespace {

// Flushes stream before closing; a reading stream on a seekable descriptor
// first drops its pushed-back bytes, and the flush then moves the
// descriptor's offset back to the first unread byte.
int flush_before_close(FILE* stream) {
  if (__freading(stream)) fseeko(stream, 0, SEEK_CUR);
  return fflush(stream);
}

// fclose that also reports a failing flush of a seekable or writing stream.
int close_flushing(FILE* stream) {
  int fd = fileno(stream);
  if (fd < 0) return fclose(stream);
  int flush_errno = 0;
  if (!(__freading(stream) && lseek(fd, 0, SEEK_CUR) == -1)) {
    if (flush_before_close(stream) != 0) flush_errno = errno;
  }
  int result = fclose(stream);
  if (flush_errno != 0) {
    errno = flush_errno;
    result = EOF;
  }
  return result;
}

}  // namespace

int close_stream_checked(FILE* stream) {
  bool pending = __fpending(stream) != 0;
  bool had_error = ferror(stream) != 0;
  bool close_failed = close_flushing(stream) != 0;
  if (had_error) {
    if (!close_failed) errno = 0;
    return EOF;
  }
  if (close_failed && (pending || errno != EBADF)) return EOF;
  return 0;
}

void close_standard_output() {
  if (close_stream_checked(stdout) != 0) {
    error(0, errno, "%s", _("write error"));
    _exit(failure_status);
  }
  if (close_stream_checked(stderr) != 0) _exit(failure_status);
}
