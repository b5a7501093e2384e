// SPDX-License-Identifier: MIT
#include "lib/stream_close.h"
#include "lib/stream_close_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "lib/diagnostics_internal.h"
#include "tests/support/child_process.h"
#include "tests/support/program_child.h"

namespace {

using child_result = child_process::captured;

using test_support::run_child;

// Points standard output (fd 1) at name.
void stdout_to(const char* name) {
  // Descriptor 1 must still be open here: otherwise open could return 1 itself, dup2 would change
  // nothing and the close below would shut it.
  int fd = open(name, O_WRONLY);
  if (fd < 0) _exit(101);
  dup2(fd, 1);
  close(fd);
}

TEST(CloseStandardOutput, FullDeviceIsAWriteError) {
  child_result r = run_child([] {
    stdout_to("/dev/full");
    atexit(close_standard_output);
    // The text only enters the stdio buffer, so the device refuses it when the exit handler
    // flushes.
    fputs("hello", stdout);
    exit(0);
  });
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "prog: write error: No space left on device\n");
}

TEST(CloseStandardOutput, AlreadyClosedAndUnusedIsFine) {
  child_result r = run_child([] {
    // The final fclose then fails with EBADF, which close_stream_checked forgives because no bytes
    // were pending.
    close(1);
    atexit(close_standard_output);
    exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CloseStandardOutput, AlreadyClosedWithPendingOutputFails) {
  child_result r = run_child([] {
    close(1);
    atexit(close_standard_output);
    // These buffered bytes are the only difference from the unused case: with output pending,
    // EBADF counts as a failure.
    fputs("lost", stdout);
    exit(0);
  });
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "prog: write error: Bad file descriptor\n");
}

TEST(CloseStandardOutput, EarlierErrorIsReportedWithoutSystemText) {
  child_result r = run_child([] {
    stdout_to("/dev/null");
    // The C locale cannot convert U+0100, so the stream's error indicator is set while the close
    // itself succeeds; errno then becomes 0 and the message carries no system text.
    setlocale(LC_ALL, "C");
    atexit(close_standard_output);
    print_formatted(stdout, "%ls", L"\x100");
    exit(0);
  });
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "prog: write error\n");
}

TEST(CloseStandardOutput, WrittenOutputArrives) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  child_result r = run_child([&] {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    atexit(close_standard_output);
    fputs("kept", stdout);
    exit(0);
  });
  // With the parent's write end still open, the read below would block instead of returning 0 if
  // the child had written nothing.
  close(pipe_fds[1]);
  char buffer[16] = {};
  EXPECT_EQ(read(pipe_fds[0], buffer, sizeof buffer), 4);
  close(pipe_fds[0]);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(CloseStandardOutput, FailingStandardErrorEndsSilently) {
  child_result r = run_child([] {
    stdout_to("/dev/null");
    int fd = open("/dev/full", O_WRONLY);
    dup2(fd, 2);
    close(fd);
    atexit(close_standard_output);
    // Standard error is unbuffered, so this write fails at once and the close later finds the
    // error indicator set. Only the status is checked, as descriptor 2 no longer leads to the
    // capture.
    fputs("x", stderr);
    exit(0);
  });
  EXPECT_EQ(r.status, 5);
}

// A regular file of 10000 bytes as a child's standard input.
class ReadingStandardInput : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/stream-close-XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    // The nameless file lives on until its last descriptor is closed.
    unlink(name);
    std::string data(10000, 'a');
    ASSERT_EQ(write(fd_, data.data(), data.size()), 10000);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  void TearDown() override { close(fd_); }
  int fd_ = -1;
};

struct input_case {
  int consume;    // bytes read with getchar; -1: up to end of file
  int push_back;  // a byte given back with ungetc, or EOF for none
  off_t offset;   // the descriptor's offset after exit
};

TEST_F(ReadingStandardInput, TheCloseGivesBackUnreadBufferedBytes) {
  // For example, 3 bytes read and one pushed back leave 3 - 1 = 2, whether or not the pushed byte
  // matches the file's.
  const input_case cases[] = {
      {3, EOF, 3}, {3, 'Z', 2}, {3, 'a', 2}, {0, EOF, 0}, {5000, EOF, 5000}, {-1, EOF, 10000},
  };
  for (const input_case& c : cases) {
    // Parent and child share one file offset, so each case must undo the move left by the one
    // before.
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    int fd = fd_;
    child_result r = run_child([&] {
      dup2(fd, 0);
      stdout_to("/dev/null");
      atexit([] { close_stream_checked(stdin); });
      if (c.consume < 0) {
        while (getchar() != EOF) {
        }
      }
      for (int i = 0; i < c.consume; ++i) getchar();
      if (c.push_back != EOF) ungetc(c.push_back, stdin);
      exit(0);
    });
    EXPECT_EQ(r.status, 0) << "consumed " << c.consume;
    EXPECT_EQ(r.err, "") << "consumed " << c.consume;
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), c.offset)
        << "consumed " << c.consume << ", pushed back " << c.push_back;
  }
}

TEST(CloseStreamChecked, ReadingStreamIsRepositioned) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  fputs("abcdef", stream);
  rewind(stream);
  // The duplicate shares the stream's offset and outlives its fclose. Buffering has read all six
  // bytes, so the close must seek back from 6 to 2.
  int fd = dup(fileno(stream));
  ASSERT_EQ(getc(stream), 'a');
  ASSERT_EQ(getc(stream), 'b');
  EXPECT_EQ(close_stream_checked(stream), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  close(fd);
}

}  // namespace
