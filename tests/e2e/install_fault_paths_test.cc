// SPDX-License-Identifier: MIT
// End-to-end: install's error paths that only a failing system call, a name
// replaced at the wrong moment or a strip program that misbehaves reaches
// (through the fault shim): the strip step's child and its wait, the private
// directory of --atomic, the backup taken back, the final rename, the
// synchronization, the held file gone from its name, the leading
// directories of -D. Each case checks the status, both outputs and the files
// left in the scratch directory.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::scratch;
using strings = std::vector<std::string>;

// Data moves through read() and write(), so that a read fault fails the copy:
// no clone, and the sources are smaller than a transfer block.
const std::string no_kernel_copy = "ioctl:FICLONE=EOPNOTSUPP;";

// Replaces every "{dir}" in text by dir.
std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// The entries of dir, sorted, a private directory of --atomic shown as
// ".install-*" (and one moved aside by a swap as ".install-*.swapped-away").
std::string entries_of(const std::string& dir) {
  strings names;
  DIR* stream = opendir(dir.c_str());
  if (!stream) return "<unreadable>";
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.rfind(".install-", 0) == 0)
      name = name.find(".swapped-away") != std::string::npos ? ".install-*.swapped-away"
                                                              : ".install-*";
    names.push_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

// What a name holds for the checks: its contents, "<link>", "<dir>" or
// "<missing>".
std::string held_by(const std::string& path) {
  struct stat st = install_e2e::status_of(path);
  if (st.st_mode == 0) return "<missing>";
  if (S_ISLNK(st.st_mode)) return "<link>";
  if (S_ISDIR(st.st_mode)) return "<dir>";
  return e2e::read_file(path);
}

// The fixture every case starts from: the source s ("new"), an existing
// destination o ("old"), the directory dd and strip programs in bin/.
void make_fixture(const scratch& dir) {
  e2e::write_file(dir / "s", "new\n");
  e2e::write_file(dir / "o", "old\n");
  ASSERT_EQ(mkdir((dir / "dd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  // Puts another file under the name it was given.
  e2e::write_file(dir / "bin/replace", "#!/bin/sh\nrm -f \"$1\" && echo other > \"$1\"\n", 0755);
  // Puts a link to o under the name it was given.
  e2e::write_file(dir / "bin/link", "#!/bin/sh\nrm -f \"$1\" && ln -s ../o \"$1\"\n", 0755);
  // Removes the file it was given.
  e2e::write_file(dir / "bin/remove", "#!/bin/sh\nrm -f \"$1\"\n", 0755);
  // Leaves a file of its own beside the one it was given.
  e2e::write_file(dir / "bin/litter", "#!/bin/sh\necho x > \"$(dirname \"$1\")/litter\"\n", 0755);
}

struct fault_case {
  const char* what;
  strings args;                 // "{dir}" stands for the scratch directory
  std::string faults;           // MARL_FAULTS ("{dir}" as above)
  std::string swaps;            // MARL_SWAPS ("{dir}" as above)
  int status;
  std::string out;
  std::string err;              // "{dir}" as above
  std::string entries;          // entries_of the scratch directory afterwards
  std::vector<std::pair<std::string, std::string>> held;  // name: held_by
};

// text with the random part of every private directory's name (six
// characters after ".install-") written as "*".
std::string without_private_names(std::string text) {
  const std::string prefix = ".install-";
  for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
    at += prefix.size();
    if (text.size() - at >= 6) text.replace(at, 6, "*");
  }
  return text;
}

void run_case(const fault_case& c) {
  SCOPED_TRACE(c.what);
  scratch dir;
  make_fixture(dir);
  strings args;
  for (const std::string& arg : c.args) args.push_back(with_dir(arg, dir.path));
  e2e::run_options options;
  options.preload = e2e::fake("fault_shim");
  options.env = {"MARL_FAULTS=" + with_dir(c.faults, dir.path),
                 "MARL_SWAPS=" + with_dir(c.swaps, dir.path)};
  const std::string fired = dir.path + ".fired";
  options.env.push_back("MARL_FAULTS_FIRED=" + fired);
  e2e::run_result r = dir.install(args, options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(without_private_names(r.err), with_dir(c.err, dir.path));
  EXPECT_EQ(entries_of(dir.path), c.entries);
  for (const auto& [name, held] : c.held) EXPECT_EQ(held_by(dir / name), held) << name;
  // Every rule met the call it names.
  const std::string lines = "\n" + e2e::read_file(fired);
  for (size_t start = 0; start < c.faults.size();) {
    size_t end = c.faults.find(';', start);
    if (end == std::string::npos) end = c.faults.size();
    std::string rule = c.faults.substr(start, end - start);
    std::string call = rule.substr(0, rule.find_first_of(":="));
    if (!call.empty()) {
      EXPECT_NE(lines.find("\n" + call + " "), std::string::npos) << rule;
    }
    start = end + 1;
  }
  unlink(fired.c_str());
}

TEST(InstallFaultPaths, TheStripStep) {
  const fault_case cases[] = {
      {"the wait for the strip program fails: the copy goes",
       {"-s", "--strip-program=true", "s", "d"}, "waitpid=ECHILD*1", "", 1, "",
       "install: waiting for strip: No child processes\n", "bin dd o s", {{"d", "<missing>"}}},
      {"and the copy cannot be removed either: that ends the run",
       {"-s", "--strip-program=true", "s", "d", }, "waitpid=ECHILD*1;unlinkat=EIO", "", 1, "",
       "install: waiting for strip: No child processes\n"
       "install: cannot unlink 'd': Input/output error\n",
       "bin d dd o s", {{"d", "new\n"}}},
      {"--atomic: the strip program cannot be run",
       {"--atomic", "-s", "--strip-program=no-such-strip-program", "s", "o"}, "", "", 1, "",
       "install: cannot run 'no-such-strip-program': No such file or directory\n",
       "bin dd o s", {{"o", "old\n"}}},
      // The looks at the name (a free name needs none for the copy): the
      // check that it still holds the new file, after the strip program.
      {"the name cannot be looked at after the strip program",
       {"-s", "--strip-program=true", "s", "d"}, "fstatat:d=EIO*1", "", 1, "",
       "install: cannot change permissions of 'd': Input/output error\n",
       "bin d dd o s", {{"d", "new\n"}}},
      {"the name holds a link before the strip program",
       {"-s", "--strip-program=true", "s", "d"}, "", "openat+:d={dir}/elsewhere*1", 1, "",
       "install: cannot change permissions of 'd': Too many levels of symbolic links\n",
       "bin d dd o s", {{"d", "<link>"}}},
      {"the strip program puts another file under the name",
       {"-s", "--strip-program={dir}/bin/replace", "s", "d"}, "", "", 1, "",
       "install: 'd' was replaced by another file\n", "bin d dd o s", {{"d", "other\n"}}},
      {"--atomic: the strip program puts another file under the name: that one is installed",
       {"--atomic", "-s", "--strip-program={dir}/bin/replace", "s", "d"}, "", "", 0, "", "",
       "bin d dd o s", {{"d", "other\n"}}},
      {"--atomic: the strip program puts a link under the name: it is not followed, nothing is "
       "installed",
       {"--atomic", "-s", "--strip-program={dir}/bin/link", "s", "d"}, "", "", 1, "",
       "install: cannot stat 'd': Too many levels of symbolic links\n", "bin dd o s",
       {{"d", "<missing>"}, {"o", "old\n"}}},
      // The first look at the file under that name is at the copy made, the
      // second at the one the strip program put there.
      {"--atomic: the file the strip program put under the name cannot be looked at",
       {"--atomic", "-s", "--strip-program={dir}/bin/replace", "s", "d"},
       "fstat:.install-*/d=EIO@1", "", 1, "", "install: cannot stat 'd': Input/output error\n",
       "bin dd o s", {{"d", "<missing>"}}},
      {"the strip program removes the file",
       {"-s", "--strip-program={dir}/bin/remove", "s", "d"}, "", "", 1, "",
       "install: cannot change permissions of 'd': No such file or directory\n", "bin dd o s",
       {{"d", "<missing>"}}},
      {"--atomic: a strip program's litter in the private directory that cannot be listed "
       "stays there, and the run says so",
       {"--atomic", "-s", "--strip-program={dir}/bin/litter", "s", "d"}, "fdopendir=ENOMEM", "",
       1, "", "install: cannot remove './.install-*': Directory not empty\n",
       ".install-* bin d dd o s", {{"d", "new\n"}}},
      {"--atomic: the private directory with the litter cannot be opened again: it stays, and "
       "the run says so",
       {"--atomic", "-s", "--strip-program={dir}/bin/litter", "s", "d"},
       "openat:.install-*/.=EIO*1", "", 1, "",
       "install: cannot remove './.install-*': Directory not empty\n", ".install-* bin d dd o s",
       {{"d", "new\n"}}},
      {"--atomic -p: the stripped file cannot be looked at",
       {"--atomic", "-p", "-s", "--strip-program=true", "s", "d"}, "fstatat:.install-*/=EIO*1",
       "", 1, "", "install: cannot stat 'd': Input/output error\n", "bin dd o s", {}},
  };
  for (const fault_case& c : cases) run_case(c);
}

// With a strip program (or a backup) the new file is made in a private
// directory.
TEST(InstallFaultPaths, ThePrivateDirectoryOfAtomic) {
  auto strip_to = [](const char* dest) {
    return strings{"--atomic", "-s", "--strip-program=true", "s", dest};
  };
  const fault_case cases[] = {
      {"no random bytes for its name", strip_to("d"), "getrandom=EIO", "", 1, "",
       "install: cannot create regular file 'd': Input/output error\n", "bin dd o s", {}},
      {"it cannot be made, no old file", strip_to("d"), "mkdirat=EACCES", "", 1, "",
       "install: cannot create regular file 'd': Permission denied\n", "bin dd o s", {}},
      // The failure names the new file, whatever was there before.
      {"it cannot be made, an old file", strip_to("o"), "mkdirat=EACCES", "", 1, "",
       "install: cannot create regular file 'o': Permission denied\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"it cannot be made, an old file to back up", {"--atomic", "-b", "s", "o"},
       "mkdirat=EACCES", "", 1, "", "install: cannot create regular file 'o': Permission denied\n",
       "bin dd o s", {{"o", "old\n"}}},
      {"no random bytes for its name, an old file", strip_to("o"), "getrandom=ENOSYS",
       "", 1, "", "install: cannot create regular file 'o': Function not implemented\n",
       "bin dd o s", {{"o", "old\n"}}},
      {"every name taken", strip_to("d"), "mkdirat=EEXIST", "", 1, "",
       "install: cannot create regular file 'd': File exists\n", "bin dd o s", {}},
      // The private directory just made goes again when it cannot be opened
      // or looked at.
      {"it cannot be opened", strip_to("d"), "openat:.install-*=EIO*1", "", 1, "",
       "install: cannot create regular file 'd': Input/output error\n", "bin dd o s", {}},
      {"its status cannot be taken", strip_to("d"), "fstat:.install-*=EIO*1", "", 1, "",
       "install: cannot create regular file 'd': Input/output error\n", "bin dd o s", {}},
      {"one name taken: the next one serves", strip_to("d"), "mkdirat=EEXIST*1", "", 0,
       "", "", "bin d dd o s", {{"d", "new\n"}}},
      {"replaced by a link before it is opened: the next name serves, the moved one stays",
       strip_to("d"), "", "openat:.install-*=/nonexistent*1", 0, "", "",
       ".install-* .install-*.swapped-away bin d dd o s", {{"d", "new\n"}}},
      {"-v: the line for the copy comes before the failure",
       {"--atomic", "-v", "s", "nodir/f"}, "", "", 1, "'s' -> 'nodir/f'\n",
       "install: cannot create regular file 'nodir/f': No such file or directory\n", "bin dd o s",
       {}},
      {"the destination's directory is a file", {"--atomic", "s", "s/f"}, "", "", 1, "",
       "install: cannot stat 's/f': Not a directory\n", "bin dd o s", {}},
      {"-t: the destination's status cannot be taken", {"--atomic", "-t", "dd", "s"},
       "fstatat:dd/s=EIO*1", "", 1, "", "install: cannot stat 'dd/s': Input/output error\n",
       "bin dd o s", {{"dd/s", "<missing>"}}},
      {"the destination's name is too long",
       {"--atomic", "s", std::string(300, 'x')}, "", "", 1, "",
       "install: cannot stat '" + std::string(300, 'x') + "': File name too long\n",
       "bin dd o s", {}},
  };
  for (const fault_case& c : cases) run_case(c);
}

// Without a strip program the new file is made unnamed in the destination's
// directory and given its name at the end.
TEST(InstallFaultPaths, TheUnnamedFileOfAtomic) {
  const fault_case cases[] = {
      // A first unnamed file tells whether the file system makes them.
      {"no unnamed files on this file system: the private directory serves",
       {"--atomic", "s", "d"}, "openat:#*=EOPNOTSUPP*1", "", 0, "", "", "bin d dd o s",
       {{"d", "new\n"}}},
      {"refused as a directory, and the private directory cannot be made",
       {"--atomic", "s", "d"}, "openat:#*=EISDIR*1;mkdirat=EACCES", "", 1, "",
       "install: cannot create regular file 'd': Permission denied\n", "bin dd o s", {}},
      {"refused as an unknown flag, and the private directory cannot be made",
       {"--atomic", "s", "o"}, "openat:#*=EINVAL*1;mkdirat=EACCES", "", 1, "",
       "install: cannot create regular file 'o': Permission denied\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"the new file cannot be made", {"--atomic", "s", "o"}, "openat:#*=EIO@1*1", "", 1, "",
       "install: cannot create regular file 'o': Input/output error\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"the free name cannot be given", {"--atomic", "s", "d"}, "linkat=EIO", "", 1, "",
       "install: cannot create regular file 'd': Input/output error\n", "bin dd o s", {}},
      {"a descriptor cannot be linked itself: its /proc name is", {"--atomic", "s", "d"},
       "linkat=ENOENT*1", "", 0, "", "", "bin d dd o s", {{"d", "new\n"}}},
      {"and neither can that", {"--atomic", "s", "d"}, "linkat=ENOENT", "", 1, "",
       "install: cannot create regular file 'd': No such file or directory\n", "bin dd o s",
       {}},
      {"the free name was taken meanwhile: the new file replaces what took it",
       {"--atomic", "s", "d"}, "linkat=EEXIST*1", "", 0, "", "", "bin d dd o s",
       {{"d", "new\n"}}},
      {"an old file: its temporary name is taken, the next one serves", {"--atomic", "s", "o"},
       "linkat=EEXIST*1", "", 0, "", "", "bin dd o s", {{"o", "new\n"}}},
      {"an old file: no temporary name can be linked", {"--atomic", "s", "o"}, "linkat=EIO", "",
       1, "", "install: cannot create regular file 'o': Input/output error\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"an old file: no random bytes for the temporary name", {"--atomic", "s", "o"},
       "getrandom=ENOSYS", "", 1, "",
       "install: cannot create regular file 'o': Function not implemented\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"an old file: every temporary name taken", {"--atomic", "s", "o"}, "linkat=EEXIST", "",
       1, "", "install: cannot create regular file 'o': File exists\n", "bin dd o s",
       {{"o", "old\n"}}},
      // The closes of unnamed files: the first one, then a duplicate of the
      // new file's descriptor, which reports what closing the file would.
      {"the new file's close fails: the old one stays", {"--atomic", "s", "o"}, "close:#*=EIO@1*1",
       "", 1, "", "install: failed to close 'o': Input/output error\n", "bin dd o s",
       {{"o", "old\n"}}},
  };
  for (const fault_case& c : cases) run_case(c);
}

TEST(InstallFaultPaths, TheBackupAndTheFinalRenameOfAtomic) {
  const fault_case cases[] = {
      {"the new file cannot take the name: the old one stays", {"--atomic", "s", "o"},
       "renameat=EXDEV", "", 1, "",
       "install: cannot create regular file 'o': Invalid cross-device link\n", "bin dd o s",
       {{"o", "old\n"}}},
      {"no second link for the backup: the old file is moved, and moved back after a failed "
       "copy",
       {"--atomic", "-v", "-b", "s", "o"}, no_kernel_copy + "linkat=EPERM;read=EIO", "", 1,
       "'s' -> 'o' (backup: 'o~')\n'o~' -> 'o' (unbackup)\n",
       "install: error reading 's': Input/output error\n", "bin dd o s", {{"o", "old\n"}}},
      {"and it cannot be moved back", {"--atomic", "-v", "-b", "s", "o"},
       no_kernel_copy + "linkat=EPERM;read=EIO;renameat=EIO", "", 1,
       "'s' -> 'o' (backup: 'o~')\n",
       "install: error reading 's': Input/output error\n"
       "install: cannot un-backup 'o': Input/output error\n",
       "bin dd o~ s", {{"o~", "old\n"}}},
      // A file system without links has no unnamed files either: the new
      // file is made in the private directory (as with a strip program).
      {"no second link on this file system: the old file is moved to the backup name",
       {"--atomic", "-b", "s", "o"}, "openat:#*=EOPNOTSUPP*1;linkat=EOPNOTSUPP", "", 0, "", "",
       "bin dd o o~ s", {{"o", "new\n"}, {"o~", "old\n"}}},
      // The first link is the backup's (the new file's is made later).
      {"too many links to the old file: moved as well", {"--atomic", "-b", "s", "o"},
       "linkat=EMLINK*1", "", 0, "", "", "bin dd o o~ s", {{"o", "new\n"}, {"o~", "old\n"}}},
      {"the backup link fails otherwise", {"--atomic", "-b", "s", "o"}, "linkat=EIO", "", 1, "",
       "install: cannot backup 'o': Input/output error\n", "bin dd o s", {{"o", "old\n"}}},
      {"--sync: the directory cannot be synchronized after the rename",
       {"--atomic", "--sync", "s", "o"}, "fsync:{dir}=EIO", "", 1, "",
       "install: cannot synchronize '.': Input/output error\n", "bin dd o s", {{"o", "new\n"}}},
  };
  for (const fault_case& c : cases) run_case(c);
}

TEST(InstallFaultPaths, TheStepsAfterAPlainCopy) {
  const fault_case cases[] = {
      {"--sync: the directory cannot be opened", {"--sync", "s", "d"}, "openat:{dir}/.=EIO", "",
       1, "", "install: cannot synchronize '.': Input/output error\n", "bin d dd o s",
       {{"d", "new\n"}}},
      // The look for a target directory opens dd/x first (missing then),
      // the walk of -D once more before it makes it, then once it is made.
      {"-D: the directory made for the file cannot be opened", {"-D", "s", "dd/x/y"},
       "openat:dd/x=EMFILE@2*1", "", 1, "",
       "install: cannot enter directory 'dd/x' (for 'dd/x/y'): Too many open files\n",
       "bin dd o s", {{"dd/x", "<dir>"}, {"dd/x/y", "<missing>"}}},
      {"-D, absolute names: a leading directory cannot be looked up",
       {"-D", "{dir}/s", "{dir}/dd/x/y"}, "openat:{dir}/dd/x=EMFILE@1*1", "", 1, "",
       "install: cannot enter directory '{dir}/dd/x' (for '{dir}/dd/x/y'): Too many open files\n",
       "bin dd o s", {{"dd/x", "<missing>"}}},
      {"-D, absolute names: the directory made for the file cannot be opened",
       {"-D", "{dir}/s", "{dir}/dd/x/y"}, "openat:{dir}/dd/x=EMFILE@2*1", "", 1, "",
       "install: cannot enter directory '{dir}/dd/x' (for '{dir}/dd/x/y'): Too many open files\n",
       "bin dd o s", {{"dd/x", "<dir>"}, {"dd/x/y", "<missing>"}}},
      {"-D: a leading component after .. is a file", {"-D", "s", "dd/../s/sub/d"}, "", "", 1, "",
       "install: cannot enter directory 'dd/../s' (for 'dd/../s/sub/d'): Not a directory\n",
       "bin dd o s", {}},
      {"-d: a directory made cannot be entered: the next operand is still made",
       {"-d", "dd/a/b", "dd/c"}, "openat:dd/a=EIO@1*1", "", 1, "",
       "install: cannot enter directory 'dd/a' (for 'dd/a/b'): Input/output error\n",
       "bin dd o s",
       {{"dd/a", "<dir>"}, {"dd/a/b", "<missing>"}, {"dd/c", "<dir>"}}},
      {"-D: an absolute source, a relative destination", {"-D", "{dir}/s", "dd/x/y"}, "", "", 0,
       "", "", "bin dd o s", {{"dd/x/y", "new\n"}}},
      {"-D: a leading component is a file", {"-D", "s", "s/sub/d"}, "", "", 1, "",
       "install: cannot enter directory 's' (for 's/sub/d'): Not a directory\n", "bin dd o s",
       {}},
      {"-D -t: the target's parent is a file", {"-D", "-t", "s/x", "s"}, "", "", 1, "",
       "install: failed to access 's/x': Not a directory\n", "bin dd o s", {}},
  };
  for (const fault_case& c : cases) run_case(c);
}

// -C: a failure while the identical destination is looked at makes a new
// copy (the old file's time goes).
TEST(InstallFaultPaths, CompareWithFailingCalls) {
  struct compare_case {
    const char* what;
    const char* faults;
  } cases[] = {
      {"the opened file's status", "fstat:o=EIO*1"},
      {"the source cannot be opened", "open:s=EIO*1"},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    e2e::write_file(dir / "s", "same\n");
    e2e::write_file(dir / "o", "same\n");
    const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "o").c_str(), old_times, 0), 0);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {std::string("MARL_FAULTS=") + c.faults};
    e2e::run_result r = dir.install({"-C", "-m", "644", "s", "o"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::read_file(dir / "o"), "same\n");
    EXPECT_NE(install_e2e::status_of(dir / "o").st_mtim.tv_sec, 1000);
  }
}

// -p from a source that is not a regular file: the times are set after the
// copy, from the source's (the plain way and --atomic).
TEST(InstallFaultPaths, PreservedTimesOfADevice) {
  for (const strings& args : {strings{"-p", "/dev/null", "n"}, strings{"--atomic", "-p", "/dev/null", "n"}}) {
    SCOPED_TRACE(args[0]);
    scratch dir;
    e2e::run_result r = dir.install(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat device = install_e2e::status_of("/dev/null"), copy = install_e2e::status_of(dir / "n");
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(copy.st_mtim.tv_sec, device.st_mtim.tv_sec);
    EXPECT_EQ(copy.st_mtim.tv_nsec, device.st_mtim.tv_nsec);
  }
}

// The relabeling after each file (the libselinux stand-in, a policy that
// gives every name a context) when the policy cannot be asked, the file
// system keeps no contexts or the file held is gone; -C --preserve-context
// and --atomic --preserve-context with an unlabeled source or a failing
// reset of the creation context.
TEST(InstallFaultPaths, RelabelingAndContexts) {
  struct context_case {
    const char* what;
    strings args;
    std::string selinux_fail;  // MARL_SELINUX_FAIL
    std::string faults;        // MARL_FAULTS
    std::string swaps;         // MARL_SWAPS ("{dir}" for the scratch directory)
    const char* cwd;           // relative to the scratch directory
    int status;
    std::string err;
    std::string entries;
    bool relabeled;            // the file got the policy's context
  } cases[] = {
      {"nothing fails", {"s", "d"}, "", "", "", ".", 0, "", "bin d fc s", true},
      {"the policy cannot be asked", {"s", "d"}, "selabel_lookup=EIO", "", "", ".", 0,
       "install: warning: d: context lookup failed: Input/output error\n", "bin d fc s", false},
      {"the policy has no answer", {"s", "d"}, "selabel_lookup=ENODATA", "", "", ".", 0, "",
       "bin d fc s", false},
      {"the policy is not supported", {"s", "d"}, "selabel_lookup=EOPNOTSUPP", "", "", ".", 0,
       "", "bin d fc s", false},
      {"the file system keeps no contexts", {"s", "d"}, "fsetfilecon=EOPNOTSUPP", "", "", ".", 0,
       "", "bin d fc s", false},
      // The strip program removes install's working directory: the
      // directory of "../d" has no absolute name any more.
      {"the destination's directory cannot be named",
       {"-s", "--strip-program={dir}/bin/remove-cwd", "../s", "../d"}, "", "", "", "w", 0,
       "install: warning: ../d: context lookup failed: No such file or directory\n",
       "bin d fc s", false},
      {"the copy cannot be held: no relabeling", {"s", "d"}, "", "",
       "openat+:d={dir}/elsewhere*1", ".", 1,
       "install: cannot change permissions of 'd': Too many levels of symbolic links\n",
       "bin d fc s", false},
      {"--atomic: the creation context cannot be reset after a failed copy",
       {"--atomic", "--preserve-context", "s", "d"}, "",
       no_kernel_copy + "read=EIO;setfscreatecon:NULL=EIO", "", ".", 1,
       "install: error reading 's': Input/output error\n"
       "install: failed to restore the default file creation context: Input/output error\n",
       // The run ends at once, but the private directory goes first.
       "bin fc s", false},
      {"--atomic: a failed copy with --preserve-context", {"--atomic", "--preserve-context", "s", "d"},
       "", no_kernel_copy + "read=EIO", "", ".", 1,
       "install: error reading 's': Input/output error\n", "bin fc s", false},
  };
  for (const context_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    e2e::write_file(dir / "s", "new\n");
    ASSERT_EQ(setxattr((dir / "s").c_str(), "user.marl.selinux", "user_u:object_r:src_t:s0", 24,
                       0), 0);
    e2e::write_file(dir / "fc", "/.*  system_u:object_r:default_t:s0\n");
    ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    e2e::write_file(dir / "bin/remove-cwd", "#!/bin/sh\nrmdir \"$(pwd)\"\n", 0755);
    ASSERT_EQ(mkdir((dir / "w").c_str(), 0755), 0);
    // A name swapped by another user needs a directory others may write.
    if (!c.swaps.empty()) {
      ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    }
    strings args;
    for (const std::string& arg : c.args) args.push_back(with_dir(arg, dir.path));
    e2e::run_options options;
    options.cwd = dir / c.cwd;
    options.preload = e2e::fake("fault_shim") + ":" + e2e::fake("selinux_double");
    std::string log = dir.path + ".log";
    options.env = {"MARL_SELINUX_FILE_CONTEXTS=" + (dir / "fc"), "MARL_SELINUX_FAIL=" + c.selinux_fail,
                   "MARL_FAULTS=" + c.faults, "MARL_SWAPS=" + with_dir(c.swaps, dir.path),
                   "MARL_SELINUX_LOG=" + log};
    e2e::run_result r = dir.install(args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    if (std::string(c.cwd) == "w") {
      EXPECT_FALSE(install_e2e::exists(dir / "w"));
    }
    rmdir((dir / "w").c_str());
    EXPECT_EQ(entries_of(dir.path), c.entries);
    // A file the relabeling reached got its context through its descriptor.
    bool relabeled = e2e::read_file(log).find("fsetfilecon ") != std::string::npos;
    EXPECT_EQ(relabeled, c.relabeled);
    unlink(log.c_str());
  }
}

// -C --preserve-context: a source or a destination without a context is
// never the same as the other, which is copied anew (the old file's time
// goes).
TEST(InstallFaultPaths, CompareWithAnUnlabeledSide) {
  for (bool source_labeled : {false, true}) {
    SCOPED_TRACE(source_labeled ? "unlabeled destination" : "unlabeled source");
    scratch dir;
    e2e::write_file(dir / "s", "same\n");
    e2e::write_file(dir / "o", "same\n", 0755);
    const char* context = "user_u:object_r:src_t:s0";
    std::string labeled = dir / (source_labeled ? "s" : "o");
    ASSERT_EQ(setxattr(labeled.c_str(), "user.marl.selinux", context, strlen(context), 0), 0);
    const struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "o").c_str(), old_times, 0), 0);
    e2e::run_options options;
    options.preload = e2e::fake("selinux_double");
    e2e::run_result r = dir.install({"-C", "--preserve-context", "s", "o"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(e2e::read_file(dir / "o"), "same\n");
    EXPECT_NE(install_e2e::status_of(dir / "o").st_mtim.tv_sec, 1000);
  }
}

// -d with an owner or group the directory already has: no change of owner is
// made (a failing one would be seen); a directory without execute bits given
// a group keeps its mode.
TEST(InstallFaultPaths, DirectoriesWhoseOwnerIsAlreadyRight) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to give a directory a group";
  struct dir_case {
    const char* what;
    strings args;
    int mode;
    int gid;  // -1: nogroup
  } cases[] = {
      {"the owner it has", {"-d", "-o", "0", "dd"}, 0755, 0},
      {"the owner and group it has", {"-d", "-o", "0", "-g", "0", "dd"}, 0755, 0},
      {"a new group, no execute bits", {"-d", "-m", "600", "-g", std::to_string(e2e::nobody_gid()), "new"},
       0600, -1},
  };
  for (const dir_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    ASSERT_EQ(mkdir((dir / "dd").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir / "dd").c_str(), 0, 0), 0);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    // The new directory's group goes through its descriptor; a change of
    // owner by name for the existing one would fail.
    options.env = {"MARL_FAULTS=chown=EIO;lchown=EIO"};
    e2e::run_result r = dir.install(c.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string made = dir / c.args.back();
    EXPECT_EQ(install_e2e::mode_of(made), c.mode);
    EXPECT_EQ(static_cast<int>(install_e2e::status_of(made).st_gid),
              c.gid == -1 ? e2e::nobody_gid() : c.gid);
  }
}

// As root: a new directory is given its group and mode through its
// descriptor, never by name; --atomic gives the new file its owner or group in the
// private directory.
TEST(InstallFaultPaths, OwnersAndModesByNameAndInThePrivateDirectory) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to give away a file or directory";
  const std::string nobody = std::to_string(e2e::nobody_uid());
  const std::string nogroup = std::to_string(e2e::nobody_gid());
  struct owner_case {
    strings args;
    const char* faults;
    int mode;
    int uid, gid;
  } cases[] = {
      // A change by the directory's name would fail.
      {{"-d", "-m", "700", "-g", nogroup, "new"}, "chown=EIO;lchown=EIO;chmod=EIO;lchmod=EIO",
       0700, 0, e2e::nobody_gid()},
      {{"-d", "-m", "1777", "new"}, "chown=EIO;lchown=EIO;chmod=EIO;lchmod=EIO", 01777, 0, 0},
      {{"--atomic", "-o", nobody, "s", "new"}, "", 0755, e2e::nobody_uid(), 0},
      {{"--atomic", "-g", nogroup, "s", "new"}, "", 0755, 0, e2e::nobody_gid()},
  };
  for (const owner_case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    scratch dir;
    e2e::write_file(dir / "s", "new\n");
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {std::string("MARL_FAULTS=") + c.faults};
    e2e::run_result r = dir.install(c.args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    struct stat made = install_e2e::status_of(dir / "new");
    EXPECT_EQ(static_cast<int>(made.st_mode & 07777), c.mode);
    EXPECT_EQ(static_cast<int>(made.st_uid), c.uid);
    EXPECT_EQ(static_cast<int>(made.st_gid), c.gid);
  }
}

}  // namespace
