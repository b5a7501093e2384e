// SPDX-License-Identifier: MIT
// End-to-end: install -d and -D: directories made component by component,
// their modes, owners and verbose lines, existing directories and files in
// the way, and a starting directory that cannot be read or searched (install
// never leaves it: every operand is reached from it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::is_dir;
using install_e2e::mode_of;
using install_e2e::scratch;

// Builds the output -v must give: one line per name, in the order passed, with the name copied
// verbatim between the quotes. Callers therefore list each directory in creation order and spelled
// as install prints it, such as "t/u//" with its slashes. An empty list gives an empty string.
std::string made(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "install: creating directory '" + n + "'\n";
  return out;
}

TEST(InstallDirectories, EveryMissingComponentWithVerboseLines) {
  scratch dir;
  auto r = dir.install({"-d", "-v", "a/b/c", "t/u//", "a/../p", "./q"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The names show which components were missing when each operand's turn came. "a/b/c" gives
  // three lines, but "a/../p" gives one, because a exists by then and ".." is entered, not made.
  // The last component's line keeps the operand's spelling, trailing slashes included.
  EXPECT_EQ(r.out, made({"a", "a/b", "a/b/c", "t", "t/u//", "a/../p", "./q"}));
  for (const char* name : {"a", "a/b", "a/b/c", "t/u", "p", "q"})
    EXPECT_EQ(mode_of(dir / name), 0755) << name;
  // Existing directories: nothing to say, nothing to fail.
  r = dir.install({"-d", "-v", "a/b/c", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(InstallDirectories, ModeOnlyForTheFinalComponent) {
  scratch dir;
  auto r = dir.install({"-d", "-m", "700", "a/b"});
  EXPECT_EQ(r.status, 0);
  // The 700 of -m must not reach a, which was made only on the way to a/b and gets the default
  // 0755.
  EXPECT_EQ(mode_of(dir / "a"), 0755);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700);
  r = dir.install({"-d", "-m", "1777", "s"});
  EXPECT_EQ(mode_of(dir / "s"), 01777);
  r = dir.install({"-d", "-m", "2750", "g"});
  EXPECT_EQ(mode_of(dir / "g"), 02750);
}

TEST(InstallDirectories, ExistingDirectoriesGetTheSelectedBits) {
  scratch dir;
  // old_mode is what d has before the run, mode is the -m argument (empty for no -m), and expected
  // is the result with its set-ID bits. For example, 02700 with "755" keeps 02000 and takes 0755,
  // giving 02755, while "go-w" takes 022 away from 0777, leaving 0755.
  struct { mode_t old_mode; std::string mode; int expected; } cases[] = {
      {0700, "755", 0755},
      {02755, "755", 02755},   // four octal digits leave set-ID bits alone
      {02755, "00755", 0755},  // five name them all
      {02700, "755", 02755},
      {0777, "go-w", 0755},
      {0700, "", 0755},        // no -m: the default 0755, every bit named
  };
  for (const auto& c : cases) {
    // Clears the directory of the previous round, since mkdir would otherwise fail with EEXIST.
    // The result is not checked because the first round has nothing to remove.
    rmdir((dir / "d").c_str());
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    // The umask filters the mode given to mkdir, and set-ID bits may not be taken from it, so the
    // exact starting mode is set here.
    ASSERT_EQ(chmod((dir / "d").c_str(), c.old_mode), 0);
    std::vector<std::string> args = {"-d", "-v", "d"};
    // The option lands after the operand, as in "-d -v d -m 755", so these cases also need install
    // to accept options that follow operands.
    if (!c.mode.empty()) args.insert(args.end(), {"-m", c.mode});
    auto r = dir.install(args);
    EXPECT_EQ(r.status, 0) << c.mode << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(mode_of(dir / "d"), c.expected) << std::oct << c.old_mode << " " << c.mode;
  }
  // A symlink to a directory in the final position is followed.
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  // The last round of the loop left d at 0755, so finding 0711 on d shows that the mode went
  // through the link to its target.
  auto r = dir.install({"-d", "-m", "711", "link"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(dir / "d"), 0711);
}

TEST(InstallDirectories, FilesInTheWay) {
  scratch dir;
  e2e::write_file(dir / "f", "file");
  struct { std::vector<std::string> args; std::string err; } cases[] = {
      {{"-d", "f"}, "install: cannot create directory 'f': File exists\n"},
      // The directory that failed is named, then the operand.
      {{"-d", "f/sub"}, "install: cannot enter directory 'f' (for 'f/sub'): Not a directory\n"},
      {{"-d", ""}, "install: cannot create directory '': No such file or directory\n"},
      {{"-D", "f", "f/x/y"},
       "install: cannot enter directory 'f' (for 'f/x/y'): Not a directory\n"},
  };
  for (const auto& c : cases) {
    // Each case runs in the same scratch directory. That works because every one of them fails
    // before making anything, so f stays the only entry.
    auto r = dir.install(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // A failing operand does not stop the others.
  auto r = dir.install({"-d", "ok1", "f", "ok2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(is_dir(dir / "ok1"));
  EXPECT_TRUE(is_dir(dir / "ok2"));
  EXPECT_EQ(e2e::read_file(dir / "f"), "file");
}

TEST(InstallDirectories, AbsoluteAndRelativeOperands) {
  scratch dir;
  scratch other;
  // Absolute and relative operands alternate, so a walk that stayed in the absolute tree would put
  // rel/b under other. By the last operand rel already exists, which is why rel/b adds a single
  // line to the output.
  auto r = dir.install({"-d", "-v", other / "x/y", "rel/a", other / "z", "rel/b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, made({other / "x", other / "x/y", "rel", "rel/a", other / "z", "rel/b"}));
  EXPECT_TRUE(is_dir(other / "x/y"));
  EXPECT_TRUE(is_dir(dir / "rel/a"));
  EXPECT_TRUE(is_dir(dir / "rel/b")) << "the working directory was restored in between";
}

TEST(InstallDirectories, OwnerForUnprivilegedUser) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv to nobody needs root";
  scratch dir(true);
  auto r = dir.install({"-d", "-o", "root", "x"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot change owner and permissions of 'x': Operation not permitted\n"
            "install: hint: only a privileged user may give a file another owner or group; -U "
            "with -M FILE records them in FILE instead\n");
  // The directory is not removed when the change of owner fails. It keeps the restrictive mode it
  // was created with, and the default 0755 is never applied.
  EXPECT_EQ(mode_of(dir / "x"), 0700) << "made without group and other bits";
}

TEST(InstallDirectories, ExistingDirectoryOfAnotherUser) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv to nobody needs root";
  scratch dir(true);
  ASSERT_EQ(mkdir((dir / "root-owned").c_str(), 0755), 0);
  // 700 differs from the present 0755, so a chmod is needed, and the kernel refuses it to a user
  // who does not own the directory. The run below asks for the mode already there and succeeds.
  auto r = dir.install({"-d", "-m", "700", "root-owned"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change permissions of 'root-owned': Operation not permitted\n");
  EXPECT_EQ(mode_of(dir / "root-owned"), 0755);
  // Nothing to change: no failure.
  r = dir.install({"-d", "-m", "755", "root-owned"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(InstallDirectories, AnExistingDirectoryItsOwnerCannotSearch) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv needs root";
  // nobody's e and f, mode 0: given their mode again through the walk's
  // descriptor; -v has nothing to say of them; -M records them.
  scratch dir(true);
  for (const char* name : {"e", "f"}) {
    ASSERT_EQ(mkdir((dir / name).c_str(), 0), 0);
    ASSERT_EQ(chown((dir / name).c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    ASSERT_EQ(chmod((dir / name).c_str(), 0), 0);
  }
  auto r = dir.install({"-d", "-v", "e"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of(dir / "e"), 0755);
  // -U with -M writes the owner to meta instead of applying it, so the line reads uname=root
  // although nobody runs the command. The mode is both recorded and really set.
  r = dir.install({"-d", "-m", "2710", "-U", "-M", "meta", "f"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(dir / "f"), 02710);
  // The whole file is compared, so f must be its only entry. e is absent because the run that
  // handled it had no -M.
  EXPECT_EQ(e2e::read_file(dir / "meta"), "./f type=dir uname=root gname=root mode=2710\n");
}

TEST(InstallDirectories, OwnerAndGroupAsRoot) {
  if (!e2e::is_root()) GTEST_SKIP() << "giving directories away needs root";
  scratch dir;
  auto r = dir.install({"-d", "-o", "nobody", "-g", "nogroup", "-m", "2755", "p/q"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = install_e2e::status_of(dir / "p/q");
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(e2e::nobody_uid()));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(e2e::nobody_gid()));
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_EQ(install_e2e::status_of(dir / "p").st_uid, 0u) << "leading directories keep the caller";
}

// A starting directory of the unprivileged user's that it may search and
// write but not read (0300), or not even search (0).
struct unreadable_cwd {
  // dir must stay declared before cwd: members are initialized in declaration order, and cwd's
  // initializer uses dir.
  scratch dir{true};
  std::string cwd = dir / "w";
  // Uses EXPECT rather than ASSERT because a fatal assertion returns from the function with a
  // value, which a constructor cannot do. A failed setup is therefore reported, but the test
  // carries on.
  explicit unreadable_cwd(mode_t mode = 0300) {
    EXPECT_EQ(mkdir(cwd.c_str(), 0700), 0);
    EXPECT_EQ(chmod(cwd.c_str(), mode), 0);
    EXPECT_EQ(chown(cwd.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  }
  // Runs install as nobody from cwd. The directory is assigned after as_nobody has filled in the
  // options, so a cwd set by the caller is overwritten; other settings, such as stdout_path, are
  // the caller's to choose.
  e2e::run_result install(const std::vector<std::string>& args, e2e::run_options o = {}) {
    o = install_e2e::as_nobody(o);
    o.cwd = cwd;
    return install_e2e::run_in(cwd, args, o);
  }
};

TEST(InstallDirectories, AnUnreadableStartingDirectory) {
  if (!e2e::is_root()) GTEST_SKIP() << "root can read every directory; setpriv needs root";
  unreadable_cwd w;
  e2e::write_file(w.cwd + "/f", "file");
  ASSERT_EQ(chown((w.cwd + "/f").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  auto r = w.install({"-d", "-v", "x/y", "z", "f", "last"});
  EXPECT_EQ(r.status, 1);
  // f has no line because it was not made, while last, which follows it, does: the failure stops
  // neither the walk nor the reporting.
  EXPECT_EQ(r.out, made({"x", "x/y", "z", "last"}));
  EXPECT_EQ(r.err, "install: cannot create directory 'f': File exists\n");
  for (const char* name : {"x/y", "z", "last"}) EXPECT_TRUE(is_dir(w.cwd + "/" + name)) << name;

  // Standard output to a file: every line is written.
  e2e::run_options o;
  // The output file lies in the parent of the starting directory, so it does not appear among the
  // entries install works on.
  o.stdout_path = w.dir / "out";
  r = w.install({"-d", "-v", "m/n", "o"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(w.dir / "out"), made({"m", "m/n", "o"}));
}

TEST(InstallDirectories, AWriteErrorOfTheVerboseLinesFailsTheRun) {
  if (!e2e::is_root()) GTEST_SKIP() << "root can read every directory; setpriv needs root";
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  unreadable_cwd w;
  e2e::run_options o;
  // Writes to /dev/full fail with ENOSPC, which gives the "No space left on device" text expected
  // below. The directories are still made; only the report is lost.
  o.stdout_path = "/dev/full";
  auto r = w.install({"-d", "-v", "x/y"}, o);
  EXPECT_EQ(r.status, 1) << "the lines could not be written";
  EXPECT_EQ(r.err, "install: write error: No space left on device\n");
  EXPECT_TRUE(is_dir(w.cwd + "/x/y"));
}

TEST(InstallDirectories, AnUnsearchableStartingDirectory) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv needs root";
  // Relative operands fail there; absolute ones, before and after, are made.
  unreadable_cwd w(0);
  // This path lies beside w, not below it, so reaching it never needs search permission on the
  // starting directory. It does not exist yet, so the first operand makes it as a leading
  // component.
  const std::string abs = w.dir / "abs";
  // The two relative operands fail at different steps. For "rel/y" the component rel has to be
  // entered, whereas for "rel" it is the final component and has to be created, hence the two
  // wordings.
  auto r = w.install({"-d", abs + "/x", "rel/y", "rel", abs + "/z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot enter directory 'rel' (for 'rel/y'): Permission denied\n"
            "install: cannot create directory 'rel': Permission denied\n");
  EXPECT_TRUE(is_dir(abs + "/x"));
  EXPECT_TRUE(is_dir(abs + "/z"));
  e2e::write_file(w.dir / "a", "A");
  r = w.install({"-D", w.dir / "a", abs + "/q/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(abs + "/q/f"), "A");
}

TEST(InstallDirectories, RelativeOperandsAfterAFailingOneStartFromTheStart) {
  scratch dir;
  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  e2e::write_file(dir / "x/f", "file");
  ASSERT_EQ(mkdir((dir / "deep").c_str(), 0755), 0);
  // The first fails deep inside x, the second stops in deep/a/b: each later
  // relative name is still taken from the starting directory.
  auto r = dir.install({"-d", "x/f/y/z", "p", "deep/a/b", "q", "x/f", "r"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot enter directory 'x/f' (for 'x/f/y/z'): Not a directory\n"
            "install: cannot create directory 'x/f': File exists\n");
  for (const char* name : {"p", "deep/a/b", "q", "r"}) EXPECT_TRUE(is_dir(dir / name)) << name;
  // q follows deep/a/b, so it would turn up here if the walk went on from where the previous
  // operand ended.
  EXPECT_FALSE(exists(dir / "deep/a/b/q"));
}

TEST(InstallLeading, DashDWithVerboseAndAbsoluteNames) {
  scratch dir;
  e2e::write_file(dir / "a", "A");
  auto r = dir.install({"-D", "-v", "a", "x/y/z"});
  EXPECT_EQ(r.status, 0) << r.err;
  // z is the file's own name, so only x and x/y are made, and their lines come before the one for
  // the copy.
  EXPECT_EQ(r.out, made({"x", "x/y"}) + "'a' -> 'x/y/z'\n");
  // Existing leading directories are entered, ".." too.
  r = dir.install({"-D", "a", "x/../x/y/w"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(dir / "x/y/w"), "A");
  // Absolute source and destination.
  r = dir.install({"-D", "-v", dir / "a", dir / "abs/q/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The / operator binds tighter than +, so each path is joined first and then placed between the
  // quotes.
  EXPECT_EQ(r.out, made({dir / "abs", dir / "abs/q"}) + "'" + dir / "a" + "' -> '" +
                       dir / "abs/q/f" + "'\n");
  EXPECT_EQ(mode_of(dir / "abs/q/f"), 0755);
}

TEST(InstallLeading, UnreadableWorkingDirectory) {
  if (!e2e::is_root()) GTEST_SKIP() << "root can read every directory; setpriv needs root";
  unreadable_cwd w;
  e2e::write_file(w.cwd + "/a", "A");
  auto r = w.install({"-D", "-v", "a", "x/y/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, made({"x", "x/y"}) + "'a' -> 'x/y/f'\n");
  EXPECT_EQ(e2e::read_file(w.cwd + "/x/y/f"), "A");
  // With -t every component of new/sub is a directory to make, the last one included, and the file
  // goes inside under its own name. Without -t, the last component of the destination is the file
  // itself.
  r = w.install({"-D", "-t", "new/sub", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(w.cwd + "/new/sub/a"), "A");
}

}  // namespace
