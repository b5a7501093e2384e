// SPDX-License-Identifier: MIT
#include "lib/diagnostics.h"
#include "lib/diagnostics_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// Counts the calls of the C library's printf engine that builds new strings,
// so that the tests can tell the "%s" fast path from the engine.
static int engine_calls = 0;

// Defined in the test program itself, this stands in front of the C library's vasprintf, so the
// call in format_new_string is counted here and then passed on.
extern "C" int vasprintf(char** result, const char* format, va_list args) noexcept {
  using engine = int (*)(char**, const char*, va_list);
  // RTLD_NEXT finds the definition after this one in the search order; calling vasprintf by name
  // would recurse without end. The static keeps the result of the first lookup.
  static engine real = reinterpret_cast<engine>(dlsym(RTLD_NEXT, "vasprintf"));
  ++engine_calls;
  return real(result, format, args);
}

// The same engine as a build with _FORTIFY_SOURCE calls it.
extern "C" int __vasprintf_chk(char** result, int flag, const char* format, va_list args) noexcept {
  using engine = int (*)(char**, int, const char*, va_list);
  static engine real = reinterpret_cast<engine>(dlsym(RTLD_NEXT, "__vasprintf_chk"));
  ++engine_calls;
  return real(result, flag, format, args);
}

namespace {

// format_new_string through a variable argument list; "(null)" for a null
// result, and the engine calls it made in *calls.
std::string format(int* calls, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The counter is never reset, so the difference from this value gives the calls of this one run,
  // whatever earlier tests did.
  int before = engine_calls;
  char* result = format_new_string(format, args);
  va_end(args);
  *calls = engine_calls - before;
  // Must come before the std::string is built, which may not be done from a null pointer.
  if (result == nullptr) return "(null)";
  std::string text = result;
  free(result);
  return text;
}

TEST(FormatNewString, StringsOnlyAreConcatenatedWithoutTheEngine) {
  int calls = -1;
  EXPECT_EQ(format(&calls, "%s%s", "ab", "cd"), "abcd");
  EXPECT_EQ(calls, 0);
  // The argument is copied as text: a "%d" inside it is not taken as a conversion.
  EXPECT_EQ(format(&calls, "%s", "%d"), "%d");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(format(&calls, "%s%s%s", "", "x", ""), "x");
  EXPECT_EQ(calls, 0);
  // An empty format counts as zero "%s" conversions, so the fast path returns a block holding just
  // the zero byte.
  EXPECT_EQ(format(&calls, ""), "");
  EXPECT_EQ(calls, 0);
}

TEST(FormatNewString, OtherFormatsGoThroughTheEngine) {
  int calls = -1;
  EXPECT_EQ(format(&calls, "%d-%s", 5, "x"), "5-x");
  EXPECT_EQ(calls, 1);
  // The scan for "%s" pairs fails at once here, as '2' follows the first '%'. In "%s: %s" below
  // the first pair passes and the ':' ends it.
  EXPECT_EQ(format(&calls, "%2$s%1$s", "ab", "cd"), "cdab");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(format(&calls, "%5s|%-3s|%.1s", "ab", "c", "xyz"), "   ab|c  |x");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(format(&calls, "%s: %s", "a", "b"), "a: b");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(format(&calls, "%%"), "%");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(format(&calls, "%s%lld", "n", 12345678901234LL), "n12345678901234");
  EXPECT_EQ(calls, 1);
}

// 32 strings of 64 MiB add up to 2147483648 bytes, one more than a result
// may have.
constexpr size_t piece_length = size_t{64} << 20;

#define THIRTY_TWO_TIMES(x) x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, \
                            x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x

// Must hold as many "%s" as THIRTY_TWO_TIMES gives arguments, or va_arg would read past the list.
const char thirty_two_strings[] = "%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s";

// The caller frees the block. Passing one piece 32 times needs 64 MiB of memory, not 2 GiB.
char* huge_piece() {
  char* piece = static_cast<char*>(malloc(piece_length + 1));
  memset(piece, 'x', piece_length);
  piece[piece_length] = '\0';
  return piece;
}

TEST(FormatNewString, TooLongConcatenationOverflows) {
  char* piece = huge_piece();
  int calls = -1;
  errno = 0;
  // The lengths add up to 2147483648, above INT_MAX, so concatenate_strings gives up after
  // measuring and before it allocates the result.
  EXPECT_EQ(format(&calls, thirty_two_strings, THIRTY_TWO_TIMES(piece)), "(null)");
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(calls, 0);
  free(piece);
}

TEST(ReportFormattedErrorDeathTest, PrintsOneDiagnosticLine) {
  EXPECT_EXIT(
      {
        record_program_name("prog");
        report_formatted_error(3, ENOENT, "%s-%d", "x", 5);
      },
      ::testing::ExitedWithCode(3), "^prog: x-5: No such file or directory\n$");
  // With status 0 error() returns, which the exit status 9 proves; errnum 0 leaves out the system
  // text.
  EXPECT_EXIT(
      {
        record_program_name("prog");
        report_formatted_error(0, 0, "%s %s", "a", "b");
        _exit(9);
      },
      ::testing::ExitedWithCode(9), "^prog: a b\n$");
}

// The null result leads to error() with status 0, which prints errno's text and returns, and then
// to abort(): the child dies by SIGABRT and the status 1 is not used.
TEST(ReportFormattedErrorDeathTest, AbortsWhenTheMessageCannotBeBuilt) {
  EXPECT_EXIT(
      {
        record_program_name("prog");
        char* piece = huge_piece();
        report_formatted_error(1, 0, thirty_two_strings, THIRTY_TWO_TIMES(piece));
      },
      ::testing::KilledBySignal(SIGABRT),
      "^prog: unable to display error message: Value too large for defined data type\n$");
}

struct name_case {
  const char* argv0;
  const char* name;
  // True where "lt-" is stripped, the one case in which record_program_name also sets the short
  // name.
  bool short_name_too;
};

TEST(RecordProgramName, BuildDirectoryPrefixes) {
  // The last slash must end a whole "/.libs/". In "/.libs/lt-x" it is at index 6, just enough for
  // those 7 characters; in ".libs/lt-x" it is at 5, too early.
  const name_case cases[] = {
      {"/tmp/build/.libs/lt-install", "install", true},
      {"/tmp/build/.libs/install", "install", false},
      {"./install", "./install", false},
      {"install", "install", false},
      {"/usr/local/bin/install", "/usr/local/bin/install", false},
      {"/.libs/lt-x", "x", true},
      {".libs/lt-x", ".libs/lt-x", false},
      {"a.libs/x", "a.libs/x", false},
      {"/tmp/libs/lt-x", "/tmp/libs/lt-x", false},
      {"/tmp/.libs/sub/lt-x", "/tmp/.libs/sub/lt-x", false},
  };
  char* saved_full = program_invocation_name;
  char* saved_short = program_invocation_short_name;
  for (const name_case& c : cases) {
    // Set afresh for every case, so that a short name left by the case before cannot pass for a
    // new one.
    program_invocation_short_name = const_cast<char*>("unchanged");
    record_program_name(c.argv0);
    EXPECT_STREQ(invocation_name, c.name) << c.argv0;
    EXPECT_STREQ(program_invocation_name, c.name) << c.argv0;
    EXPECT_STREQ(program_invocation_short_name, c.short_name_too ? c.name : "unchanged") << c.argv0;
  }
  program_invocation_name = saved_full;
  program_invocation_short_name = saved_short;
}

TEST(RecordProgramNameDeathTest, DiagnosticsCarryTheName) {
  EXPECT_EXIT(
      {
        record_program_name("/tmp/build/.libs/lt-install");
        error(4, 0, "boom");
      },
      ::testing::ExitedWithCode(4), "^install: boom\n$");
  EXPECT_EXIT(
      {
        record_program_name("./install");
        error(4, ENOENT, "boom");
      },
      ::testing::ExitedWithCode(4), "^\\./install: boom: No such file or directory\n$");
  EXPECT_EXIT(record_program_name(nullptr), ::testing::KilledBySignal(SIGABRT),
              "^A NULL argv\\[0\\] was passed through an exec system call\\.\n$");
}

TEST(MemoryExhaustedDeathTest, EndsWithTheFailureStatus) {
  EXPECT_EXIT(
      {
        record_program_name("prog");
        failure_status = 2;
        memory_exhausted();
      },
      ::testing::ExitedWithCode(2), "^prog: memory exhausted\n$");
}

std::string contents(FILE* stream) {
  // Rewinding writes out pending output, but also clears the error indicator, so a test must look
  // at ferror() before it calls this.
  rewind(stream);
  std::string text;
  int c;
  while ((c = getc(stream)) != EOF) text += static_cast<char>(c);
  return text;
}

TEST(PrintFormatted, WritesTheText) {
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(print_formatted(stream, "%s=%d", "a", 12), 4);
  EXPECT_EQ(contents(stream), "a=12");
  fclose(stream);

  stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  // 3000 digits and padding, '|' and "end" make 3004 bytes, more than the 2000 of the local
  // buffer, so the text is formatted a second time into an allocated block.
  EXPECT_EQ(print_formatted(stream, "%3000d|%s", 7, "end"), 3004);
  std::string text = contents(stream);
  EXPECT_EQ(text.size(), 3004u);
  EXPECT_EQ(text.substr(2990), "         7|end");
  fclose(stream);
}

TEST(PrintFormatted, FailuresReturnMinusOne) {
  FILE* full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Without a buffer the write fails inside fwrite; a buffered byte would be accepted and the
  // failure would show up at a later flush.
  setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(print_formatted(full, "%s", "x"), -1);
  fclose(full);

  // A wide character the C locale cannot convert makes the expansion fail.
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  FILE* stream = tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(print_formatted(stream, "%ls", L"\x100"), -1);
  EXPECT_NE(ferror(stream), 0);
  // Empty because the byte that set_error_indicator puts into the stream to provoke the error is
  // dropped again.
  EXPECT_EQ(contents(stream), "");
  fclose(stream);
}

}  // namespace
