// SPDX-License-Identifier: MIT
#include "src/condition/bracket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/help.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "src/condition/expression.h"
#include "src/condition/operands.h"

namespace {

// The one-operand command lines that ask for the help text or the version.
constexpr int option_argc = 2;

// The help text: both forms, the operators and the exit statuses, then the
// documentation lines of test's page, which documents "[" too.
void print_help() {
  // The page goes out through fputs, so a percent sign in a translated block would print as it is.
  // Each block is a separate message for translation.
  fputs(_("Usage: test EXPRESSION\n"
          "  or:  test\n"
          "  or:  [ EXPRESSION ]\n"
          "  or:  [ ]\n"
          "  or:  [ OPTION\n"),
        stdout);
  fputs(_("Evaluate the conditional expression EXPRESSION and answer through the exit\n"
          "status alone.  Under the name [ the last operand must be ], which is dropped\n"
          "before the rest is evaluated as test evaluates it.\n"
          "\n"),
        stdout);
  print_help_and_version_options();
  fputs(_("\n"
          "Only [ knows these options, and only as its single operand; test takes them,\n"
          "like any operand, as a string.  No EXPRESSION is false.\n"
          "\n"
          "An EXPRESSION is one of:\n"
          "\n"),
        stdout);
  // The -a and -o operators do not short-circuit: the evaluator still works through the right side
  // once the left has settled the answer, so a syntax error there gives status 2. As -a binds
  // tighter, x -o y -a "" is true; grouped from the left it would be false.
  fputs(_("  ( EXPRESSION )               the same as EXPRESSION\n"
          "  ! EXPRESSION                 EXPRESSION is false\n"
          "  EXPRESSION1 -a EXPRESSION2   both are true\n"
          "  EXPRESSION1 -o EXPRESSION2   at least one is true (-a binds tighter)\n"
          "\n"),
        stdout);
  fputs(_("  STRING               STRING is not empty\n"
          "  -n STRING            STRING is not empty\n"
          "  -z STRING            STRING is empty\n"
          "  STRING1 = STRING2    the strings are equal byte for byte (also ==)\n"
          "  STRING1 != STRING2   the strings differ\n"
          "  STRING1 < STRING2    STRING1 sorts before STRING2 in the locale's order\n"
          "  STRING1 > STRING2    STRING1 sorts after STRING2 in the locale's order\n"
          "\n"),
        stdout);
  fputs(_("  INTEGER1 -eq INTEGER2   equal; likewise -ne (not equal), -lt (less than),\n"
          "                          -le (less or equal), -gt (greater than) and\n"
          "                          -ge (greater or equal), for integers of any length\n"
          "  -l STRING               in place of an integer: the length of STRING in bytes\n"
          "\n"),
        stdout);
  fputs(_("  FILE1 -ef FILE2   both name the same file (device and inode number)\n"
          "  FILE1 -nt FILE2   FILE1 is newer than FILE2, or FILE2 does not exist\n"
          "  FILE1 -ot FILE2   FILE2 exists and FILE1 is older or does not exist\n"
          "\n"),
        stdout);
  fputs(_("  -b FILE   a block special file        -c FILE   a character special file\n"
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
          "\n"),
        stdout);
  fputs(_("Exit status:\n"
          "  0  the expression is true\n"
          "  1  the expression is false, or there is none\n"
          "  2  a malformed expression, an invalid integer, a missing ] or a write error\n"),
        stdout);
  print_ancillary_info("test");
}

}  // namespace

// Both arguments must be non-null strings. With the prefix "marl-", the names "marl-[" and "["
// match, while "marl-[[" and "x-[" do not.
bool is_bracket_name(const char* argv0, const char* program_prefix) {
  // Only the text after the last slash counts: "/[/test" gives "test", and "[/" gives an empty
  // name, which matches nothing.
  const char* slash = strrchr(argv0, '/');
  const char* name = slash != nullptr ? slash + 1 : argv0;
  size_t prefix_length = strlen(program_prefix);
  // The strncmp match proves that name holds at least prefix_length characters, so name +
  // prefix_length stays inside the string. An empty prefix can be skipped because the plain check
  // below covers it.
  if (prefix_length > 0 && strncmp(name, program_prefix, prefix_length) == 0 &&
      strcmp(name + prefix_length, "[") == 0)
    return true;
  return name[0] == '[' && name[1] == '\0';
}

int evaluate_bracketed(int argc, char** argv) {
  // An option counts only as the sole operand. "[ --help ]" has argc 3, so it is evaluated as a
  // non-empty string and is true.
  if (argc == option_argc) {
    if (strcmp(argv[1], "--help") == 0) {
      print_help();
      return EXIT_SUCCESS;
    }
    if (strcmp(argv[1], "--version") == 0) {
      print_suite_version("[");
      return EXIT_SUCCESS;
    }
  }
  // The argc test must come first: with argc 1 the last element would be the program name, and
  // with argc 0 the index would be negative. The report ends the process, so evaluation starts
  // only when "]" was found.
  if (argc <= 1 || strcmp(argv[argc - 1], "]") != 0)
    report_syntax_error(_("missing %s"), quote_locale("]"));
  // Lowering argc hides the "]" and leaves argv untouched. "[ ]" passes 1, which means no
  // expression and so false; "[ x ]" passes 2, a single string operand.
  return evaluate_operands(argc - 1, argv);
}
