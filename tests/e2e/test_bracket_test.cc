// SPDX-License-Identifier: MIT
// End-to-end: test under the name "[" (argv[0] "[" and a path ending in
// "/["): the final "]" dropped before the expression is evaluated as test
// evaluates it, the missing "]" diagnostic, and the help and version output
// of a lone "--help" or "--version", which test itself takes as strings.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "lib/build_settings.h"
#include "tests/e2e/harness.h"

namespace {

// The two ways of reaching the program as "[": the name alone on the program
// test, and the link build/bin/[ run by its path.
struct invocation {
  std::string program, argv0;
};
std::vector<invocation> bracket_invocations() {
  return {{e2e::bin("test"), "["}, {e2e::bin("["), e2e::bin("[")}};
}

e2e::run_result run_as(const invocation& how, const std::vector<std::string>& operands,
                       const e2e::run_options& options = {}) {
  std::vector<std::string> argv = {how.argv0};
  argv.insert(argv.end(), operands.begin(), operands.end());
  return e2e::run(how.program, argv, options);
}

struct bracket_case {
  std::vector<std::string> operands;  // after argv[0], the "]" included
  int status;
  std::string message;  // the diagnostic after "<argv[0]>: ", or empty
};

std::string shown(const std::vector<std::string>& operands) {
  std::string text;
  for (const auto& operand : operands) text += "[" + operand + "] ";
  return text;
}

void expect_outcomes(const std::vector<bracket_case>& cases, const e2e::run_options& options = {}) {
  for (const invocation& how : bracket_invocations()) {
    for (const auto& c : cases) {
      e2e::run_result r = run_as(how, c.operands, options);
      EXPECT_EQ(r.status, c.status) << how.argv0 << " " << shown(c.operands);
      EXPECT_EQ(r.err, c.message.empty() ? "" : how.argv0 + ": " + c.message + "\n")
          << how.argv0 << " " << shown(c.operands);
      EXPECT_EQ(r.out, "") << shown(c.operands);
    }
  }
}

// What comes before the "]" is read by test's rules for its operand count.
TEST(Bracket, OperandsBeforeTheClosingBracketAsTestReadsThem) {
  expect_outcomes({
      {{"]"}, 1, ""},  // no operands: false
      {{"x", "]"}, 0, ""},
      {{"", "]"}, 1, ""},
      {{"-n", "]"}, 0, ""},  // one operand, not empty
      {{"-z", "]"}, 0, ""},
      {{"!", "]"}, 0, ""},
      {{"]", "]"}, 0, ""},
      {{"--", "]"}, 0, ""},
      {{"--help", "]"}, 0, ""},
      {{"--version", "]"}, 0, ""},
      {{"-n", "]", "]"}, 0, ""},  // -n applied to the string "]"
      {{"-z", "]", "]"}, 1, ""},
      {{"!", "x", "]"}, 1, ""},
      {{"!", "", "]"}, 0, ""},
      {{"]", "=", "]", "]"}, 0, ""},
      {{"x", "!=", "x", "]"}, 1, ""},
      {{"1", "-lt", "2", "]"}, 0, ""},
      {{"-l", "abc", "-eq", "3", "]"}, 0, ""},
      {{"(", "x", ")", "]"}, 0, ""},
      {{"(", "", ")", "]"}, 1, ""},
      {{"x", "-a", "", "]"}, 1, ""},
      {{"x", "-o", "", "]"}, 0, ""},
      {{"!", "(", "x", "-a", "y", ")", "]"}, 1, ""},
      {{"-d", "/", "-a", "-e", "/nonexistent", "]"}, 1, ""},
      {{"-d", "/", "-o", "-e", "/nonexistent", "]"}, 0, ""},
  });
}

// Syntax errors name the operands before the "]" as test would: the last
// one of them is the "last operand" of "missing argument after".
TEST(Bracket, SyntaxErrorsAsTestReportsThem) {
  expect_outcomes({
      {{"x", "y", "]"}, 2, "missing argument after 'y'"},
      {{"(", "x", "]"}, 2, "missing argument after 'x'"},
      {{"x", "-a", "]"}, 2, "missing argument after '-a'"},
      {{"a", "b", "c", "]"}, 2, "'b': binary operator expected"},
      {{"a", "b", "c", "d", "]"}, 2, "extra argument 'b'"},
      {{"-q", "x", "]"}, 2, "'-q': unary operator expected"},
      {{"1", "-eq", "a", "]"}, 2, "invalid integer 'a'"},
      {{"(", "a", "b", "c", "d", ")", "]"}, 2, "')' expected, found 'b'"},
  });
}

// Without a final "]" nothing is evaluated: "missing ']'" and status 2.
TEST(Bracket, MissingClosingBracket) {
  expect_outcomes({
      {{}, 2, "missing ']'"},
      {{"x"}, 2, "missing ']'"},
      {{"-n"}, 2, "missing ']'"},
      {{"--"}, 2, "missing ']'"},
      {{"--Help"}, 2, "missing ']'"},
      {{"x", "=", "x"}, 2, "missing ']'"},
      {{"]", "x"}, 2, "missing ']'"},
      {{"x", "]]"}, 2, "missing ']'"},
      {{"x", "] "}, 2, "missing ']'"},
      {{"x", "y", "z"}, 2, "missing ']'"},  // reported before any syntax error
      {{"--help", "x"}, 2, "missing ']'"},
      {{"--version", "--help"}, 2, "missing ']'"},
      {{"--help", "]", "x"}, 2, "missing ']'"},
  });
}

TEST(Bracket, MissingClosingBracketInUtf8Locale) {
  e2e::run_options options;
  options.env = {"LC_ALL=C.UTF-8"};
  e2e::run_result r = run_as({e2e::bin("test"), "["}, {"x"}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "[: missing \xe2\x80\x98]\xe2\x80\x99\n");
}

// Only the last component of argv[0] counts, and only an exact "[".
TEST(Bracket, OtherNamesAreTest) {
  for (std::string argv0 : {"[[", "[ ", "/tmp/[/test", "x["}) {
    e2e::run_result r = e2e::run(e2e::bin("test"), {argv0, "x"});
    EXPECT_EQ(r.status, 0) << argv0;
    EXPECT_EQ(r.err, "") << argv0;
    r = e2e::run(e2e::bin("test"), {argv0, "x", "]"});
    EXPECT_EQ(r.status, 2) << argv0;
    EXPECT_EQ(r.err, argv0 + ": missing argument after ']'\n") << argv0;
  }
}

const char help_text[] =
    "Usage: test EXPRESSION\n"
    "  or:  test\n"
    "  or:  [ EXPRESSION ]\n"
    "  or:  [ ]\n"
    "  or:  [ OPTION\n"
    "Evaluate the conditional expression EXPRESSION and answer through the exit\n"
    "status alone.  Under the name [ the last operand must be ], which is dropped\n"
    "before the rest is evaluated as test evaluates it.\n"
    "\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Only [ knows these options, and only as its single operand; test takes them,\n"
    "like any operand, as a string.  No EXPRESSION is false.\n"
    "\n"
    "An EXPRESSION is one of:\n"
    "\n"
    "  ( EXPRESSION )               the same as EXPRESSION\n"
    "  ! EXPRESSION                 EXPRESSION is false\n"
    "  EXPRESSION1 -a EXPRESSION2   both are true\n"
    "  EXPRESSION1 -o EXPRESSION2   at least one is true (-a binds tighter)\n"
    "\n"
    "  STRING               STRING is not empty\n"
    "  -n STRING            STRING is not empty\n"
    "  -z STRING            STRING is empty\n"
    "  STRING1 = STRING2    the strings are equal byte for byte (also ==)\n"
    "  STRING1 != STRING2   the strings differ\n"
    "  STRING1 < STRING2    STRING1 sorts before STRING2 in the locale's order\n"
    "  STRING1 > STRING2    STRING1 sorts after STRING2 in the locale's order\n"
    "\n"
    "  INTEGER1 -eq INTEGER2   equal; likewise -ne (not equal), -lt (less than),\n"
    "                          -le (less or equal), -gt (greater than) and\n"
    "                          -ge (greater or equal), for integers of any length\n"
    "  -l STRING               in place of an integer: the length of STRING in bytes\n"
    "\n"
    "  FILE1 -ef FILE2   both name the same file (device and inode number)\n"
    "  FILE1 -nt FILE2   FILE1 is newer than FILE2, or FILE2 does not exist\n"
    "  FILE1 -ot FILE2   FILE2 exists and FILE1 is older or does not exist\n"
    "\n"
    "  -b FILE   a block special file        -c FILE   a character special file\n"
    "  -d FILE   a directory                 -e FILE   the file exists\n"
    "  -f FILE   a regular file              -g FILE   its set-group-ID bit is set\n"
    "  -G FILE   owned by the effective group ID\n"
    "  -h FILE   a symbolic link (also -L)   -k FILE   its sticky bit is set\n"
    "  -N FILE   modified since it was last read\n"
    "  -O FILE   owned by the effective user ID\n"
    "  -p FILE   a named pipe                -s FILE   its size is above zero\n"
    "  -S FILE   a socket                    -u FILE   its set-user-ID bit is set\n"
    "  -r FILE, -w FILE, -x FILE   it may be read, written, executed (searched)\n"
    "  -t FD     descriptor FD is open on a terminal\n"
    "\n"
    "File tests follow symbolic links, except -h and -L; a file that cannot be\n"
    "examined makes the test false.\n"
    "\n"
    "Exit status:\n"
    "  0  the expression is true\n"
    "  1  the expression is false, or there is none\n"
    "  2  a malformed expression, an invalid integer, a missing ] or a write error\n"
    "\n"
    "Velm marlstone online help: <https://marlstone.example/>\n"
    "Report any translation bugs to <https://marlstone.example/translations/>\n"
    "Full documentation <https://marlstone.example/test>\n"
    "or available locally via: info '(marlstone) test invocation'\n";

TEST(BracketHelp, FullTextByteForByte) {
  for (const invocation& how : bracket_invocations()) {
    e2e::run_result r = run_as(how, {"--help"});
    EXPECT_EQ(r.status, 0) << how.argv0;
    EXPECT_EQ(r.out, help_text) << how.argv0;
    EXPECT_EQ(r.err, "") << how.argv0;
  }
}

TEST(BracketHelp, VersionBlock) {
  char licence[512];
  snprintf(licence, sizeof licence, licence_notice, licence_address);
  std::string head = std::string("[ (") + package_name + ") ";
  std::string rest = std::string("Copyright (C) ") + notice_year +
                     " the marlstone developers.\n" + licence +
                     "\nWritten by the marlstone developers.\n";
  for (const invocation& how : bracket_invocations()) {
    e2e::run_result r = run_as(how, {"--version"});
    EXPECT_EQ(r.status, 0) << how.argv0;
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    size_t first_newline = r.out.find('\n');
    ASSERT_NE(first_newline, std::string::npos);
    EXPECT_GT(first_newline, head.size()) << "a version follows the package";
    EXPECT_EQ(r.out.substr(first_newline + 1), rest);
    EXPECT_EQ(r.err, "");
  }
}

// The help and version output is checked when standard output is closed at
// exit: a full device makes it a failure with status 2.
TEST(BracketHelp, WriteErrorIsStatusTwo) {
  e2e::run_options full;
  full.stdout_path = "/dev/full";
  for (const char* option : {"--help", "--version"}) {
    e2e::run_result r = run_as({e2e::bin("test"), "["}, {option}, full);
    EXPECT_EQ(r.status, 2) << option;
    EXPECT_EQ(r.err, "[: write error: No space left on device\n") << option;
  }
}

// test itself has no options: a lone --help or --version is a non-empty
// string, true, and nothing is printed.
TEST(BracketHelp, TestTakesTheOptionsAsStrings) {
  for (const char* option : {"--help", "--version"}) {
    e2e::run_result r = e2e::run(e2e::bin("test"), {"test", option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, "") << option;
    EXPECT_EQ(r.err, "") << option;
    r = e2e::run(e2e::bin("test"), {"test", "!", option});
    EXPECT_EQ(r.status, 1) << option;
  }
}

}  // namespace
