// SPDX-License-Identifier: MIT
// Failures when the standard streams are closed at exit, seen from outside:
// what is printed, the exit status, and what arrived. Streams without a
// descriptor stand in for output whose writing or closing fails at will.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "lib/stream_close.h"
#include "lib/stream_close_internal.h"
#include "tests/support/child_process.h"
#include "tests/support/program_child.h"

namespace {

using test_support::run_child;

// A stream without a descriptor whose writes and close fail as configured.
struct cookie_case {
  const char* label;
  const char* text;   // written before the close
  int write_error;    // errno of every write, 0 to succeed
  int close_error;    // errno of the close, 0 to succeed
  bool flush_first;   // flush (and fail) before the close
  int result;         // of close_stream_checked
  int result_errno;   // errno after a failing close_stream_checked
};

struct cookie_state {
  const cookie_case* c;
  std::string* written;
};

ssize_t cookie_write(void* cookie, const char* data, size_t size) {
  auto* state = static_cast<cookie_state*>(cookie);
  if (state->c->write_error != 0) {
    errno = state->c->write_error;
    return -1;
  }
  state->written->append(data, size);
  return static_cast<ssize_t>(size);
}

int cookie_close(void* cookie) {
  auto* state = static_cast<cookie_state*>(cookie);
  if (state->c->close_error != 0) {
    errno = state->c->close_error;
    return -1;
  }
  return 0;
}

TEST(CloseStreamCheckedFault, StreamsWithoutDescriptor) {
  const cookie_case cases[] = {
      {"written and closed", "text", 0, 0, false, 0, 0},
      {"write fails", "text", EIO, 0, false, EOF, EIO},
      {"close fails, nothing pending", "", 0, EIO, false, EOF, EIO},
      // Closed already: counts as success when nothing was left to write.
      {"already closed, nothing pending", "", 0, EBADF, false, 0, 0},
      {"already closed, text pending", "text", EBADF, EBADF, false, EOF, EBADF},
      // An earlier failure: errno 0 unless the close itself fails too.
      {"write failed earlier", "text", EIO, 0, true, EOF, 0},
      {"write failed earlier, close fails", "text", EIO, ENOSPC, true, EOF, ENOSPC},
  };
  for (const cookie_case& c : cases) {
    std::string written;
    cookie_state state{&c, &written};
    cookie_io_functions_t functions = {};
    functions.write = cookie_write;
    functions.close = cookie_close;
    FILE* stream = fopencookie(&state, "w", functions);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(fileno(stream), -1) << c.label;
    fputs(c.text, stream);
    if (c.flush_first) {
      ASSERT_EQ(fflush(stream), EOF) << c.label;
    }
    errno = 0;
    int result = close_stream_checked(stream);
    EXPECT_EQ(result, c.result) << c.label;
    if (result != 0) {
      EXPECT_EQ(errno, c.result_errno) << c.label;
    }
    EXPECT_EQ(written, c.write_error == 0 ? c.text : "") << c.label;
  }
}

TEST(CloseStandardOutputFault, OutputThatFailsBeforeAndAtTheCloseNamesTheError) {
  child_process::captured r = run_child([] {
    static const cookie_case failing = {"", "", EIO, EIO, false, 0, 0};
    static std::string written;
    static cookie_state state{&failing, &written};
    cookie_io_functions_t functions = {};
    functions.write = cookie_write;
    functions.close = cookie_close;
    stdout = fopencookie(&state, "w", functions);
    if (!stdout) _exit(102);
    atexit(close_standard_output);
    fputs("lost", stdout);
    if (fflush(stdout) != EOF) _exit(103);
    exit(0);
  });
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "prog: write error: Input/output error\n");
}

}  // namespace
