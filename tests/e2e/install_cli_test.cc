// SPDX-License-Identifier: MIT
// End-to-end: install's command line: help and version output, the checks
// after the options with their messages and statuses, the four operand
// forms, modes, owners and groups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/build_settings.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::is_dir;
using install_e2e::mode_of;
using install_e2e::scratch;
using install_e2e::try_help;

// Builds the whole text that --help must print, with name spliced into the four usage lines and
// nowhere else, so the result varies with the program name alone. The package name, home page and
// translation address come from lib/build_settings.h, so they follow the build. A change to the
// program's help must be repeated here to the byte, column spaces included, because the callers
// compare with EXPECT_EQ.
std::string help_text(const std::string& name) {
  return "Usage: " + name + " [OPTION]... [-T] SOURCE DEST\n"
         "  or:  " + name + " [OPTION]... SOURCE... DIRECTORY\n"
         "  or:  " + name + " [OPTION]... -t DIRECTORY SOURCE...\n"
         "  or:  " + name + " [OPTION]... -d DIRECTORY...\n"
         "\n"
         "This install program copies files (often just compiled) into destination\n"
         "locations you choose.  If you want to download and install a ready-to-use\n"
         "package on a Velm/Linux system, you should instead be using a package manager\n"
         "like yum(1) or apt-get(1).\n"
         "\n"
         "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
         "the existing DIRECTORY, while setting permission modes and owner/group.\n"
         "In the 4th form, create all components of the given DIRECTORY(ies).\n"
         "\n"
         "Mandatory arguments to long options are mandatory for short options too.\n"
         "      --atomic        make, strip and finish each file where nobody else\n"
         "                        can reach it (unnamed, or in a private directory\n"
         "                        beside DEST), then give it DEST's name in one\n"
         "                        step; -s runs the strip program in that private\n"
         "                        directory\n"
         "      --backup[=CONTROL]  make a backup of each existing destination file\n"
         "  -b                  like --backup but does not accept an argument\n"
         "  -c                  (ignored)\n"
         "  -C, --compare       compare content of source and destination files, and\n"
         "                        if no change to content, ownership, and permissions,\n"
         "                        do not modify the destination at all\n"
         "  -d, --directory     treat all arguments as directory names; create all\n"
         "                        components of the specified directories\n"
         "      --debug         after each file, print a line that tells how it was\n"
         "                        installed: what -C found different, left alone as\n"
         "                        identical, cloned, copied in the kernel, copied hole\n"
         "                        by hole, or read and written; backed up, stripped,\n"
         "                        relabeled, published by rename or by link; at the\n"
         "                        end, a summary: the files, bytes and seconds, and\n"
         "                        the workers used or why the files went one by one\n"
         "  -D                  create all leading components of DEST except the last,\n"
         "                        or all components of --target-directory,\n"
         "                        then copy SOURCE to DEST\n"
         "  -g, --group=GROUP   set group ownership, instead of process' current group\n"
         "  -l FLAGS            make a link to SOURCE instead of a copy, replacing DEST\n"
         "                        as a copy would: h hard, s symbolic, m hard where\n"
         "                        possible else symbolic, a symbolic with an absolute\n"
         "                        target, r symbolic with a relative one\n"
         "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
         "  -o, --owner=OWNER   set ownership (super-user only)\n"
         "      --files-from=FILE  read pairs of SOURCE and DEST from FILE (- for\n"
         "                        standard input), one name per line, and copy each\n"
         "                        SOURCE to the file DEST, in the list's order\n"
         "      --null          the names of the --files-from list end with NUL\n"
         "                        bytes, not with newlines\n"
         "      --jobs=N        install up to N files (1 to 256) at once, into one\n"
         "                        directory or from a --files-from list into many\n"
         "                        (1: one after another; by default the program\n"
         "                        chooses); a run killed meanwhile may leave up to\n"
         "                        N files partly made, except with --atomic\n"
         "  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
         "                        to corresponding destination files\n"
         "  -s, --strip         strip symbol tables\n"
         "      --strip-program=PROGRAM  program used to strip binaries\n"
         "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
         "      --sync          write each file, then its directory entry, to stable\n"
         "                        storage before going on to the next\n"
         "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
         "  -T, --no-target-directory  treat DEST as a normal file\n"
         "  -v, --verbose       print the name of each directory as it is created\n"
         "  -U, --unprivileged  change no owner or group: record them in the metalog\n"
         "                        (root's where -o and -g are not given)\n"
         "  -M, --metalog=FILE  append a line in mtree format to FILE for each file\n"
         "                        and directory installed: its name, type, owner,\n"
         "                        group, mode, size (and time with -p); with\n"
         "                        SOURCE_DATE_EPOCH set, every line has a time,\n"
         "                        the entry's or that one, whichever is earlier\n"
         "      --destdir=DIR   record names relative to DIR, the staging root,\n"
         "                        in which every destination must lie\n"
         "      --digest=NAME   record each file's digest too: sha256 or sha512\n"
         "      --tags=TAGS     record tags=TAGS on every line\n"
         "  -N DIR              look the names of owners and groups up in DIR/passwd\n"
         "                        and DIR/group instead of the system's databases\n"
         "      --complete-metalog  with -M and --destdir and no operands: append a\n"
         "                        line for every entry under the staging root that\n"
         "                        the metalog does not name, and again for one\n"
         "                        whose type, mode, size or link target changed\n"
         "      --preserve-context  preserve SELinux security context\n"
         "  -Z                      set SELinux security context of destination\n"
         "                            file and each created directory to default type\n"
         "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
         "                            SELinux or SMACK security context to CTX\n"
         "      --help        display this help and exit\n"
         "      --version     output version information and exit\n"
         "\n"
         "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
         "The version control method may be selected via the --backup option or through\n"
         "the VERSION_CONTROL environment variable.  Here are the values:\n"
         "\n"
         "  none, off       never make backups (even if --backup is given)\n"
         "  numbered, t     make numbered backups\n"
         "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
         "  simple, never   always make simple backups\n"
         "\n"
         + package_name + " online help: <" + package_home_page + ">\n"
         "Report any translation bugs to <" + translation_team_address + ">\n"
         "Full documentation <" + package_home_page + "install>\n"
         "or available locally via: info '(marlstone) install invocation'\n";
}

// Runs the same binary under three program names: the path given to e2e::run picks the executable,
// while the first element of the argument list is the name it sees as its own. For "/opt/x/inst"
// the usage lines must therefore show that path in full, not "inst" and not the place of the real
// binary.
TEST(InstallHelp, FullTextByteForByteWithTheInvokedName) {
  scratch dir;
  for (std::string name : {"install", "./ginstall", "/opt/x/inst"}) {
    auto r = e2e::run(e2e::bin("install"), {name, "--help"}, {.cwd = dir.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text(name));
    EXPECT_EQ(r.err, "");
  }
  // Operands before and a bad option after --help do not matter.
  auto r = dir.install({"a", "--help", "-x"});
  EXPECT_EQ(r.status, 0);
  // This run expects the name "install", which is the program name that the fixture's install()
  // supplies; the loop above needs e2e::run to vary it.
  EXPECT_EQ(r.out, help_text("install"));
  EXPECT_EQ(r.err, "");
}

// Checks the version block in two parts, since the version itself is not fixed by this test: the
// first line by its beginning and by its length, the rest after the newline as exact text. The
// ASSERT lines guard the arithmetic on positions that follows them.
TEST(InstallHelp, VersionBlock) {
  scratch dir;
  auto r = dir.install({"--version"});
  EXPECT_EQ(r.status, 0);
  std::string head = std::string("install (") + package_name + ") ";
  ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  size_t first_newline = r.out.find('\n');
  // Without a newline find returns npos, and npos + 1 wraps to 0, so the later substr would
  // compare the whole output; the test stops here instead.
  ASSERT_NE(first_newline, std::string::npos);
  // head ends with the space after the closing parenthesis. With a head of 20 characters, a
  // newline at index 20 means an empty version and fails, while one at 21 means a version of one
  // character and passes.
  EXPECT_GT(first_newline, head.size()) << "a version follows the package";
  char licence[512];
  // licence_notice is used as a printf format that takes the address as its argument. The buffer
  // holds 511 characters and the terminator; a longer notice would be cut by snprintf and the
  // comparison below would then fail, so the buffer has to grow with the text.
  snprintf(licence, sizeof licence, licence_notice, licence_address);
  EXPECT_EQ(r.out.substr(first_newline + 1),
            std::string("Copyright (C) ") + notice_year + " the marlstone developers.\n" +
                licence + "\nWritten by the marlstone developers.\n");
  EXPECT_EQ(r.err, "");
}

// Covers what the option parser rejects before any operand is looked at: unknown short and long
// options, a missing argument, and an argument given to an option that takes none. In "-Zx" the
// letter after -Z is read as a further short option, since -Z takes no argument, and so the
// message names 'x'.
TEST(InstallUsage, InvalidOptionsGiveTheTryHelpLine) {
  scratch dir;
  e2e::write_file(dir / "a", "a");
  struct { std::vector<std::string> args; std::string err; } cases[] = {
      {{"-q", "a", "b"}, "install: invalid option -- 'q'\n"},
      {{"--bogus", "a", "b"}, "install: unrecognized option '--bogus'\n"},
      {{"a", "b", "-m"}, "install: option requires an argument -- 'm'\n"},
      {{"--mode"}, "install: option '--mode' requires an argument\n"},
      {{"--verbose=x", "a", "b"}, "install: option '--verbose' doesn't allow an argument\n"},
      {{"-Zx", "a", "b"}, "install: invalid option -- 'x'\n"},
  };
  // The label is c.args[0], so a row here needs at least one argument. The rows share one
  // directory, and since none of them may create b, its absence can be checked after each run.
  for (const auto& c : cases) {
    auto r = dir.install(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err + try_help) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir / "b"));
  }
  // Started through e2e::run to give another program name, which the closing hint must repeat:
  // "Try './inst --help'" in place of the fixed text in try_help.
  auto r = e2e::run(e2e::bin("install"), {"./inst", "--pre", "a", "b"}, {.cwd = dir.path});
  EXPECT_EQ(r.status, 1);
  // "--pre" is a prefix of both --preserve-timestamps and --preserve-context, so it selects
  // neither. Just this part of the message and its last line are checked; how the candidates are
  // listed in between is left open.
  EXPECT_NE(r.err.find("'--pre' is ambiguous"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("Try './inst --help' for more information.\n")) << r.err;
}

// One row of the failure table: arguments, exact standard error, status.
struct failure_case {
  std::vector<std::string> args;
  std::string err;
  // The expected exit status: 1 throughout the failure table, 0 in the warning table further down,
  // which uses the same struct.
  int status;
};

// Each row must stop before anything is installed. The rows run in one directory and depend on
// what it lacks as much as on what it has: a, b, file and d exist, while x, c, nodir and new must
// stay absent. A row that left one of those behind would change the result of later rows.
TEST(InstallChecks, FailureTableInOrder) {
  scratch dir;
  e2e::write_file(dir / "a", "a");
  e2e::write_file(dir / "b", "b");
  e2e::write_file(dir / "file", "f");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // Rows with two mistakes at once pin the order of the checks, because just the first message may
  // appear: "-o bad-user-marl -m bad" reports the mode alone. Others sit on the edge of a range:
  // mode 10000 is octal and one above 7777, user 4294967296 is 2^32, one more than a 32-bit id can
  // hold, group 0x100000000 is the same number in hexadecimal, and 0 and 257 lie just outside 1 to
  // 256 jobs.
  failure_case cases[] = {
      {{"-t", "d", "-t", "d", "a"}, "install: multiple target directories specified\n", 1},
      {{"-d", "-s", "x"}, "install: the strip option may not be used when installing a directory\n", 1},
      {{"-d", "-t", "d", "x"}, "install: target directory not allowed when installing a directory\n", 1},
      // The directory checks come before everything else.
      {{"-d", "-s", "-m", "bad"}, "install: the strip option may not be used when installing a directory\n", 1},
      {{"a"}, "install: missing destination file operand after 'a'\n" + try_help, 1},
      {{"it's"}, "install: missing destination file operand after \"it's\"\n" + try_help, 1},
      {{}, "install: missing file operand\n" + try_help, 1},
      {{"-d"}, "install: missing file operand\n" + try_help, 1},
      {{"-t", "d"}, "install: missing file operand\n" + try_help, 1},
      {{"-T", "-t", "d", "a"}, "install: cannot combine --target-directory (-t) and --no-target-directory (-T)\n", 1},
      {{"-T", "a", "b", "z"}, "install: extra operand 'z'\n" + try_help, 1},
      {{"-d", "-T", "x", "y", "z"}, "install: extra operand 'z'\n" + try_help, 1},
      {{"-t", "nodir", "a"}, "install: failed to access 'nodir': No such file or directory\n", 1},
      {{"-t", "file", "a"}, "install: failed to access 'file': Not a directory\n", 1},
      {{"a", "b", "c"}, "install: target 'c': No such file or directory\n", 1},
      {{"a", "b", "file"}, "install: target 'file': Not a directory\n", 1},
      {{"-D", "a", "b", "new"}, "install: target 'new': No such file or directory\n", 1},
      {{"-m", "a+q", "a", "x"}, "install: invalid mode 'a+q'\n", 1},
      {{"-m", "10000", "a", "x"}, "install: invalid mode '10000'\n", 1},
      {{"-m", "", "a", "x"}, "install: invalid mode ''\n", 1},
      {{"-C", "-p", "a", "x"}, "install: options --compare (-C) and --preserve-timestamps are mutually exclusive\n" + try_help, 1},
      {{"-C", "-s", "a", "x"}, "install: options --compare (-C) and --strip are mutually exclusive\n" + try_help, 1},
      {{"-o", "no-such-user-marl", "a", "x"}, "install: invalid user 'no-such-user-marl'\n", 1},
      {{"-o", "4294967296", "a", "x"}, "install: invalid user '4294967296'\n", 1},
      {{"-o", "12abc", "a", "x"}, "install: invalid user '12abc'\n", 1},
      {{"-o", "-1", "a", "x"}, "install: invalid user '-1'\n", 1},
      {{"-g", "no-such-group-marl", "a", "x"}, "install: invalid group 'no-such-group-marl'\n", 1},
      {{"-g", "0x100000000", "a", "x"}, "install: invalid group '0x100000000'\n", 1},
      {{"--jobs=0", "a", "x"}, "install: invalid number of jobs '0' (from 1 to 256)\n", 1},
      {{"--jobs=257", "a", "x"}, "install: invalid number of jobs '257' (from 1 to 256)\n", 1},
      {{"--jobs=4x", "a", "x"}, "install: invalid number of jobs '4x' (from 1 to 256)\n", 1},
      {{"--jobs=", "a", "x"}, "install: invalid number of jobs '' (from 1 to 256)\n", 1},
      // The mode is checked after the operands, the owner after the mode.
      {{"-m", "bad", "a", "b", "c"}, "install: target 'c': No such file or directory\n", 1},
      {{"-o", "bad-user-marl", "-m", "bad", "a", "x"}, "install: invalid mode 'bad'\n", 1},
      {{"--backup=n", "a", "x"},
       "install: ambiguous argument 'n' for 'backup type'\nValid arguments are:\n"
       "  - 'none', 'off'\n  - 'simple', 'never'\n  - 'existing', 'nil'\n  - 'numbered', 't'\n" +
           try_help, 1},
  };
  // The label joins the arguments instead of taking the first one, because the table has a row
  // with no arguments, where args[0] would be out of range.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = dir.install(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(exists(dir / "x")) << label << ": nothing is installed";
    // In the row "-T a b z" the file b stands where DEST would be, so its old content shows that
    // the extra operand was noticed before any copying began.
    EXPECT_EQ(e2e::read_file(dir / "b"), "b") << label;
  }
  // Looked at once, after the loop, since a single row names it: -D with several sources must
  // report the missing target 'new' and not create it.
  EXPECT_FALSE(exists(dir / "new"));
}

// The warnings for options that only a metalog (-M) gives meaning to.
const std::string unprivileged_alone =
    "install: WARNING: -U without -M changes no owner or group and records them nowhere\n";
// Separate constants let the rows below join them. When several warnings are due they come in a
// fixed order, -U, then --destdir, then --digest, whatever the order on the command line: the row
// that gives --digest, --destdir and -U in that order still expects the -U warning first.
const std::string destdir_alone =
    "install: WARNING: ignoring --destdir option as -M option was not specified; it does not "
    "prefix the destinations\n";
const std::string digest_alone =
    "install: WARNING: ignoring --digest option as -M option was not specified\n";

// The counterpart of the failure table: here the exact message is expected together with status 0
// and an installed file. The same options are tried with and without -M, so the last row shows
// that a metalog silences the three warnings which the rows before it expect.
TEST(InstallChecks, WarningsLetTheRunGoOn) {
  scratch dir;
  e2e::write_file(dir / "a", "a");
  // The -C row uses 4755 because the set-user-ID bit, 04000, lies outside the permission bits
  // 0777; that is what makes install ignore -C and say so.
  failure_case cases[] = {
      {{"--strip-program=nothing", "a", "x"},
       "install: WARNING: ignoring --strip-program option as -s option was not specified\n", 0},
      {{"-C", "-m", "4755", "a", "x"},
       "install: the --compare (-C) option is ignored when you specify a mode with non-permission bits\n", 0},
      {{"--preserve-context", "a", "x"},
       "install: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n", 0},
      {{"--context=system_u:object_r:bin_t:s0", "a", "x"},
       "install: warning: ignoring --context; it requires an SELinux-enabled kernel\n", 0},
      {{"-Z", "a", "x"}, "", 0},
      {{"--context", "a", "x"}, "", 0},
      {{"-c", "a", "x"}, "", 0},
      // What only a metalog gives meaning to, without one.
      {{"-U", "a", "x"}, unprivileged_alone, 0},
      {{"-U", "-o", "0", "-g", "0", "a", "x"}, unprivileged_alone, 0},
      {{"--destdir=.", "a", "x"}, destdir_alone, 0},
      {{"--digest=sha256", "a", "x"}, digest_alone, 0},
      {{"--digest=sha256", "--destdir=.", "-U", "a", "x"},
       unprivileged_alone + destdir_alone + digest_alone, 0},
      {{"-U", "-M", "log", "--destdir=.", "--digest=sha256", "a", "x"}, "", 0},
  };
  // The double answers "not enabled" the way a kernel without SELinux does.
  e2e::run_options no_selinux{.env = {"MARL_SELINUX_ENABLED=0"}, .preload = e2e::fake("selinux_double")};
  // The SELinux double is preloaded for every row, not just for those with a context option, so
  // the outcome does not depend on whether the kernel running the test has SELinux enabled.
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // x is removed first so that each row has to create it. A copy left by the row before has the
    // same content, "a", and would let the last check pass even if this run had installed nothing.
    unlink((dir / "x").c_str());
    auto r = dir.install(c.args, no_selinux);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(e2e::read_file(dir / "x"), "a") << label;
  }
}

// The runs build on one another in one directory, and the verbose output shows it: a "removed"
// line appears just where an earlier step already left the destination. Moving or dropping a step
// changes the output that later ones must expect.
TEST(InstallForms, SourceDestAndDirectory) {
  scratch dir;
  e2e::write_file(dir / "a", "A");
  e2e::write_file(dir / "c", "C");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);

  // Form 1 to a new name, default mode 0755.
  auto r = dir.install({"-v", "a", "new"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "'a' -> 'new'\n");
  EXPECT_EQ(mode_of(dir / "new"), 0755);
  // Form 1 onto an existing file replaces it.
  e2e::write_file(dir / "plain", "old");
  r = dir.install({"-v", "c", "plain"});
  // With -v the replaced file is announced before the copy, which shows that the old name is
  // removed rather than written over in place.
  EXPECT_EQ(r.out, "removed 'plain'\n'c' -> 'plain'\n");
  EXPECT_EQ(e2e::read_file(dir / "plain"), "C");

  // Form 2 with two operands, the last an existing directory.
  r = dir.install({"-v", "a", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "'a' -> 'd/a'\n");
  // Form 2 with several sources; options may follow operands.
  r = dir.install({"a", "c", "d/", "-v"});
  EXPECT_EQ(r.status, 0);
  // d/a was left by the previous run, so it is removed first; d/c is new, so it gets no such line.
  // The operand "d/" is joined without doubling its slash and prints as 'd/a'.
  EXPECT_EQ(r.out, "removed 'd/a'\n'a' -> 'd/a'\n'c' -> 'd/c'\n");
  // Form 3.
  r = dir.install({"-t", "d", "-m", "600", "a", "c"});
  EXPECT_EQ(r.status, 0);
  // The mode text is octal without a leading zero: "600" must give 0600, also for these two files,
  // which already existed with the default 0755.
  EXPECT_EQ(mode_of(dir / "d/a"), 0600);
  EXPECT_EQ(mode_of(dir / "d/c"), 0600);
  // "--" ends the options.
  e2e::write_file(dir / "-x", "X");
  // Without "--" the operand -x would be parsed as an option. The name is kept unchanged as the
  // final component below d.
  r = dir.install({"--", "-x", "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(e2e::read_file(dir / "d/-x"), "X");

  // -T keeps form 1 even for a directory: the copy engine refuses it.
  r = dir.install({"-T", "a", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot overwrite directory 'd' with non-directory\n");
}

// The target directory keeps the spelling it was given in the output, while the file lands in the
// directory it resolves to. For "sub/.." the line says 'sub/../a', yet the file is found as a in
// the scratch directory itself.
TEST(InstallForms, TargetDirectoryNames) {
  scratch dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  e2e::write_file(dir / "sub/a", "A");
  struct { std::string target, source, out, installed; } cases[] = {
      {".", "sub/a", "'sub/a' -> './a'\n", "a"},
      {"./.", "sub/a", "'sub/a' -> '././a'\n", "a"},
      {"sub/..", "sub/a", "'sub/a' -> 'sub/../a'\n", "a"},
  };
  e2e::write_file(dir / "b", "B");
  for (const auto& c : cases) {
    // The three targets are the same directory, so a left from the previous round would add a
    // "removed" line and break the exact comparison of the output.
    unlink((dir / "a").c_str());
    auto r = dir.install({"-v", "-t", c.target, c.source});
    EXPECT_EQ(r.status, 0) << c.target << r.err;
    EXPECT_EQ(r.out, c.out) << c.target;
    EXPECT_EQ(e2e::read_file(dir / c.installed), "A") << c.target;
  }
  // A target of ".." is opened; so is a trailing-slash name.
  unlink((dir / "a").c_str());
  // Run from inside sub, so the source a is sub/a and ".." is the scratch directory. It also puts
  // a back there, which the run with two sources at the end needs as its first operand.
  auto r = install_e2e::run_in(dir / "sub", {"-v", "-t", "..", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "'a' -> '../a'\n");
  r = dir.install({"-v", "b", "sub//"});
  // Both trailing slashes of "sub//" are dropped before the name is joined, giving 'sub/b'.
  EXPECT_EQ(r.out, "'b' -> 'sub/b'\n");
  // Two sources with one final component: the second is refused.
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  e2e::write_file(dir / "other/a", "other");
  // sub/a exists before this run and may be replaced by the first source. What is refused is the
  // second source, other/a, because it maps to the name that this same run has just made; the
  // guard is about names created in the run, not about existing files.
  r = dir.install({"-t", "sub", "a", "other/a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: will not overwrite just-created 'sub/a' with 'other/a'\n");
}

TEST(InstallForms, LeadingDirectoriesWithD) {
  scratch dir;
  e2e::write_file(dir / "a", "A");
  e2e::write_file(dir / "b", "B");
  // -D with a missing -t directory makes it while handling the first source.
  auto r = dir.install({"-v", "-D", "-t", "new/sub", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The directory messages carry the "install: " prefix but are expected on standard output, along
  // with the copies. Both come before the first copy, outermost first, and are not repeated for b.
  EXPECT_EQ(r.out,
            "install: creating directory 'new'\ninstall: creating directory 'new/sub'\n"
            "'a' -> 'new/sub/a'\n'b' -> 'new/sub/b'\n");
  EXPECT_EQ(mode_of(dir / "new"), 0755);
  EXPECT_EQ(mode_of(dir / "new/sub"), 0755);
  EXPECT_EQ(e2e::read_file(dir / "new/sub/b"), "B");
  // Form 1.
  r = dir.install({"-D", "-m", "644", "a", "x/y/z"});
  // With a single source and a full destination name, z is the file and x/y the leading part. The
  // mode 644 is asserted for the file; for the directories just their existence is.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(is_dir(dir / "x/y"));
  EXPECT_EQ(mode_of(dir / "x/y/z"), 0644);
  // The target directory still missing after the leading directories were
  // made: the first operand reports it, later ones fail silently.
  r = dir.install({"-D", "-t", "gap/sub", "/", "b"});
  EXPECT_EQ(r.status, 1);
  // The source "/" has no final component to append, so the destination is 'gap/sub/' itself and
  // gap is its one leading directory. That is why gap exists afterwards and gap/sub does not. The
  // comparison is exact, so a second message for b would fail it.
  EXPECT_EQ(r.err, "install: cannot open 'gap/sub/': No such file or directory\n");
  EXPECT_TRUE(is_dir(dir / "gap"));
  EXPECT_FALSE(exists(dir / "gap/sub"));
}

// Symbolic modes are computed from 0, not from the default 0755: "u+x" gives 0100. The columns for
// file and directory differ in one row, "a=rX": X grants execute to a directory, or where some
// execute bit is already set, so a file that starts from 0 gets 0444 and a directory 0555.
TEST(InstallModes, ModeTextsApplyToModeZero) {
  scratch dir;
  e2e::write_file(dir / "a", "A");
  struct { std::string mode; int file; int directory; } cases[] = {
      {"u+x", 0100, 0100}, {"644", 0644, 0644}, {"a=rX", 0444, 0555},
      {"u=rwx,g=rx", 0750, 0750}, {"=", 0, 0}, {"4755", 04755, 04755},
  };
  for (const auto& c : cases) {
    unlink((dir / "f").c_str());
    // Each round has to create f and dd afresh. On the first round neither exists and both calls
    // fail without effect; later the directory is empty, and removing it needs no permission on dd
    // itself, so even mode 0 from the "=" row is no obstacle.
    rmdir((dir / "dd").c_str());
    auto r = dir.install({"-m", c.mode, "a", "f"});
    EXPECT_EQ(r.status, 0) << c.mode << r.err;
    EXPECT_EQ(mode_of(dir / "f"), c.file) << c.mode;
    r = dir.install({"-d", "-m", c.mode, "dd"});
    EXPECT_EQ(r.status, 0) << c.mode << r.err;
    EXPECT_EQ(mode_of(dir / "dd") & 07777, c.directory) << c.mode;
  }
}

TEST(InstallOwners, NamesNumbersAndTheAllOnesId) {
  if (!e2e::is_root()) GTEST_SKIP() << "giving files away needs root";
  scratch dir;
  e2e::write_file(dir / "a", "A");
  // Ids may be names or numbers with a C-style base prefix: 0x10 is 16 and 010 is octal, so 8. An
  // id not given stays root's 0, as the group does in the second row. All ones is the value chown
  // takes as "leave unchanged"; as f still belongs to 16 and 8 from the row before, the expected 0
  // and 0 also show that install makes a new file instead of reusing the old one.
  struct { std::vector<std::string> args; uid_t uid; gid_t gid; } cases[] = {
      {{"-o", "nobody", "-g", "nogroup"}, (uid_t)e2e::nobody_uid(), (gid_t)e2e::nobody_gid()},
      {{"-o", "65534"}, 65534, 0},
      {{"--owner=0x10", "--group=010"}, 16, 8},
      {{"-o", "4294967295", "-g", "4294967295"}, 0, 0},  // all ones: unchanged
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // These come after the row's own options, so args[1], used as the label, is still the row's
    // second element: the owner's value in the rows that start with -o, the group option in the
    // other.
    args.insert(args.end(), {"-m", "4755", "a", "f"});
    auto r = dir.install(args);
    EXPECT_EQ(r.status, 0) << args[1] << r.err;
    struct stat st = install_e2e::status_of(dir / "f");
    EXPECT_EQ(st.st_uid, c.uid) << args[1];
    EXPECT_EQ(st.st_gid, c.gid) << args[1];
    // The mode comes after the owner, so the set-user-ID bit stays.
    EXPECT_EQ(st.st_mode & 07777, 04755u) << args[1];
  }
}

// The hint a refused change of owner or group brings, once a run.
const std::string owner_hint =
    "install: hint: only a privileged user may give a file another owner or group; -U with -M "
    "FILE records them in FILE instead\n";

// A failed change of owner comes after the copy: the verbose line is printed and f exists, but the
// run ends with status 1. The file then keeps 0600, not the requested 644, so content whose owner
// could not be set is not opened to others.
TEST(InstallOwners, UnprivilegedUserCannotGiveFilesAway) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv to nobody needs root";
  // The program runs as nobody here, so that user must be able to create files in this directory
  // although the test itself runs as root.
  scratch dir(true);
  e2e::write_file(dir / "a", "A");
  auto r = dir.install({"-o", "root", "-m", "644", "a", "f", "-v"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "'a' -> 'f'\n");
  EXPECT_EQ(r.err, "install: cannot change ownership of 'f': Operation not permitted\n" +
                       owner_hint);
  EXPECT_EQ(mode_of(dir / "f"), 0600) << "the mode is not set after a failed chown";
  // The own group is fine.
  r = dir.install({"-g", "nogroup", "a", "g"}, install_e2e::as_nobody());
  // A user without privileges may give a file of their own to a group they belong to, so this
  // change succeeds and the default mode 0755 is applied after it.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(dir / "g"), 0755);
}

TEST(InstallOwners, TheHintToRecordOwnersComesOnceARun) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv to nobody needs root";
  scratch dir(true);
  const std::vector<std::string> sources = {"s0", "s1", "s2"};
  for (const std::string& source : sources) e2e::write_file(dir / source, "A");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0777), 0);
  // The mode given to mkdir is reduced by the umask, so with 022 the directory would be 0755 and
  // nobody could not write in it; chmod is not subject to the umask and makes it 0777.
  ASSERT_EQ(chmod((dir / "d").c_str(), 0777), 0);
  auto refused = [](const std::string& name) {
    std::string line = "install: cannot change ownership of 'd/";
    return line.append(name).append("': Operation not permitted\n");
  };
  // The hint follows the first refusal and is not repeated for s1 and s2. The row with --jobs=2
  // expects this same text, so messages from workers must come out in the order of the operands,
  // with the hint still in second place.
  const std::string three = refused("s0") + owner_hint + refused("s1") + refused("s2");
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"another owner", {"-o", "root"}, three},
      {"another group", {"-g", "root"}, three},
      {"with workers: after the first file's message all the same", {"--jobs=2", "-o", "root"},
       three},
  };
  // Existing files in d do not disturb later rows, because without -v nothing is printed about
  // replacing them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), sources.begin(), sources.end());
    args.push_back("d");
    auto r = dir.install(args, install_e2e::as_nobody());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Directories of -d too.
  auto dirs = dir.install({"-d", "-o", "root", "d/x", "d/y"}, install_e2e::as_nobody());
  // With -d the message speaks of owner and permissions together, but the rule for the hint is the
  // same: once, straight after the first directory that is refused.
  EXPECT_EQ(dirs.status, 1);
  EXPECT_EQ(dirs.err,
            "install: cannot change owner and permissions of 'd/x': Operation not permitted\n" +
                owner_hint +
                "install: cannot change owner and permissions of 'd/y': Operation not "
                "permitted\n");
  // A failure that is not a refusal gets no hint.
  auto r = dir.install({"-o", "root", "s0", "d"},
                       {.env = {"MARL_FAULTS=fchown=EIO"}, .preload = e2e::fake("fault_shim")});
  EXPECT_EQ(r.status, 1);
  // This run is made as root, with the shim making fchown fail with EIO. The failure is still
  // reported with status 1, but a hint about privileges would mislead, since the error was not a
  // lack of permission.
  EXPECT_EQ(r.err, "install: cannot change ownership of 'd/s0': Input/output error\n");
}

// --backup with an empty argument is --backup without one: the environment's
// VERSION_CONTROL chooses how the old file is kept.
TEST(InstallBackups, AnEmptyArgumentLeavesTheChoiceToTheEnvironment) {
  // kept is the name under which the old file must be found, and not_kept the name the other
  // method would have used. Checking both catches a run that ignores the variable as well as one
  // that makes two backups.
  struct {
    std::string env;
    std::string kept;
    std::string not_kept;
  } cases[] = {
      {"VERSION_CONTROL=numbered", "x.~1~", "x~"},
      {"VERSION_CONTROL=simple", "x~", "x.~1~"},
  };
  // A new scratch directory for each round keeps the backup of one method from being taken for the
  // other's: x.~1~ from the first round would otherwise fail the check that the simple method
  // leaves no such file.
  for (const auto& c : cases) {
    scratch dir;
    e2e::write_file(dir / "a", "new");
    e2e::write_file(dir / "x", "old");
    auto r = dir.install({"--backup=", "a", "x"}, {.env = {c.env}});
    EXPECT_EQ(r.status, 0) << c.env;
    EXPECT_EQ(r.err, "") << c.env;
    EXPECT_EQ(e2e::read_file(dir / "x"), "new") << c.env;
    // The old content has to move to the backup name while x gets the new one, so the two reads
    // together show that the backup is the former file and not a copy of the source.
    EXPECT_EQ(e2e::read_file(dir / c.kept), "old") << c.env;
    EXPECT_FALSE(exists(dir / c.not_kept)) << c.env;
  }
}

}  // namespace
