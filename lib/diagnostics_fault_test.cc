// SPDX-License-Identifier: MIT
// Diagnostics that cannot be built or printed: memory that runs out while a
// message is formatted, a text the locale cannot express, and a fatal
// failure status of 0.
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/diagnostics.h"
#include "lib/diagnostics_internal.h"
#include "tests/support/address_space.h"

namespace {

// A width that makes a text of 128 MiB out of an empty string.
constexpr int huge_width = 1 << 27;
// Room for ordinary work, far below huge_width.
constexpr size_t headroom = 16 << 20;

// format_new_string with its arguments given in place.
char* format(const char* format_text, ...) {
  va_list args;
  va_start(args, format_text);
  char* result = format_new_string(format_text, args);
  va_end(args);
  return result;
}

TEST(FormatNewStringFault, TextTheLocaleCannotExpressFails) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  errno = 0;
  EXPECT_EQ(format("[%ls]", L"\x100"), nullptr);
  EXPECT_EQ(errno, EILSEQ);
}

TEST(FormatNewStringFaultDeathTest, MemoryRunningOutEndsTheProcess) {
  if (test_support::address_space_reserved) GTEST_SKIP() << "the sanitizer needs its address space";
  EXPECT_EXIT(
      {
        record_program_name("prog");
        failure_status = 7;
        if (!test_support::limit_address_space(headroom)) _exit(100);
        format("%*s", huge_width, "");
        _exit(101);
      },
      ::testing::ExitedWithCode(7), "^prog: memory exhausted\n$");
}

TEST(ReportFormattedErrorFaultDeathTest, MessageTheLocaleCannotExpressAborts) {
  EXPECT_EXIT(
      {
        record_program_name("prog");
        setlocale(LC_ALL, "C");
        report_formatted_error(1, ENOENT, "cannot open %ls", L"\x100");
      },
      ::testing::KilledBySignal(SIGABRT),
      "^prog: unable to display error message: Invalid or incomplete multibyte or wide "
      "character\n$");
}

TEST(MemoryExhaustedFaultDeathTest, FailureStatusZeroStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        record_program_name("prog");
        failure_status = 0;
        memory_exhausted();
      },
      ::testing::KilledBySignal(SIGABRT), "^prog: memory exhausted\n$");
}

TEST(PrintFormattedFault, LongTextWithoutMemoryFailsAndWritesNothing) {
  if (test_support::address_space_reserved) GTEST_SKIP() << "the sanitizer needs its address space";
  EXPECT_EXIT(
      {
        FILE* stream = tmpfile();
        if (!stream || !test_support::limit_address_space(headroom)) _exit(100);
        int result = print_formatted(stream, "%*s|", huge_width, "");
        // -1, the stream's error indicator set, nothing written.
        bool as_expected = result == -1 && ferror(stream) && ftell(stream) == 0;
        _exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
