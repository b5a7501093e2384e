// SPDX-License-Identifier: MIT
// End-to-end: test's operand-count rules, the general grammar, string and
// integer primaries, the collation order of "<" and ">", and every syntax
// error with its exact diagnostic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/made_locale.h"

namespace {

// Runs the test binary on fixed operand lists and compares the exit status and the output with
// values written out by hand. Most cases are table rows, which gtest hands one at a time to a
// single parameterised body; that body starts the program through run_test, which supplies the
// program name. Cases that need another locale, another argv[0] or an unusual standard output have
// tests of their own, which fill in run_options or build the whole argv. In the rows, status 0
// means true, 1 false and 2 an error, and the rows with status 2 are the ones that expect a
// diagnostic.
struct expression_case {
  // The program name is left out here, because run_test adds it. An empty list means no operands
  // at all, which is a different case from {""}, one empty operand, though both expect status 1.
  std::vector<std::string> operands;
  int status;
  std::string err;  // exact standard error
};

// gtest finds this function by argument-dependent lookup when it describes a row, so it must stay
// in the namespace of expression_case and keep this signature. Without it gtest would fall back to
// dumping the bytes of the struct.
void PrintTo(const expression_case& c, std::ostream* os) {
  *os << "[";
  // The quotes keep empty operands and blanks visible: {"-n", ""} prints as ['-n' '']. Nothing is
  // escaped, so a row holding a newline or the byte 0x80 prints it raw.
  for (size_t i = 0; i < c.operands.size(); ++i) *os << (i ? " " : "") << "'" << c.operands[i] << "'";
  *os << "]";
}

// Callers pass operands only, and the name is fixed to "test". Tests that vary argv[0] or run as
// "[" therefore call e2e::run directly.
e2e::run_result run_test(const std::vector<std::string>& operands, const e2e::run_options& options = {}) {
  // This is argv[0], separate from the path of the binary given to e2e::run below. The diagnostics
  // start with it, so the "test: " prefix in the tables depends on this value.
  std::vector<std::string> argv = {"test"};
  // Operands go in unchanged and in order, so {"x", "y"} becomes {"test", "x", "y"} and the
  // operand-count rules see two.
  argv.insert(argv.end(), operands.begin(), operands.end());
  return e2e::run(e2e::bin("test"), argv, options);
}

// Holds no state; it only ties the tables to the body below. Each table needs its own prefix, such
// as OperandCounts. gtest numbers the rows by position, so a row inserted in the middle shifts the
// numbers of those after it, which matters to anyone filtering by number.
class TestExpression : public testing::TestWithParam<expression_case> {};

TEST_P(TestExpression, StatusAndDiagnostic) {
  const expression_case& c = GetParam();
  e2e::run_result r = run_test(c.operands);
  // These are EXPECT checks, so a wrong status does not hide the standard error, which usually
  // tells why.
  EXPECT_EQ(r.status, c.status);
  // An exact comparison: for rows with an empty string it also proves that a true or false result
  // prints no warning.
  EXPECT_EQ(r.err, c.err);
  // This holds for {"--help"} and {"--version"} too. With one operand they are just non-empty
  // strings, so the result is status 0 and no help text.
  EXPECT_EQ(r.out, "");
}

// The operand-count rules for one to four operands.
INSTANTIATE_TEST_SUITE_P(OperandCounts, TestExpression, testing::Values(
    expression_case{{}, 1, ""},
    expression_case{{""}, 1, ""},
    expression_case{{"x"}, 0, ""},
    expression_case{{"!"}, 0, ""},
    expression_case{{"("}, 0, ""},
    expression_case{{")"}, 0, ""},
    expression_case{{"-"}, 0, ""},
    expression_case{{"-n"}, 0, ""},
    expression_case{{"-z"}, 0, ""},
    expression_case{{"-t"}, 0, ""},
    expression_case{{"-a"}, 0, ""},
    expression_case{{"--"}, 0, ""},
    expression_case{{"--help"}, 0, ""},
    expression_case{{"--version"}, 0, ""},
    expression_case{{"!", "x"}, 1, ""},
    expression_case{{"!", ""}, 0, ""},
    expression_case{{"-n", ""}, 1, ""},
    expression_case{{"-z", ""}, 0, ""},
    expression_case{{"-n", "-n"}, 0, ""},
    expression_case{{"x", "y"}, 2, "test: missing argument after 'y'\n"},
    expression_case{{"a", "-a"}, 2, "test: missing argument after '-a'\n"},
    expression_case{{"(", ")"}, 2, "test: missing argument after ')'\n"},
    expression_case{{"-q", "x"}, 2, "test: '-q': unary operator expected\n"},
    expression_case{{"-l", "x"}, 2, "test: '-l': unary operator expected\n"},
    expression_case{{"-E", "x"}, 2, "test: '-E': unary operator expected\n"},
    expression_case{{"a", "b", "c"}, 2, "test: 'b': binary operator expected\n"},
    expression_case{{"a", "(", "b"}, 2, "test: '(': binary operator expected\n"},
    expression_case{{"a", "b", "c", "d"}, 2, "test: extra argument 'b'\n"},
    expression_case{{"!", "=", "x"}, 1, ""},
    expression_case{{"!", "=", "!"}, 0, ""},
    expression_case{{"-a", "=", "-a"}, 0, ""},
    expression_case{{"(", "=", ")"}, 1, ""},
    expression_case{{"!", "!", "x"}, 0, ""},
    expression_case{{"!", "-z", "x"}, 0, ""},
    expression_case{{"(", "", ")"}, 1, ""},
    expression_case{{"(", "x", ")"}, 0, ""},
    expression_case{{"(", "!", ")"}, 0, ""},
    expression_case{{"(", "-n", "x", ")"}, 0, ""},
    expression_case{{"(", "-z", "x", ")"}, 1, ""},
    expression_case{{"!", "x", "=", "x"}, 1, ""},
    expression_case{{"!", "a", "-a", ""}, 0, ""},
    expression_case{{"!", "a", "b"}, 2, "test: missing argument after 'b'\n"},
    expression_case{{"x", "-a", ""}, 1, ""},
    expression_case{{"x", "-o", ""}, 0, ""},
    expression_case{{"", "-o", ""}, 1, ""}));

// The general grammar, groups and errors found while parsing.
INSTANTIATE_TEST_SUITE_P(Grammar, TestExpression, testing::Values(
    expression_case{{"a", "-o", "b", "-a", ""}, 0, ""},
    expression_case{{"", "-a", "b", "-o", "c"}, 0, ""},
    expression_case{{"", "-o", "b", "-a", ""}, 1, ""},
    expression_case{{"!", "!", "!", "x", "-o", ""}, 1, ""},
    expression_case{{"!", "(", "x", "-a", "", ")"}, 0, ""},
    expression_case{{"(", "x", "-a", "", ")", "-o", "y"}, 0, ""},
    expression_case{{"(", "(", "x", "-a", "y", ")", ")"}, 0, ""},
    expression_case{{"(", "(", "a", ")", ")"}, 2, "test: missing argument after ')'\n"},
    expression_case{{"a", "-o", "b", "-o"}, 2, "test: missing argument after '-o'\n"},
    expression_case{{"a", "-a", "b", "-a"}, 2, "test: missing argument after '-a'\n"},
    expression_case{{"x", "-a", "!", "!"}, 2, "test: missing argument after '!'\n"},
    expression_case{{"x", "-a", "y", "-o", "("}, 2, "test: missing argument after '('\n"},
    expression_case{{"x", "-a", "-e"}, 2, "test: missing argument after '-e'\n"},
    expression_case{{"x", "-a", "-a"}, 2, "test: '-a': unary operator expected\n"},
    expression_case{{"(", "a", "-a", "b"}, 2, "test: ')' expected\n"},
    expression_case{{"(", "a", "-a", "b", "-o", "c"}, 2, "test: ')' expected\n"},
    expression_case{{"(", "1", "-eq", "1", "x", ")"}, 2, "test: ')' expected, found 'x'\n"},
    expression_case{{"x", "-a", "y", "z", "w"}, 2, "test: extra argument 'z'\n"},
    expression_case{{"(", "x", ")", ")", "y"}, 2, "test: extra argument ')'\n"},
    // Every term is evaluated: errors right of a decided value still count.
    expression_case{{"-e", "/nonexistent", "-a", "1", "-eq", "x"}, 2, "test: invalid integer 'x'\n"},
    expression_case{{"x", "-o", "1", "-eq", "x", "-o", "y"}, 2, "test: invalid integer 'x'\n"},
    expression_case{{"", "-a", "-q", "x", "-o", "y"}, 2, "test: '-q': unary operator expected\n"},
    expression_case{{"", "-a", "(", "a", "b", "c", ")"}, 2, "test: 'b': binary operator expected\n"},
    expression_case{{"", "-a", "(", "a", "b", "c", "d", ")"}, 2, "test: ')' expected, found 'b'\n"}));

// String and integer primaries, "-l" length operands.
INSTANTIATE_TEST_SUITE_P(StringsAndIntegers, TestExpression, testing::Values(
    expression_case{{"abc", "=", "abc"}, 0, ""},
    expression_case{{"abc", "==", "abd"}, 1, ""},
    expression_case{{"abc", "!=", "abd"}, 0, ""},
    expression_case{{"", "=", ""}, 0, ""},
    expression_case{{"a", "!=", "a"}, 1, ""},
    expression_case{{"-l", "abc", "-eq", "3"}, 0, ""},
    expression_case{{"3", "-eq", "-l", "abc"}, 0, ""},
    expression_case{{"-l", "", "-eq", "0"}, 0, ""},
    expression_case{{"-l", "\xc3\xa9", "-eq", "2"}, 0, ""},
    expression_case{{"-l", "ab", "-lt", "-l", "abc"}, 0, ""},
    expression_case{{"-l", "abc", "=", "abc"}, 0, ""},
    expression_case{{"-l", "abc", "!=", "abc"}, 1, ""},
    expression_case{{"x", "=", "-l", "x"}, 0, ""},
    expression_case{{"x", "=", "-l", "y"}, 1, ""},
    expression_case{{"-l", "a", "-nt", "b"}, 2, "test: -nt does not accept -l\n"},
    expression_case{{"a", "-ot", "-l", "b"}, 2, "test: -ot does not accept -l\n"},
    expression_case{{"-l", "a", "-ef", "-l", "b"}, 2, "test: -ef does not accept -l\n"},
    expression_case{{"-l", "abc", "-eq", "x"}, 2, "test: invalid integer 'x'\n"},
    expression_case{{" 12 ", "-eq", "12"}, 0, ""},
    expression_case{{"\t12\t", "-eq", "12"}, 0, ""},
    expression_case{{"+12", "-eq", "12"}, 0, ""},
    expression_case{{"007", "-eq", "7"}, 0, ""},
    expression_case{{"-0", "-eq", "0"}, 0, ""},
    expression_case{{"-000", "-eq", "+000"}, 0, ""},
    expression_case{{"-1", "-lt", "0"}, 0, ""},
    expression_case{{"-10", "-lt", "-9"}, 0, ""},
    expression_case{{"99999999999999999999999", "-gt", "99999999999999999999998"}, 0, ""},
    expression_case{{"-99999999999999999999999", "-lt", "-99999999999999999999998"}, 0, ""},
    expression_case{{"1234567890123456789012345678901234567890", "-eq",
                     "0001234567890123456789012345678901234567890"}, 0, ""},
    expression_case{{"5", "-ne", "5"}, 1, ""},
    expression_case{{"5", "-ne", "6"}, 0, ""},
    expression_case{{"5", "-le", "5"}, 0, ""},
    expression_case{{"6", "-le", "5"}, 1, ""},
    expression_case{{"5", "-ge", "5"}, 0, ""},
    expression_case{{"4", "-ge", "5"}, 1, ""},
    expression_case{{"5", "-gt", "5"}, 1, ""},
    expression_case{{"5", "-lt", "5"}, 1, ""},
    expression_case{{"1.0", "-eq", "1"}, 2, "test: invalid integer '1.0'\n"},
    expression_case{{"", "-eq", "0"}, 2, "test: invalid integer ''\n"},
    expression_case{{"x", "-eq", "y"}, 2, "test: invalid integer 'x'\n"},
    expression_case{{"1", "-eq", "0x1"}, 2, "test: invalid integer '0x1'\n"},
    expression_case{{"1 2", "-eq", "1"}, 2, "test: invalid integer '1 2'\n"},
    expression_case{{"+-1", "-eq", "1"}, 2, "test: invalid integer '+-1'\n"},
    expression_case{{"-", "-eq", "1"}, 2, "test: invalid integer '-'\n"},
    expression_case{{"1e3", "-eq", "1000"}, 2, "test: invalid integer '1e3'\n"},
    // Quoting in the POSIX locale: escapes keep the diagnostic on one line.
    expression_case{{"it's", "-eq", "1"}, 2, "test: invalid integer 'it\\'s'\n"},
    expression_case{{"a\nb", "-eq", "1"}, 2, "test: invalid integer 'a\\nb'\n"},
    expression_case{{"\x80", "-eq", "1"}, 2, "test: invalid integer '\\200'\n"}));

// "<" and ">" in the POSIX locale, where the order is that of the bytes:
// wherever the other binary primaries are recognised, and as plain operands.
INSTANTIATE_TEST_SUITE_P(CollationInC, TestExpression, testing::Values(
    expression_case{{"a", "<", "b"}, 0, ""},
    expression_case{{"b", "<", "a"}, 1, ""},
    expression_case{{"a", "<", "B"}, 1, ""},
    expression_case{{"a", ">", "B"}, 0, ""},
    expression_case{{"abc", "<", "abc"}, 1, ""},
    expression_case{{"abc", ">", "abc"}, 1, ""},
    expression_case{{"", "<", "a"}, 0, ""},
    expression_case{{"-l", "abc", "<", "abd"}, 0, ""},
    expression_case{{"x", ">", "-l", "w"}, 0, ""},
    expression_case{{"!", "a", "<", "b"}, 1, ""},
    expression_case{{"!", "<", "x"}, 0, ""},
    expression_case{{"(", "b", ">", "a", ")"}, 0, ""},
    expression_case{{"a", "<", "b", "-a", "b", ">", "a"}, 0, ""},
    expression_case{{"a", ">", "b", "-o", "b", "<", "a"}, 1, ""},
    expression_case{{"a", "<", "b", "-a", "!", "(", "b", "<", "a", ")"}, 0, ""},
    expression_case{{"<"}, 0, ""},
    expression_case{{">"}, 0, ""},
    expression_case{{"<", "=", "<"}, 0, ""},
    expression_case{{"<", "!=", ">"}, 0, ""},
    expression_case{{"<", "<", "<"}, 1, ""},
    expression_case{{">", ">", "<"}, 0, ""},
    expression_case{{"a", "<"}, 2, "test: missing argument after '<'\n"},
    expression_case{{"<", "a"}, 2, "test: missing argument after 'a'\n"},
    expression_case{{"a", "<", "b", "c"}, 2, "test: extra argument 'c'\n"},
    expression_case{{"x", "-a", "a", "<"}, 2, "test: extra argument '<'\n"}));

// In a locale whose collation is not the order of the bytes (de_DE.UTF-8,
// made with localedef), "<" and ">" follow the locale: a sorts before B.
TEST(TestCollation, FollowsTheLocale) {
  test_support::locale_place place = test_support::made_locale("de_DE", "UTF-8");
  // A non-empty why_not gives the reason the locale could not be made. The test is then skipped
  // rather than failed, before place.dir is used.
  if (!place.why_not.empty()) GTEST_SKIP() << place.why_not;
  e2e::run_options german;
  // LOCPATH tells glibc where to find the compiled locale, and LC_ALL overrides LANG and the other
  // LC_ variables. If the program did not pick the locale up, the German run would keep byte order
  // and the first row would already fail.
  german.env = {"LOCPATH=" + place.dir, "LC_ALL=de_DE.UTF-8"};
  // Unlike expression_case, a row holds the whole argv, because the last one runs as "[" and must
  // end in "]".
  struct locale_case {
    std::vector<std::string> argv;
    // Expected statuses for the same argv. In bytes "a" is 0x61 and "B" is 0x42, so a < B is false
    // (1); in German a comes before B, so it is true (0). The bytes c3 a4 are a-umlaut, which
    // sorts with a and so before b, although 0xc3 is above 0x62. Equal strings give 1 in both,
    // since neither sorts before the other.
    int in_c, in_german;
  } cases[] = {
      {{"test", "a", "<", "B"}, 1, 0},
      {{"test", "a", ">", "B"}, 0, 1},
      {{"test", "B", "<", "a"}, 0, 1},
      {{"test", "\xc3\xa4", "<", "b"}, 1, 0},
      {{"test", "a", "<", "a"}, 1, 1},
      {{"test", "!", "a", "<", "B"}, 0, 1},
      {{"test", "(", "a", "<", "B", ")", "-a", "!", "B", "<", "a"}, 1, 0},
      {{"test", "B", "<", "a", "-o", "-l", "a", "<", "B"}, 0, 0},
      {{"[", "a", "<", "B", "]"}, 1, 0},
  };
  for (const auto& c : cases) {
    e2e::run_result in_c = e2e::run(e2e::bin("test"), c.argv);
    // Same binary and same argv as the run above; only the options differ, so a change of status
    // comes from the locale.
    e2e::run_result in_german = e2e::run(e2e::bin("test"), c.argv, german);
    // The message reads argv[1] to argv[3], so every row needs at least three words after the
    // program name. Longer rows show only their first three.
    EXPECT_EQ(in_c.status, c.in_c) << c.argv[1] << " " << c.argv[2] << " " << c.argv[3];
    EXPECT_EQ(in_german.status, c.in_german) << c.argv[1] << " " << c.argv[2] << " " << c.argv[3];
    // The sum is empty only when both runs wrote nothing to standard error.
    EXPECT_EQ(in_c.err + in_german.err, "");
  }
}

// The program name in diagnostics is argv[0] as invoked (under the name
// "[" the operands end in "]").
TEST(TestProgramName, DiagnosticsCarryArgv0) {
  // The name is not simply cut to its last component: "./test" stays whole, while a path through
  // ".libs/" loses its directory and a leading "lt-", as libtool puts uninstalled programs there.
  // The paths need not exist, since the file executed is always e2e::bin("test").
  struct name_case {
    std::string argv0, prefix;
  } cases[] = {
      {"test", "test"},
      {"./test", "./test"},
      {"/tmp/build/.libs/lt-test", "test"},
      {"/tmp/build/.libs/test", "test"},
      {"[", "["},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {c.argv0, "x", "y"};
    // The closing bracket is not counted as an operand: the expected message still names 'y' as
    // the last one.
    if (c.argv0 == "[") argv.push_back("]");
    e2e::run_result r = e2e::run(e2e::bin("test"), argv);
    EXPECT_EQ(r.status, 2) << c.argv0;
    // Several rows share the prefix "test", so argv0 is added to tell them apart in a failure.
    EXPECT_EQ(r.err, c.prefix + ": missing argument after 'y'\n") << c.argv0;
  }
}

// The locale is selected from the environment: UTF-8 quotation marks.
TEST(TestLocale, Utf8QuotationMarks) {
  e2e::run_options options;
  // Only the quotation marks change; the wording stays the same as in the POSIX locale.
  options.env = {"LC_ALL=C.UTF-8"};
  e2e::run_result r = run_test({"x", "y"}, options);
  EXPECT_EQ(r.status, 2);
  // The bytes e2 80 98 and e2 80 99 are the left and right single quotation marks in UTF-8.
  EXPECT_EQ(r.err, "test: missing argument after \xe2\x80\x98y\xe2\x80\x99\n");
  r = run_test({"it's", "-eq", "1"}, options);
  // The apostrophe needs no backslash here, because it differs from the closing mark. In the POSIX
  // locale the same operand is expected as 'it\'s'.
  EXPECT_EQ(r.err, "test: invalid integer \xe2\x80\x98it's\xe2\x80\x99\n");
  r = run_test({"(", "a", "b", "c", "d", ")"}, options);
  // The literal is split before "b" because b is a hexadecimal digit: written together, \x98b
  // would be read as one escape too large for a char.
  EXPECT_EQ(r.err, "test: \xe2\x80\x98)\xe2\x80\x99 expected, found \xe2\x80\x98" "b\xe2\x80\x99\n");
}

// Messages are looked up in the "marlstone" text domain under the locale
// directory of the installation prefix the build was configured for,
// MARL_LOCALE_DIR (seen in a system-call trace: with LANGUAGE=de the
// catalogue of that language is searched for).
TEST(TestLocale, MessagesLookedUpInTextDomain) {
  if (!e2e::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  e2e::temp_dir dir;
  e2e::run_options options;
  // gettext ignores LANGUAGE when the locale is plain "C", so LC_ALL must name another one. Leak
  // detection is turned off because LeakSanitizer does not work under ptrace, which strace uses,
  // and would upset the status of a sanitizer build.
  options.env = {"LC_ALL=C.UTF-8", "LANGUAGE=de", "ASAN_OPTIONS=detect_leaks=0"};
  // The first list element is argv[0] of strace itself. The %file class keeps just the calls that
  // take a file name, and -o sends the trace to a file, apart from the program's own diagnostic.
  e2e::run_result r = e2e::run("/usr/bin/strace",
                               {"strace", "-qq", "-e", "trace=%file", "-o", dir / "trace",
                                e2e::bin("test"), "x", "y"},
                               options);
  // strace exits with the status of the program it traced, so this is still the result of test for
  // x y.
  EXPECT_EQ(r.status, 2);
  std::string trace = e2e::read_file(dir / "trace");
  // MARL_LOCALE_DIR must be a string literal, since it is joined with its neighbours at compile
  // time. The escaped quotes match those strace prints around a path, so the full path has to
  // agree and not just its end. The catalogue need not exist, as a failed lookup is traced too.
  EXPECT_NE(trace.find("\"" MARL_LOCALE_DIR "/de/LC_MESSAGES/marlstone.mo\""), std::string::npos)
      << trace;
}

// Nothing is written to standard output, so a full or closed one is fine.
TEST(TestStreams, NothingWrittenNothingToFail) {
  e2e::run_options full;
  // Writes to /dev/full fail with ENOSPC, so output that was attempted and checked would show up
  // as an error.
  full.stdout_path = "/dev/full";
  EXPECT_EQ(run_test({"x"}, full).status, 0);
  // Checked for a false result as well, so that both plain statuses are shown to survive a full
  // device.
  EXPECT_EQ(run_test({""}, full).status, 1);
  e2e::run_options closed;
  // Here descriptor 1 is not open at all, a different failure from a full device: a write to it
  // would give EBADF.
  closed.close_stdout = true;
  e2e::run_result r = run_test({"x"}, closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // An error must still come through whole, with its own status and message, when standard output
  // is closed.
  r = run_test({"x", "y"}, closed);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "test: missing argument after 'y'\n");
}

}  // namespace
