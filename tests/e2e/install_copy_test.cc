// SPDX-License-Identifier: MIT
// End-to-end: what install does to each file: -C leaving identical files
// alone, the strip program, -p, backups, failed copies, the same-file
// refusals, and output errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/copy_util.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using install_e2e::exists;
using install_e2e::mode_of;
using install_e2e::scratch;
using install_e2e::status_of;

// Gives both timestamps the same value, so a test can check access time as well as modification
// time. AT_SYMLINK_NOFOLLOW means a symbolic link is stamped itself rather than its target. The
// ASSERT returns only from this helper: a failure is recorded, but the calling test carries on.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(InstallCompare, IdenticalDestinationIsLeftAlone) {
  scratch dir;
  e2e::write_file(dir / "src", "same bytes\n");
  e2e::write_file(dir / "dest", "same bytes\n", 0644);
  // A time far in the past makes a rewrite visible, since a fresh copy without -p would carry the
  // current time. It has to be set after write_file, which would otherwise reset it.
  set_mtime(dir / "dest", 1000000000);
  struct stat before = status_of(dir / "dest");
  // -m 644 has to match the 0644 given to dest above, because a mode difference alone causes a
  // copy. -b is there to show that the comparison comes before the backup: a skipped file must not
  // be renamed to dest~ either.
  auto r = dir.install({"-C", "-v", "-b", "-m", "644", "src", "dest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "no copy, no verbose line";
  struct stat after = status_of(dir / "dest");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_FALSE(exists(dir / "dest~")) << "no backup";
}

TEST(InstallCompare, AnyDifferenceCopiesAgain) {
  scratch dir;
  // The source always reads "data", and each row departs from the skip case in one respect. "date"
  // has the same four bytes of length, so only a content comparison finds it, while "data\n" is
  // five bytes long. In the last row the mode 04755 equals the requested 4755, and a copy is still
  // expected: special mode bits rule out the shortcut.
  struct {
    const char* what;
    std::string dest_data;
    mode_t dest_mode;
    bool dest_symlink;
    bool source_symlink;
    std::string mode;
  } cases[] = {
      {"mode only", "data", 0600, false, false, "644"},
      {"one byte", "date", 0644, false, false, "644"},
      {"length", "data\n", 0644, false, false, "644"},
      {"destination symlink", "data", 0644, true, false, "644"},
      {"source symlink", "data", 0644, false, true, "644"},
      {"set-ID mode", "data", 04755, false, false, "4755"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left. The results are ignored because the first row has nothing
    // to remove. Where src or dest is a symbolic link, unlink takes the link and leaves its
    // target.
    unlink((dir / "dest").c_str());
    unlink((dir / "src").c_str());
    e2e::write_file(dir / "real-src", "data");
    if (c.source_symlink) ASSERT_EQ(symlink("real-src", (dir / "src").c_str()), 0);
    else e2e::write_file(dir / "src", "data");
    // The destination is built under another name, then either linked to or renamed into place, so
    // both kinds of row share the same content and mode setup.
    e2e::write_file(dir / "real-dest", c.dest_data, c.dest_mode);
    // An explicit chmod gives the exact mode, independent of the umask and of a real-dest left
    // over from the symlink row. Without it the mode comparison could differ for the wrong reason.
    chmod((dir / "real-dest").c_str(), c.dest_mode);
    if (c.dest_symlink) ASSERT_EQ(symlink("real-dest", (dir / "dest").c_str()), 0);
    else ASSERT_EQ(rename((dir / "real-dest").c_str(), (dir / "dest").c_str()), 0);
    // With -v, the "removed" and "->" lines are the evidence that a copy took place; the content
    // alone could not tell, since most rows start with the right bytes or end with them either
    // way.
    auto r = dir.install({"-C", "-v", "-m", c.mode, "src", "dest"});
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_EQ(r.out, "removed 'dest'\n'src' -> 'dest'\n") << c.what;
    EXPECT_TRUE(S_ISREG(status_of(dir / "dest").st_mode)) << c.what;
    EXPECT_EQ(e2e::read_file(dir / "dest"), "data") << c.what;
  }
}

TEST(InstallCompare, ReadErrorsWhileComparingMeanACopy) {
  scratch dir;
  e2e::write_file(dir / "src", "same bytes\n");
  // The first two rounds make a read of one side fail during the comparison; the status 0 and the
  // verbose lines show that install falls back to copying. The empty string is the control: the
  // same shim without a fault must lead to a skip.
  for (std::string faults : {"read:src=EIO*1", "read:dest=EIO*1", ""}) {
    // Rewritten for each round with mode 0755, which is what install asks for when no -m is given.
    // Another mode here would make the control round copy.
    e2e::write_file(dir / "dest", "same bytes\n", 0755);
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_FAULTS=" + faults};
    auto r = dir.install({"-C", "-v", "src", "dest"}, o);
    EXPECT_EQ(r.status, 0) << faults << r.err;
    EXPECT_EQ(r.out, faults.empty() ? "" : "removed 'dest'\n'src' -> 'dest'\n") << faults;
    EXPECT_EQ(e2e::read_file(dir / "dest"), "same bytes\n");
  }
}

TEST(InstallCompare, OwnerDifferenceCopiesAgain) {
  if (!e2e::is_root()) GTEST_SKIP() << "making a file of another owner needs root";
  scratch dir;
  e2e::write_file(dir / "src", "data");
  e2e::write_file(dir / "dest", "data", 0755);
  // Content and mode already match, so the owner is the only thing left to trigger the first copy.
  // That run is made by root without -o, so the new file belongs to uid 0.
  ASSERT_EQ(chown((dir / "dest").c_str(), e2e::nobody_uid(), 0), 0);
  auto r = dir.install({"-C", "-v", "src", "dest"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'dest'\n'src' -> 'dest'\n");
  EXPECT_EQ(status_of(dir / "dest").st_uid, 0u);
  // With -o naming the destination's owner, the same file is identical.
  r = dir.install({"-C", "-o", "nobody", "-v", "src", "dest"});
  EXPECT_EQ(r.out, "removed 'dest'\n'src' -> 'dest'\n");  // the owner differed once more
  // The second run has just made the file nobody's, so the third is the first one with no
  // difference. The old timestamp would be lost if it copied anyway.
  set_mtime(dir / "dest", 1000000000);
  r = dir.install({"-C", "-o", "nobody", "-v", "src", "dest"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(status_of(dir / "dest").st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(status_of(dir / "dest").st_uid, static_cast<uid_t>(e2e::nobody_uid()));
}

// A fake strip program in its own directory, found along PATH: it appends
// its arguments to a log, then behaves as STRIP_MODE asks.
struct fake_strip {
  std::string bin_dir, log;
  // The log path is pasted into the script between single quotes, so the directory name must not
  // contain one. Each argument is logged as [arg] and each call ends with a newline, so
  // "[bin/prog]\n" proves one call with exactly one argument.
  explicit fake_strip(const scratch& dir) : bin_dir(dir / "fakebin"), log(dir / "strip.log") {
    mkdir(bin_dir.c_str(), 0755);
    // The signal case uses SIGKILL on the shell itself, which cannot be caught, so the parent sees
    // a death by signal and not an exit status. The remove case deletes the file before failing,
    // which makes the later cleanup by install fail too. An empty mode matches no case: the file
    // stays as it is and the script exits 0.
    e2e::write_file(bin_dir + "/strip",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + log + "'; done\n"
                    "echo >> '" + log + "'\n"
                    "case \"$STRIP_MODE\" in\n"
                    "  fail) exit 3 ;;\n"
                    "  signal) kill -9 $$ ;;\n"
                    "  remove) rm -f \"$1\"; exit 1 ;;\n"
                    "  touch) echo stripped > \"$1\" ;;\n"
                    "esac\n"
                    "exit 0\n",
                    0755);
  }
  // The private directory comes first on PATH so that it hides a real strip, while the system
  // directories stay reachable because the script needs rm.
  e2e::run_options options(const std::string& mode = "") const {
    e2e::run_options o;
    o.env = {"PATH=" + bin_dir + ":/usr/bin:/bin", "STRIP_MODE=" + mode};
    return o;
  }
};

TEST(InstallStrip, RunsWithTheFullDestinationNameOnly) {
  scratch dir;
  fake_strip strip(dir);
  e2e::write_file(dir / "prog", "binary");
  // A name with a leading dash would look like an option to the strip program. The log below
  // therefore expects it as ./-dash.
  e2e::write_file(dir / "-dash", "binary");
  mkdir((dir / "bin").c_str(), 0755);
  auto r = dir.install({"-s", "-m", "700", "prog", "-v", "bin"}, strip.options("touch"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'prog' -> 'bin/prog'\n");
  EXPECT_EQ(e2e::read_file(dir / "bin/prog"), "stripped\n");
  // The mode is checked after the script has rewritten the file, so 0700 must hold for the
  // finished result.
  EXPECT_EQ(mode_of(dir / "bin/prog"), 0700);
  r = dir.install({"-s", "--", "prog", "-dash"}, strip.options());
  EXPECT_EQ(r.status, 0) << r.err;
  // The log is never cleared in this test, so each expectation lists all the calls so far, in
  // order.
  EXPECT_EQ(e2e::read_file(strip.log), "[bin/prog]\n[./-dash]\n");

  // --strip-program names another program, searched the same way.
  ASSERT_EQ(rename((strip.bin_dir + "/strip").c_str(), (strip.bin_dir + "/mystrip").c_str()), 0);
  r = dir.install({"-s", "--strip-program=mystrip", "prog", "-t", "bin"}, strip.options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(strip.log), "[bin/prog]\n[./-dash]\n[bin/prog]\n");
  // The last --strip-program wins; the earlier copy is not kept.
  r = dir.install({"-s", "--strip-program=no-such-strip-marl", "--strip-program=mystrip", "prog",
                   "bin"},
                  strip.options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(e2e::read_file(strip.log), "[bin/prog]\n[./-dash]\n[bin/prog]\n[bin/prog]\n");
}

TEST(InstallStrip, FailuresRemoveTheDestinationAndGoOn) {
  scratch dir;
  fake_strip strip(dir);
  e2e::write_file(dir / "a", "A");
  e2e::write_file(dir / "b", "B");
  mkdir((dir / "bin").c_str(), 0755);
  // Each failure names the file and says how the program ended.
  struct { std::string mode; std::string how; } cases[] = {
      {"fail", "exit status 3"},
      {"signal", "killed by signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    // Both rounds start with an empty bin, because the failures of the round before removed their
    // destinations.
    auto r = dir.install({"-s", "a", "b", "bin"}, strip.options(c.mode));
    EXPECT_EQ(r.status, 1) << c.mode;
    EXPECT_EQ(r.err, "install: strip program failed for 'bin/a': " + c.how + "\n"
                     "install: strip program failed for 'bin/b': " + c.how + "\n")
        << c.mode << ": both operands are tried";
    EXPECT_FALSE(exists(dir / "bin/a")) << c.mode;
    EXPECT_FALSE(exists(dir / "bin/b")) << c.mode;
  }
  // A program that cannot be run: told once, by the parent, which learns
  // why from the child.
  auto r = dir.install({"-s", "--strip-program=no-such-strip-marl", "a", "b", "bin"},
                       strip.options());
  EXPECT_EQ(r.status, 1);
  std::string cannot_run = "install: cannot run 'no-such-strip-marl': No such file or directory\n";
  // Two operands mean two attempts, hence the line twice. If the child also reported the failure,
  // there would be four.
  EXPECT_EQ(r.err, cannot_run + cannot_run);
  EXPECT_FALSE(exists(dir / "bin/a"));
  // A destination that cannot be removed afterwards fails its file; the
  // run goes on with the next one.
  unlink(strip.log.c_str());
  r = dir.install({"-s", "a", "b", "bin"}, strip.options("remove"));
  EXPECT_EQ(r.status, 1);
  // The script has already deleted the file when it exits 1, so install's own unlink finds
  // nothing. Each operand therefore yields two messages, and the second must not end the run.
  EXPECT_EQ(r.err, "install: strip program failed for 'bin/a': exit status 1\n"
                   "install: cannot unlink 'bin/a': No such file or directory\n"
                   "install: strip program failed for 'bin/b': exit status 1\n"
                   "install: cannot unlink 'bin/b': No such file or directory\n");
  // The log was deleted before this run because earlier rounds had recorded bin/b as well; the
  // match can only come from this call.
  EXPECT_NE(e2e::read_file(strip.log).find("[bin/b]"), std::string::npos) << "b is reached";
}

TEST(InstallStrip, PendingVerboseLinesAreWrittenOnce) {
  scratch dir;
  fake_strip strip(dir);
  e2e::write_file(dir / "a", "A");
  e2e::write_file(dir / "b", "B");
  mkdir((dir / "bin").c_str(), 0755);
  // Standard output is a file (fully buffered): the child that fails to run
  // the program must not write the parent's pending lines again.
  e2e::run_options o = strip.options();
  // A forked child inherits a copy of the unflushed stdio buffer. If it flushed that copy on exit,
  // the line for a would show up more than once in the file.
  o.stdout_path = dir / "out";
  auto r = dir.install({"-v", "-s", "--strip-program=no-such-strip-marl", "a", "b", "bin"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(e2e::read_file(dir / "out"), "'a' -> 'bin/a'\n'b' -> 'bin/b'\n");
}

TEST(InstallStrip, ForkFailureIsReported) {
  // Root is needed only to switch to another user: Linux does not apply the process limit to root,
  // so the fork would succeed there.
  if (!e2e::is_root() || !e2e::have_tool("prlimit")) GTEST_SKIP() << "needs root and prlimit";
  scratch dir(true);
  e2e::write_file(dir / "a", "A");
  e2e::run_options o = install_e2e::as_nobody();
  o.cwd = dir.path;
  // prlimit lowers the limit and then replaces itself with install, which needs no new process.
  // The first fork is then the one for the strip program, and it fails with EAGAIN.
  auto r = e2e::run("/usr/bin/prlimit",
                    {"prlimit", "--nproc=0", e2e::bin("install"), "-s", "a", "b"}, o);
  EXPECT_EQ(r.status, 1);
  // Here install is started by its full path and not through dir.install, so its messages begin
  // with that path.
  EXPECT_EQ(r.err, e2e::bin("install") + ": fork system call failed: Resource temporarily unavailable\n");
  EXPECT_FALSE(exists(dir / "b"));
}

TEST(InstallTimes, PreserveWithAndWithoutStrip) {
  scratch dir;
  fake_strip strip(dir);
  e2e::write_file(dir / "src", "data");
  for (bool with_strip : {false, true}) {
    // Set again for each pass because reading the source may move its access time. The nanoseconds
    // show that the times are carried over at more than whole-second precision.
    set_mtime(dir / "src", 1234567890, 123456789);
    unlink((dir / "dest").c_str());
    std::vector<std::string> args = {"-p", "src", "dest"};
    if (with_strip) args.insert(args.begin(), "-s");
    // The touch mode rewrites the destination and so changes its modification time. The checks
    // below pass with -s only if install applies the source's times after the strip program has
    // ended.
    auto r = dir.install(args, strip.options("touch"));
    EXPECT_EQ(r.status, 0) << r.err;
    // The status must be taken before read_file opens the destination, since that read could
    // update the access time being checked.
    struct stat st = status_of(dir / "dest");
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890) << with_strip;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << with_strip;
    EXPECT_EQ(st.st_atim.tv_sec, 1234567890) << with_strip;
    EXPECT_EQ(e2e::read_file(dir / "dest"), with_strip ? "stripped\n" : "data");
  }
  auto r = dir.install({"-p", "missing", "dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat 'missing': No such file or directory\n");
}

TEST(InstallBackups, TypesAndSuffixesReachTheFiles) {
  scratch dir;
  e2e::write_file(dir / "src", "new");
  // The rows pin down how options and environment combine: -S alone turns backups on, a later bare
  // --backup keeps an earlier numbered choice, numbered backups ignore the suffix, and none or off
  // wins over -S. A suffix containing a slash is not used, and the default ~ takes its place.
  struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> backups;  // after two runs over an existing dest
  } cases[] = {
      {{"-b"}, {}, {"dest~"}},
      {{"--backup"}, {"VERSION_CONTROL=numbered"}, {"dest.~1~", "dest.~2~"}},
      {{"--backup=t"}, {}, {"dest.~1~", "dest.~2~"}},
      {{"--backup=numbered", "--backup"}, {}, {"dest.~1~", "dest.~2~"}},
      {{"-S", ".orig"}, {}, {"dest.orig"}},
      {{"-S", ".orig"}, {"VERSION_CONTROL=t"}, {"dest.~1~", "dest.~2~"}},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {"dest.bak"}},
      {{"--backup=none"}, {}, {}},
      {{"--backup=off", "-S", "x"}, {}, {}},
      {{"-S", "/bad"}, {}, {"dest~"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // The glob stands outside the quotes so that the shell expands it, and it clears the backups
    // of the previous row, which would spoil the count below.
    ASSERT_EQ(system(("rm -f '" + dir.path + "'/dest*").c_str()), 0);
    e2e::write_file(dir / "dest", "old");
    e2e::run_options o;
    o.env = c.env;
    // Two runs separate the schemes: a simple backup is overwritten, leaving one dest~, while
    // numbered ones add up to dest.~1~ and dest.~2~.
    for (int run = 0; run < 2; ++run) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"src", "dest"});
      auto r = dir.install(args, o);
      EXPECT_EQ(r.status, 0) << label << r.err;
    }
    for (const auto& b : c.backups) EXPECT_TRUE(exists(dir / b)) << label << b;
    int count = 0;
    // Counting every name the table could produce catches extra backups too. destx is listed for
    // the row with -S x, where no backup may appear.
    for (const char* name : {"dest~", "dest.~1~", "dest.~2~", "dest.orig", "dest.bak", "destx"})
      count += exists(dir / name);
    EXPECT_EQ(count, static_cast<int>(c.backups.size())) << label;
    EXPECT_EQ(e2e::read_file(dir / "dest"), "new") << label;
  }
  // The verbose line names the backup.
  auto r = dir.install({"-v", "--backup=simple", "src", "dest"});
  EXPECT_EQ(r.out, "'src' -> 'dest' (backup: 'dest~')\n");
}

TEST(InstallBackups, BadVersionControlIsAUsageError) {
  scratch dir;
  e2e::write_file(dir / "src", "new");
  e2e::write_file(dir / "dest", "old");
  e2e::run_options o;
  o.env = {"VERSION_CONTROL=sometimes"};
  auto r = dir.install({"-b", "src", "dest"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: invalid argument 'sometimes' for '$VERSION_CONTROL'\nValid arguments are:\n"
            "  - 'none', 'off'\n  - 'simple', 'never'\n  - 'existing', 'nil'\n"
            "  - 'numbered', 't'\n" + install_e2e::try_help);
  // The bad value is rejected before the destination is touched.
  EXPECT_EQ(e2e::read_file(dir / "dest"), "old");
  // Without a backup option the variable is never read.
  r = dir.install({"src", "dest"}, o);
  EXPECT_EQ(r.status, 0);
}

// A copy that fails after the new file was made: without -b nothing is left
// under the destination's name (the old file was removed first), with -b the
// old file is back under its name, the same inode.
void expect_failed_copy(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& source, const std::string& err,
                        e2e::run_options options = {}) {
  // The directory must hold nothing but dest, because its whole listing is compared; callers keep
  // the source elsewhere. The plain round leaves it empty and the -b round leaves only dest, so
  // the helper can be called again on the same directory.
  for (bool backup : {false, true}) {
    std::string label = (backup ? "-b " : "") + (args.empty() ? "" : args[0]);
    e2e::write_file(dir + "/dest", "old\n", 0644);
    // The inode tells the old file moved back from a new file with the same content.
    ino_t old_ino = status_of(dir + "/dest").st_ino;
    std::vector<std::string> argv = args;
    if (backup) argv.insert(argv.begin(), "-b");
    argv.insert(argv.end(), {source, "dest"});
    auto r = install_e2e::run_in(dir, argv, options);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, err) << label;
    EXPECT_EQ(r.out, "") << label;
    if (backup) {
      EXPECT_EQ(e2e::read_file(dir + "/dest"), "old\n") << label;
      EXPECT_EQ(status_of(dir + "/dest").st_ino, old_ino) << label;
      // The listing also shows that the backup name is gone: the old file was renamed back, not
      // copied.
      EXPECT_EQ(copy_e2e::entries(dir), std::vector<std::string>{"dest"}) << label;
    } else {
      EXPECT_FALSE(exists(dir + "/dest")) << label;
      EXPECT_EQ(copy_e2e::entries(dir), std::vector<std::string>{}) << label;
    }
  }
}

TEST(InstallFailedCopy, FullFileSystemLeavesNoPartialFile) {
  transfer::tmpfs_mount small("1m");
  if (!small.mounted) GTEST_SKIP() << small.why;
  scratch local;
  // 3 << 20 is 3 MiB, three times what the 1m mount is sized for, so the copy has to run out of
  // space. The source lives in a separate directory for that reason.
  e2e::write_file(local / "src", transfer::pattern(3 << 20));
  // With -C the old four-byte destination differs in length, so the copy is still attempted and
  // must clean up in the same way.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               std::vector<std::string>{"-C"}}) {
    expect_failed_copy(small.path, args, local / "src",
                       "install: error writing 'dest': No space left on device\n");
  }
  EXPECT_EQ(e2e::read_file(local / "src"), transfer::pattern(3 << 20));
}

TEST(InstallFailedCopy, WriteFaultsLeaveNoPartialFile) {
  scratch dir;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  e2e::write_file(dir / "src", std::string(300000, 's'));
  // EXDEV from copy_file_range sends install to plain writes, where the second fault strikes and
  // the message names only the destination. ENOSPC from copy_file_range is final, with no
  // fallback, and its message names both files. In that row / binds tighter than +, so the path is
  // built before the strings are joined.
  struct {
    std::string faults;
    std::string err;
  } rows[] = {
      {"copy_file_range=EXDEV;write:#*=EIO@1",
       "install: error writing 'dest': Input/output error\n"},
      {"copy_file_range=EXDEV;write:#*=ENOSPC@1",
       "install: error writing 'dest': No space left on device\n"},
      {"copy_file_range=ENOSPC", "install: error copying '" + dir / "src" +
                                     "' to 'dest': No space left on device\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.faults);
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_FAULTS=" + r.faults};
    expect_failed_copy(dir / "out", {}, dir / "src", r.err, o);
    expect_failed_copy(dir / "out", {"-C"}, dir / "src", r.err, o);
  }
  EXPECT_EQ(e2e::read_file(dir / "src"), std::string(300000, 's'));
}

// The link itself, or "" when path is no symbolic link.
std::string link_text(const std::string& path) {
  // readlink adds no terminating zero, so the string is built from the returned length. A target
  // longer than 256 bytes would be cut short.
  char text[256];
  ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n < 0 ? "" : std::string(text, n);
}

// One directory entry named as source and destination is refused like any
// other same file, also when it is a symbolic link (whose status is its
// target's): replacing the destination would remove the source. Every row
// runs the plain way and with --atomic, with the same outcome.
TEST(InstallSameFile, OneEntryIsNeverReplaced) {
  using strings = std::vector<std::string>;
  struct row {
    strings args;
    std::string err;  // empty: the copy is allowed
  } rows[] = {
      {{"l", "l"}, "install: 'l' and 'l' are the same file\n"},
      {{"./l", "l"}, "install: './l' and 'l' are the same file\n"},
      {{"-v", "l", "./l"}, "install: 'l' and './l' are the same file\n"},
      {{"-t", ".", "l"}, "install: 'l' and './l' are the same file\n"},
      {{"-b", "l", "l"}, "install: 'l' and 'l' are the same file\n"},
      {{"--backup=numbered", "l", "l"}, "install: 'l' and 'l' are the same file\n"},
      {{"-C", "l", "l"}, "install: 'l' and 'l' are the same file\n"},
      {{"d/../d/l", "d/l"}, "install: 'd/../d/l' and 'd/l' are the same file\n"},
      {{"dl/l", "d/l"}, "install: 'dl/l' and 'd/l' are the same file\n"},
      {{"d/l", "dl/l"}, "install: 'd/l' and 'dl/l' are the same file\n"},
      // A link to a file elsewhere copies that file; a link as destination
      // is replaced by the copy, its target left alone.
      {{"l", "dest"}, ""},
      {{"f", "to-other"}, ""},
  };
  // Each of the 12 rows is stored twice, giving 24 runs. --atomic goes to the front so that
  // args.back() is still the last operand, which the checks below use to tell the two allowed
  // copies apart.
  std::vector<row> both_ways;
  for (const row& r : rows) {
    both_ways.push_back(r);
    both_ways.push_back(r);
    both_ways.back().args.insert(both_ways.back().args.begin(), "--atomic");
  }
  for (const row& r : both_ways) {
    std::string label;
    for (const std::string& a : r.args) label += a + " ";
    scratch dir;
    e2e::write_file(dir / "t", "target\n");
    e2e::write_file(dir / "f", "file\n");
    e2e::write_file(dir / "other", "other\n");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("t", (dir / "l").c_str()), 0);
    // A relative target is resolved from the link's own directory, so d/l needs ../t to reach the
    // same file as l. Since dl leads to d, dl/l and d/l are two spellings of one entry.
    ASSERT_EQ(symlink("../t", (dir / "d/l").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir / "dl").c_str()), 0);
    ASSERT_EQ(symlink("other", (dir / "to-other").c_str()), 0);
    strings before = copy_e2e::entries(dir.path);
    auto out = dir.install(r.args);
    EXPECT_EQ(out.err, r.err) << label;
    EXPECT_EQ(out.status, r.err.empty() ? 0 : 1) << label;
    EXPECT_EQ(out.out, "") << label;
    // The links and their target are as they were.
    EXPECT_EQ(link_text(dir / "l"), "t") << label;
    EXPECT_EQ(link_text(dir / "d/l"), "../t") << label;
    EXPECT_EQ(e2e::read_file(dir / "t"), "target\n") << label;
    EXPECT_EQ(e2e::read_file(dir / "other"), "other\n") << label;
    EXPECT_EQ(copy_e2e::entries(dir / "d"), strings{"l"}) << label;
    if (!r.err.empty()) {
      EXPECT_EQ(copy_e2e::entries(dir.path), before) << label;
    } else if (r.args.back() == "dest") {
      // dest is a new name, so it is added to the earlier listing and sorted into place before the
      // comparison. In the to-other case the name existed already, and the listing must not change
      // at all.
      before.push_back("dest");
      std::sort(before.begin(), before.end());
      EXPECT_EQ(copy_e2e::entries(dir.path), before) << label << ": no private directory left";
      EXPECT_TRUE(S_ISREG(status_of(dir / "dest").st_mode)) << label;
      EXPECT_EQ(e2e::read_file(dir / "dest"), "target\n") << label;
    } else {
      EXPECT_EQ(copy_e2e::entries(dir.path), before) << label << ": no private directory left";
      EXPECT_TRUE(S_ISREG(status_of(dir / "to-other").st_mode)) << label;
      EXPECT_EQ(e2e::read_file(dir / "to-other"), "file\n") << label;
    }
  }
}

TEST(InstallSameFile, AnEntryReachedThroughALinkedDirectoryIsItsOwn) {
  // d/g has a second hard link, so only the directory tells that dl/g and
  // d/g are one entry: dl leads to d.
  for (const char* way : {"plain", "--atomic"}) {
    scratch dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    e2e::write_file(dir / "d/g", "file\n");
    ASSERT_EQ(link((dir / "d/g").c_str(), (dir / "d/h").c_str()), 0);
    ASSERT_EQ(symlink("d", (dir / "dl").c_str()), 0);
    std::vector<std::string> args = {"dl/g", "d/g"};
    // "plain" is only a label for the messages and is not passed to install.
    if (std::string(way) != "plain") args.insert(args.begin(), way);
    auto out = dir.install(args);
    EXPECT_EQ(out.err, "install: 'dl/g' and 'd/g' are the same file\n") << way;
    EXPECT_EQ(out.status, 1) << way;
    EXPECT_EQ(copy_e2e::entries(dir / "d"), (std::vector<std::string>{"g", "h"})) << way;
    // Had d/g been replaced by a copy, it would have a new inode and no longer match its other
    // hard link d/h.
    EXPECT_EQ(status_of(dir / "d/g").st_ino, status_of(dir / "d/h").st_ino) << way;
    EXPECT_EQ(e2e::read_file(dir / "d/g"), "file\n") << way;
  }
}

TEST(InstallOutput, WriteErrorOnStandardOutput) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  scratch dir;
  e2e::write_file(dir / "src", "data");
  e2e::run_options o;
  // Every write to /dev/full fails with ENOSPC, so the verbose line is lost while the copy itself
  // can succeed. The exit status must report the lost output even though dest is complete.
  o.stdout_path = "/dev/full";
  auto r = dir.install({"-v", "src", "dest"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  EXPECT_EQ(e2e::read_file(dir / "dest"), "data");
  // Without -v nothing is written, so nothing fails.
  r = dir.install({"src", "dest2"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
