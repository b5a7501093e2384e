// SPDX-License-Identifier: MIT
// End-to-end: install's metalog (-M) with -U and --destdir: the line each
// operand form and each option leaves, the owners recorded with and without
// -U, and the failures that name the metalog. Runs act as nobody when the
// tests run as root (an unprivileged user, as packaging runs), else as the
// user running them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::mode_of;
using install_e2e::status_of;
using install_e2e::try_help;

// The SHA-256 and SHA-512 digests of "abc", as the standard publishes them.
const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string abc_sha512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// A staging scratch directory: the runs act as an unprivileged user (nobody
// when the tests run as root), in the directory, which that user owns.
struct staging : install_e2e::scratch {
  staging() : scratch(true) {}
  e2e::run_options who(e2e::run_options options = {}) const {
    return e2e::is_root() ? install_e2e::as_nobody(std::move(options)) : options;
  }
  e2e::run_result run(const std::vector<std::string>& args, e2e::run_options options = {}) {
    return install(args, who(std::move(options)));
  }
  // A source file that the acting user can read.
  void source(const std::string& name, const std::string& data) {
    e2e::write_file(*this / name, data, 0644);
  }
  std::string meta() const { return e2e::read_file(*this / "meta"); }
  std::string meta_at(const std::string& name) const { return e2e::read_file(*this / name); }
  // A directory that the acting user can write.
  void shared_dir(const std::string& name) {
    ASSERT_EQ(mkdir((*this / name).c_str(), 0777), 0);
    ASSERT_EQ(chmod((*this / name).c_str(), 0777), 0);
  }
  // "uname=NAME gname=NAME" of the acting user (or uid= and gid=).
  static std::string acting_ids() {
    uid_t uid = e2e::is_root() ? e2e::nobody_uid() : geteuid();
    gid_t gid = e2e::is_root() ? e2e::nobody_gid() : getegid();
    const passwd* user = getpwuid(uid);
    std::string ids = user ? "uname=" + std::string(user->pw_name) : "uid=" + std::to_string(uid);
    const group* entry = getgrgid(gid);
    return ids + (entry ? " gname=" + std::string(entry->gr_name) : " gid=" + std::to_string(gid));
  }
};

const char root_ids[] = "uname=root gname=root";

TEST(InstallMetalog, EveryOperandFormRecordsItsEntries) {
  if (!getgrnam("adm")) GTEST_SKIP() << "no group adm on this system";
  staging dir;
  dir.source("prog", "program");
  dir.source("a", "A");
  dir.source("b", "BB");
  const std::vector<std::string> common = {"-U", "-M", "meta", "--destdir=stage"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    auto r = dir.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  };
  // -D makes stage (the staging root: not recorded), stage/usr, stage/usr/bin.
  run({"-D", "-o", "root", "-g", "root", "-m", "4755", "prog", "stage/usr/bin/prog"});
  run({"-m", "644", "a", "b", "stage/usr/bin"});
  run({"-D", "-m", "600", "-t", "stage/etc/x", "a"});
  run({"-d", "-m", "750", "-o", "root", "-g", "adm", "stage/var/log/prog", "stage/usr/bin/"});
  // Made with its final mode at once, and recorded all the same.
  run({"-d", "-m", "0", "stage/none"});
  EXPECT_EQ(dir.meta(),
            "./usr type=dir uname=root gname=root mode=0755\n"
            "./usr/bin type=dir uname=root gname=root mode=0755\n"
            "./usr/bin/prog type=file uname=root gname=root mode=4755 size=7\n"
            "./usr/bin/a type=file uname=root gname=root mode=0644 size=1\n"
            "./usr/bin/b type=file uname=root gname=root mode=0644 size=2\n"
            "./etc type=dir uname=root gname=root mode=0755\n"
            "./etc/x type=dir uname=root gname=root mode=0755\n"
            "./etc/x/a type=file uname=root gname=root mode=0600 size=1\n"
            "./var type=dir uname=root gname=adm mode=0755\n"
            "./var/log type=dir uname=root gname=adm mode=0755\n"
            "./var/log/prog type=dir uname=root gname=adm mode=0750\n"
            "./usr/bin type=dir uname=root gname=adm mode=0750\n"
            "./none type=dir uname=root gname=root mode=0000\n");
  // The modes are applied, the owners are not.
  EXPECT_EQ(mode_of(dir / "stage/usr/bin/prog"), 04755);
  EXPECT_EQ(mode_of(dir / "stage/var/log/prog"), 0750);
  uid_t acting = e2e::is_root() ? e2e::nobody_uid() : geteuid();
  EXPECT_EQ(status_of(dir / "stage/usr/bin/prog").st_uid, acting);
  EXPECT_EQ(status_of(dir / "stage/var/log/prog").st_uid, acting);
}

TEST(InstallMetalog, OptionsRecordTheFileAsInstalled) {
  // A strip program that leaves "abc" in the file it is given.
  const std::string strip_script = "#!/bin/sh\nprintf abc > \"$1\"\n";
  struct {
    std::vector<std::string> args;  // after -U -M meta, with source src and destination d/f
    std::string line;               // recorded for d/f
  } cases[] = {
      {{"-m", "640", "src", "d/f"}, "./d/f type=file uname=root gname=root mode=0640 size=6\n"},
      {{"--atomic", "-m", "640", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0640 size=6\n"},
      {{"--sync", "-m", "640", "-t", "d", "src"}, "./d/src type=file uname=root gname=root mode=0640 size=6\n"},
      {{"-s", "--strip-program=./strip", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3\n"},
      {{"--atomic", "-s", "--strip-program=" , "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3\n"},
      {{"--digest=sha256", "-s", "--strip-program=./strip", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3 sha256digest=" + abc_digest + "\n"},
      {{"--digest=sha256", "abc", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3 sha256digest=" + abc_digest + "\n"},
      {{"--atomic", "--digest=sha256", "abc", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3 sha256digest=" + abc_digest + "\n"},
      {{"-p", "-o", "3999999999", "-g", "3999999999", "src", "d/f"},
       "./d/f type=file uid=3999999999 gid=3999999999 mode=0755 size=6 time=1234567890.500000000\n"},
      {{"--digest=sha512", "abc", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3 sha512digest=" + abc_sha512 + "\n"},
      {{"--digest=sha512", "--digest=sha256", "abc", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=3 sha256digest=" + abc_digest + "\n"},
      {{"--tags=package=base,config", "--tags=package=x y", "-m", "600", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0600 size=6 tags=package=x\\040y\n"},
      // SOURCE_DATE_EPOCH: the file's time when earlier, else the epoch, and
      // every -d or -D directory carries one too.
      {{"SOURCE_DATE_EPOCH=1234567891", "-p", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=6 time=1234567890.500000000\n"},
      {{"SOURCE_DATE_EPOCH=1234567891", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=6 time=1234567891.000000000\n"},
      {{"SOURCE_DATE_EPOCH=1234567890", "-p", "src", "d/f"},
       "./d/f type=file uname=root gname=root mode=0755 size=6 time=1234567890.000000000\n"},
      {{"SOURCE_DATE_EPOCH=0", "--tags=t", "-D", "src", "d/e/f"},
       "./d/e type=dir uname=root gname=root mode=0755 time=0.000000000 tags=t\n"
       "./d/e/f type=file uname=root gname=root mode=0755 size=6 time=0.000000000 tags=t\n"},
      {{"SOURCE_DATE_EPOCH=", "src", "d/f"}, "./d/f type=file uname=root gname=root mode=0755 size=6\n"},
  };
  for (auto& c : cases) {
    staging dir;
    dir.source("src", "source");
    dir.source("abc", "abc");
    e2e::write_file(dir / "strip", strip_script, 0755);
    struct timespec times[2] = {{1234567890, 500000000}, {1234567890, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    dir.shared_dir("d");
    for (auto& arg : c.args)
      if (arg == "--strip-program=") arg = "--strip-program=" + dir / "strip";
    e2e::run_options options;
    if (c.args[0].starts_with("SOURCE_DATE_EPOCH=")) {
      options.env = {c.args[0]};
      c.args.erase(c.args.begin());
    }
    std::vector<std::string> args = {"-U", "-M", "meta"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.meta(), c.line) << options.env.size() << " " << c.args[0];
  }
}

TEST(InstallMetalog, CompareAndBackupRecordOnlyTheDestination) {
  staging dir;
  dir.source("src", "source");
  dir.shared_dir("d");
  const std::string line = "./d/f type=file uname=root gname=root mode=0644 size=6\n";
  auto r = dir.run({"-U", "-M", "meta", "-C", "-m", "644", "src", "d/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  ino_t first = status_of(dir / "d/f").st_ino;
  // Left alone by -C, and recorded again.
  r = dir.run({"-U", "-M", "meta", "-C", "-m", "644", "src", "d/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(dir / "d/f").st_ino, first);
  // A backup is made, and not recorded.
  r = dir.run({"-U", "-M", "meta", "-b", "-m", "644", "src", "d/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(dir / "d/f~"));
  EXPECT_EQ(dir.meta(), line + line + line);
}

TEST(InstallMetalog, WithoutUnprivilegedTheActingUserOrTheOwnerGiven) {
  staging dir;
  dir.source("src", "source");
  auto r = dir.run({"-M", "meta", "src", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.meta(), "./f type=file " + staging::acting_ids() + " mode=0755 size=6\n");
  if (!e2e::is_root()) return;
  // Applied and recorded, by the super-user.
  r = dir.install({"-M", "meta2", "-o", "nobody", "-g", "nogroup", "-m", "600", "src", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(dir / "g").st_uid, static_cast<uid_t>(e2e::nobody_uid()));
  EXPECT_EQ(e2e::read_file(dir / "meta2"),
            "./g type=file " + staging::acting_ids() + " mode=0600 size=6\n");
}

TEST(InstallMetalog, FailuresNameTheMetalogAndEndWithStatusOne) {
  struct {
    std::vector<std::string> args;
    std::string err;
    bool installed;  // dest was installed all the same
  } cases[] = {
      {{"-M", "plain/meta", "src", "dest"},
       "install: cannot open metalog 'plain/meta': Not a directory\n", false},
      {{"-M", "/dev/full", "src", "dest"},
       "install: cannot open metalog '/dev/full': it is not a regular file\n", false},
      {{"-M", "meta", "--destdir=stage", "src", "dest"},
       "install: 'dest' is outside the staging directory 'stage'\n", false},
      {{"-M", "meta", "--destdir=stage", "-d", "stage/a", "stage/../b", "c"},
       "install: 'stage/../b' is outside the staging directory 'stage'\n"
       "install: 'c' is outside the staging directory 'stage'\n",
       false},
      {{"-M", "meta", "--digest=md5", "src", "dest"},
       "install: invalid argument 'md5' for '--digest'\nValid arguments are:\n  - 'sha256'\n  - 'sha512'\n" +
           try_help,
       false},
      {{"-U", "-o", "no-such-user-marl", "src", "dest"},
       "install: invalid user 'no-such-user-marl'\n", false},
  };
  for (const auto& c : cases) {
    staging dir;
    dir.source("src", "source");
    dir.source("plain", "");
    std::vector<std::string> args = {"-U"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.run(args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(exists(dir / "dest"), c.installed) << c.args[1];
    EXPECT_FALSE(exists(dir / "stage/a")) << c.args[1];
    EXPECT_FALSE(exists(dir / "meta")) << c.args[1];
  }
}

// The metalog is opened as a destination is: never through a symbolic
// link, only a regular file with one link of the acting user's (or one this
// open makes); anything else ends the run before anything is installed.
TEST(InstallMetalog, OnlyAFileOfTheUsersOwnWithOneLink) {
  struct {
    const char* what;
    std::string err;  // empty: accepted
  } cases[] = {
      {"new", ""},
      {"own", ""},
      {"symlink", "install: cannot open metalog 'v/meta': it is a symbolic link\n"},
      {"dangling", "install: cannot open metalog 'v/meta': it is a symbolic link\n"},
      {"hard link", "install: cannot open metalog 'v/meta': it has more than one link\n"},
      {"fifo", "install: cannot open metalog 'v/meta': it is not a regular file\n"},
      {"directory", "install: cannot open metalog 'v/meta': it is not a regular file\n"},
      {"another user's", "install: cannot open metalog 'v/meta': it belongs to another user\n"},
  };
  for (const auto& c : cases) {
    const std::string what = c.what;
    if (what == "another user's" && !e2e::is_root()) continue;
    install_e2e::scratch dir;
    e2e::write_file(dir / "src", "source");
    ASSERT_EQ(mkdir((dir / "v").c_str(), 0755), 0);
    e2e::write_file(dir / "other", "not a metalog\n");
    const std::string meta = dir / "v/meta";
    if (what == "own" || what == "another user's") e2e::write_file(meta, "");
    if (what == "another user's") {
      ASSERT_EQ(chown(meta.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
    if (what == "symlink") {
      ASSERT_EQ(symlink("../other", meta.c_str()), 0);
    }
    if (what == "dangling") {
      ASSERT_EQ(symlink("../made-there", meta.c_str()), 0);
    }
    if (what == "hard link") {
      ASSERT_EQ(link((dir / "other").c_str(), meta.c_str()), 0);
    }
    if (what == "fifo") {
      ASSERT_EQ(mkfifo(meta.c_str(), 0644), 0);
    }
    if (what == "directory") {
      ASSERT_EQ(mkdir(meta.c_str(), 0755), 0);
    }
    auto r = dir.install({"-U", "-M", "v/meta", "src", "dest"});
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << what;
    EXPECT_EQ(exists(dir / "dest"), c.err.empty()) << what;
    EXPECT_EQ(e2e::read_file(dir / "other"), "not a metalog\n") << what;
    EXPECT_FALSE(exists(dir / "made-there")) << what;
    if (c.err.empty()) {
      EXPECT_EQ(e2e::read_file(meta).rfind("./dest type=file ", 0), 0u) << what;
    }
  }
}

// Inside the staging root is decided on the directories the walk reaches
// (by identity), not on the names: a link out of the stage ends the run
// before anything is installed; links that stay inside are followed.
TEST(InstallMetalog, TheStagingRootIsDecidedOnTheDirectoriesReached) {
  struct {
    std::vector<std::string> args;
    std::string outside;  // the operand named outside, or empty: accepted
    std::string made;     // what exists afterwards when accepted
  } cases[] = {
      {{"f", "stage/lnk/../x2"}, "stage/lnk/../x2", ""},
      {{"f", "stage/lnk/x3"}, "stage/lnk/x3", ""},
      {{"-D", "f", "stage/lnk/new/x4"}, "stage/lnk/new/x4", ""},
      {{"-t", "stage/lnk", "f"}, "stage/lnk", ""},
      {{"-d", "stage/lnk/sub", "stage/ok"}, "stage/lnk/sub", ""},
      {{"f", "stage/in/x5"}, "", "stage/usr/x5"},
      {{"-D", "f", "stage/in/../usr/lib/x6"}, "", "stage/usr/lib/x6"},
      {{"-d", "stage/usr/../var"}, "", "stage/var"},
  };
  for (const auto& c : cases) {
    install_e2e::scratch dir;
    e2e::write_file(dir / "f", "file");
    for (const char* d : {"stage", "stage/usr", "outside"})
      ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    ASSERT_EQ(symlink("../outside", (dir / "stage/lnk").c_str()), 0);
    ASSERT_EQ(symlink("usr", (dir / "stage/in").c_str()), 0);
    std::vector<std::string> args = {"-U", "-M", "meta", "--destdir=" + dir / "stage"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.install(args);
    const std::string what = c.args.back();
    if (c.outside.empty()) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_TRUE(exists(dir / c.made)) << what;
    } else {
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.err, "install: '" + c.outside + "' is outside the staging directory '" +
                           dir / "stage" + "'\n");
      EXPECT_FALSE(exists(dir / "stage/ok")) << what;
      EXPECT_FALSE(exists(dir / "meta")) << what;
    }
    EXPECT_EQ(e2e::run("/bin/ls", {"ls", "-A", dir / "outside"}).out, "") << what;
  }
}

// -N DIR: owners and groups are names of DIR/passwd and DIR/group, which
// the host need not have; the names recorded come from there too.
TEST(InstallMetalog, NamesFromADirectoryOfTheTarget) {
  staging dir;
  dir.source("src", "source");
  dir.shared_dir("db");
  e2e::write_file(dir / "db/passwd",
                  "toor:x:0:0:root:/root:/bin/sh\n_marl_svc:*:4711:4712:service:/var/empty:/sbin/nologin\n",
                  0644);
  e2e::write_file(dir / "db/group", "wheel:x:0:toor\n_marl_grp:x:4712:\n", 0644);
  ASSERT_EQ(getpwnam("_marl_svc"), nullptr);
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-N", "db", "-o", "_marl_svc", "-g", "_marl_grp", "-m", "640", "src", "f"},
       "./f type=file uname=_marl_svc gname=_marl_grp mode=0640 size=6\n"},
      {{"-N", "db", "-d", "d"}, "./d type=dir uname=toor gname=wheel mode=0755\n"},
      {{"-N", "db", "-o", "4711", "-g", "5000", "src", "f"},
       "./f type=file uname=_marl_svc gid=5000 mode=0755 size=6\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-U", "-M", "meta"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(unlink((dir / "meta").c_str()) == 0 || errno == ENOENT, true);
    auto r = dir.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.meta(), c.line) << c.args[2];
  }
  // The host's names are not looked at; the failures name file and line.
  struct {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"-N", "db", "-o", "root", "src", "g"}, "install: invalid user 'root'\n"},
      {{"-N", "db", "-g", "root", "src", "g"}, "install: invalid group 'root'\n"},
      {{"-N", "nodb", "src", "g"},
       "install: cannot read 'nodb/passwd': No such file or directory\n"
       "install: cannot read 'nodb/group': No such file or directory\n"},
      {{"-N", "bad", "src", "g"}, "install: malformed entry at line 2 of 'bad/group'\n"},
  };
  dir.shared_dir("bad");
  e2e::write_file(dir / "bad/passwd", "u:x:1:1:::\n", 0644);
  e2e::write_file(dir / "bad/group", "g:x:1:\ng:x:2\n", 0644);
  for (const auto& c : failures) {
    std::vector<std::string> args = {"-U", "-M", "meta2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.run(args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(dir / "g"));
    EXPECT_FALSE(exists(dir / "meta2"));
  }
  if (!e2e::is_root()) return;
  // Applied, by the super-user, without -U: the numbers of the directory.
  auto r = dir.install({"-N", dir / "db", "-o", "_marl_svc", "-g", "_marl_grp", "src", dir / "h"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(status_of(dir / "h").st_uid, 4711u);
  EXPECT_EQ(status_of(dir / "h").st_gid, 4712u);
}

// --complete-metalog: what a Makefile did by other means gets its lines,
// sorted by name; an entry whose mode changed is recorded again with its
// owner and group; the metalog itself is left out; a second run adds
// nothing.
TEST(InstallMetalog, CompletingFromTheStage) {
  if (!getgrnam("adm")) GTEST_SKIP() << "no group adm on this system";
  staging dir;
  dir.source("prog", "program");
  dir.shared_dir("stage");
  const std::vector<std::string> common = {"-U", "--metalog=stage/META", "--destdir=stage"};
  auto stage = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    auto r = dir.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  };
  stage({"-D", "-g", "adm", "-m", "4755", "prog", "stage/usr/bin/prog"});
  stage({"-D", "-g", "adm", "-m", "2755", "prog", "stage/usr/bin/tool"});
  stage({"-D", "-m", "644", "prog", "stage/usr/lib/libx.a"});
  const std::string staged = dir.meta_at("stage/META");
  // What the Makefile does afterwards.
  ASSERT_EQ(chmod((dir / "stage/usr/bin/prog").c_str(), 0755), 0);     // set-user-ID gone
  ASSERT_EQ(chmod((dir / "stage/usr/bin/tool").c_str(), 02711), 0);    // set-group-ID kept
  ASSERT_EQ(symlink("libx.so.1.2", (dir / "stage/usr/lib/libx.so.1").c_str()), 0);
  ASSERT_EQ(symlink("a b", (dir / "stage/usr/lib/with space").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "stage/usr/share").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "stage/usr/share/empty").c_str(), 0705), 0);
  ASSERT_EQ(chmod((dir / "stage/usr/share/empty").c_str(), 0705), 0);
  e2e::write_file(dir / "stage/usr/lib/libx.so.1.2", "shared", 0755);
  auto r = stage({"--complete-metalog"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.meta_at("stage/META"),
            staged +
                "./usr/bin/prog type=file uname=root gname=adm mode=0755 size=7\n"
                "./usr/bin/tool type=file uname=root gname=adm mode=2711 size=7\n"
                "./usr/lib/libx.so.1 type=link link=libx.so.1.2 uname=root gname=root mode=0777\n"
                "./usr/lib/libx.so.1.2 type=file uname=root gname=root mode=0755 size=6\n"
                "./usr/lib/with\\040space type=link link=a\\040b uname=root gname=root mode=0777\n"
                "./usr/share type=dir uname=root gname=root mode=0755\n"
                "./usr/share/empty type=dir uname=root gname=root mode=0705\n");
  const std::string completed = dir.meta_at("stage/META");
  stage({"--complete-metalog"});
  EXPECT_EQ(dir.meta_at("stage/META"), completed);
  // Another owner, a digest and tags for what is still unnamed.
  e2e::write_file(dir / "stage/usr/lib/late", "abc", 0644);
  stage({"--complete-metalog", "-o", "3999999999", "-g", "adm", "--digest=sha512", "--tags=late"});
  EXPECT_EQ(dir.meta_at("stage/META"),
            completed + "./usr/lib/late type=file uid=3999999999 gname=adm mode=0644 size=3 sha512digest=" +
                abc_sha512 + " tags=late\n");
}

// Entries that cannot be recorded are reported and fail the run; the rest
// are recorded. The command line needs the metalog and the staging root,
// and takes no operands.
TEST(InstallMetalog, CompletingReportsWhatItCannotRecord) {
  staging dir;
  dir.shared_dir("stage");
  ASSERT_EQ(mkfifo((dir / "stage/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "stage/closed").c_str(), 0), 0);
  ASSERT_EQ(mkdir((dir / "stage/open").c_str(), 0755), 0);
  auto r = dir.run({"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot open directory 'stage/closed': Permission denied\n"
            "install: 'stage/fifo' is not a regular file, a directory or a symbolic link: not recorded\n");
  EXPECT_EQ(dir.meta(), "./closed type=dir uname=root gname=root mode=0000\n"
                        "./open type=dir uname=root gname=root mode=0755\n");
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--complete-metalog", "-M", "meta2", "--destdir=stage", "x"},
       "install: extra operand 'x'\n" + try_help},
      {{"--complete-metalog", "-M", "meta2"},
       "install: --complete-metalog needs --metalog and --destdir\n" + try_help},
      {{"--complete-metalog", "--destdir=stage"},
       "install: --complete-metalog needs --metalog and --destdir\n" + try_help},
      {{"--complete-metalog", "-M", "meta2", "--destdir=nowhere"},
       "install: cannot open directory 'nowhere': No such file or directory\n"},
      {{"--complete-metalog", "-M", "plain/meta2", "--destdir=stage"},
       "install: cannot open metalog 'plain/meta2': Not a directory\n"},
  };
  dir.source("plain", "");
  for (const auto& c : cases) {
    r = dir.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(exists(dir / "stage/meta2"));
}

// The lines already there, whatever else the metalog holds (comments, /set
// lines, empty lines, a last line without its newline), decide what is
// recorded again; names starting with a dot are entries like any other; an
// entry of the same type keeps its recorded owner and group, one of another
// type gets the run's. The last line is ended before the first new one.
TEST(InstallMetalog, CompletingReadsTheLinesThere) {
  const std::string there =
      "#mtree\n/set type=file uname=bin\n./.hidden type=file mode=0600 size=1\n\n"
      "./..x type=dir uname=bin gname=bin mode=0700\n"
      "./.d type=link uname=bin gname=bin link=x mode=0777\n"
      "./l type=link uname=bin gname=bin link=old mode=0777";
  staging dir;
  dir.shared_dir("stage");
  dir.shared_dir("stage/..x");
  ASSERT_EQ(chmod((dir / "stage/..x").c_str(), 0755), 0);
  dir.shared_dir("stage/.d");
  ASSERT_EQ(chmod((dir / "stage/.d").c_str(), 0755), 0);
  e2e::write_file(dir / "stage/.hidden", "z", 0600);
  ASSERT_EQ(symlink("new", (dir / "stage/l").c_str()), 0);
  e2e::write_file(dir / "meta", there, 0644);
  // The acting user's own metalog.
  if (e2e::is_root()) {
    ASSERT_EQ(chown((dir / "meta").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  }
  auto r = dir.run({"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string completed = there + "\n"
      "./..x type=dir uname=bin gname=bin mode=0755\n"
      "./.d type=dir uname=root gname=root mode=0755\n"
      "./l type=link link=new uname=bin gname=bin mode=0777\n";
  EXPECT_EQ(dir.meta(), completed);
  r = dir.run({"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.meta(), completed);
  // Ending the last line fails: nothing is appended after it.
  e2e::write_file(dir / "meta", there, 0644);
  // The acting user's own metalog.
  if (e2e::is_root()) {
    ASSERT_EQ(chown((dir / "meta").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  }
  e2e::run_options options;
  options.preload = e2e::fake("fault_shim");
  options.env = {"MARL_FAULTS=write:meta=ENOSPC"};
  r = dir.run({"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot write metalog 'meta': No space left on device\n"
            "install: cannot write metalog 'meta': No space left on device\n"
            "install: cannot write metalog 'meta': No space left on device\n");
  EXPECT_EQ(dir.meta(), there);
}

// Many entries in one directory come out in the byte order of their names.
TEST(InstallMetalog, CompletingManyEntriesInByteOrder) {
  staging dir;
  dir.shared_dir("stage");
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back((i % 2 ? "B" : "a") + std::to_string(39 - i));
  for (const auto& name : names) e2e::write_file(dir / ("stage/" + name), "", 0644);
  std::sort(names.begin(), names.end());
  std::string expected;
  for (const auto& name : names)
    expected += "./" + name + " type=file uname=root gname=root mode=0644 size=0\n";
  auto r = dir.run({"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.meta(), expected);
}

// Calls of the completion that fail: each is reported, naming what it was
// for, and fails the run; what could be recorded is.
TEST(InstallMetalog, CompletingThroughFaults) {
  struct {
    const char* faults;
    std::vector<std::string> extra;
    std::string err;
    std::string meta;  // the metalog after the run
  } cases[] = {
      // (The first look at the metalog is its open's.)
      {"fstat:meta=EIO@1", {}, "install: cannot fstat 'meta': Input/output error\n",
       "./a type=dir\n"},
      {"read:meta=EIO", {}, "install: error reading 'meta': Input/output error\n", "./a type=dir\n"},
      {"fdopendir=ENOMEM", {}, "install: cannot read directory 'stage': Cannot allocate memory\n",
       "./a type=dir\n"},
      {"fdopendir:stage/a=ENOMEM", {},
       "install: cannot read directory 'stage/a': Cannot allocate memory\n",
       "./a type=dir\n./f type=file uname=root gname=root mode=0644 size=3\n"},
      {"fstatat:stage/f=EIO", {}, "install: cannot stat 'stage/f': Input/output error\n", "./a type=dir\n"},
      {"openat:stage/f=EACCES", {"--digest=sha256"},
       "install: cannot open 'stage/f' for reading: Permission denied\n", "./a type=dir\n"},
      {"fstat:stage/f=EIO", {"--digest=sha256"},
       "install: cannot open 'stage/f' for reading: Input/output error\n", "./a type=dir\n"},
      {"fstat:stage/a=EIO", {},
       "install: cannot open directory 'stage/a': Input/output error\n",
       "./a type=dir\n./f type=file uname=root gname=root mode=0644 size=3\n"},
      {"openat:stage/a=EACCES", {},
       "install: cannot open directory 'stage/a': Permission denied\n",
       "./a type=dir\n./f type=file uname=root gname=root mode=0644 size=3\n"},
      {"write:meta=ENOSPC", {}, "install: cannot write metalog 'meta': No space left on device\n",
       "./a type=dir\n"},
  };
  for (const auto& c : cases) {
    staging dir;
    dir.shared_dir("stage");
    dir.shared_dir("stage/a");
    e2e::write_file(dir / "stage/f", "abc", 0644);
    // The acting user's own metalog: no other is opened.
    e2e::write_file(dir / "meta", "./a type=dir\n", 0644);
    if (e2e::is_root()) {
      ASSERT_EQ(chown((dir / "meta").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {std::string("MARL_FAULTS=") + c.faults};
    std::vector<std::string> args = {"--complete-metalog", "-U", "-M", "meta", "--destdir=stage"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = dir.run(args, options);
    EXPECT_EQ(r.status, 1) << c.faults;
    EXPECT_EQ(r.err, c.err) << c.faults;
    EXPECT_EQ(dir.meta(), c.meta) << c.faults;
  }
  // A metalog that is no regular file is not opened at all.
  staging dir;
  dir.shared_dir("stage");
  auto r = dir.run({"--complete-metalog", "-U", "-M", "/dev/null", "--destdir=stage"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open metalog '/dev/null': it is not a regular file\n");
}

// A SOURCE_DATE_EPOCH that is not a number of seconds ends the run before
// anything is installed; without a metalog it is not read.
TEST(InstallMetalog, AMalformedEpochIsRefused) {
  for (const char* text : {"12a", "-5", " 5", "+5", "1.5", "9223372036854775808", "99999999999999999999"}) {
    staging dir;
    dir.source("src", "source");
    e2e::run_options options;
    options.env = {std::string("SOURCE_DATE_EPOCH=") + text};
    auto r = dir.run({"-U", "-M", "meta", "src", "dest"}, options);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.err, std::string("install: invalid SOURCE_DATE_EPOCH '") + text + "'\n");
    EXPECT_FALSE(exists(dir / "dest")) << text;
    EXPECT_FALSE(exists(dir / "meta")) << text;
    r = dir.run({"src", "plain"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  staging dir;
  dir.source("src", "source");
  e2e::run_options options;
  options.env = {"SOURCE_DATE_EPOCH=9223372036854775807"};
  auto r = dir.run({"-U", "-M", "meta", "src", "dest"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Every write of a line failing in turn (an error, or nothing written): the
// run reports the metalog, ends with status 1, and the metalog holds the
// other files' lines whole.
TEST(InstallMetalog, AFailedWriteLosesOneWholeLine) {
  const std::vector<std::string> files = {"a", "b", "c"};
  for (const char* rule : {"write:meta=ENOSPC@%d*1", "write:meta=0@%d*1"}) {
    for (int skip = 0;; ++skip) {
      ASSERT_LT(skip, 10) << "a fault at every write";
      SCOPED_TRACE(std::string(rule) + " " + std::to_string(skip));
      install_e2e::scratch dir;
      std::vector<std::string> lines;
      for (const auto& name : files) {
        e2e::write_file(dir / name, name, 0644);
        lines.push_back("./d/" + name + " type=file uname=root gname=root mode=0755 size=1\n");
      }
      ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
      char faults[64];
      snprintf(faults, sizeof faults, rule, skip);
      e2e::run_options options;
      options.preload = e2e::fake("fault_shim");
      options.env = {std::string("MARL_FAULTS=") + faults,
                     "MARL_FAULTS_FIRED=" + dir.path + ".fired"};
      std::vector<std::string> args = {"-U", "-M", "meta"};
      args.insert(args.end(), files.begin(), files.end());
      args.push_back("d");
      auto r = dir.install(args, options);
      bool fired = !e2e::read_file(dir.path + ".fired").empty();
      unlink((dir.path + ".fired").c_str());
      std::string expected;
      for (size_t i = 0; i < lines.size(); ++i)
        if (!fired || i != static_cast<size_t>(skip)) expected += lines[i];
      EXPECT_EQ(e2e::read_file(dir / "meta"), expected);
      for (const auto& name : files) EXPECT_TRUE(exists(dir / ("d/" + name))) << name;
      if (!fired) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(skip, static_cast<int>(files.size()));
        break;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: cannot write metalog 'meta': No space left on device\n");
    }
  }
}

TEST(InstallMetalog, ALeadingDirectoryNotRecordedFailsTheFile) {
  // Absolute names take a shorter way than relative ones: both fail alike.
  for (bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    install_e2e::scratch dir;
    e2e::write_file(dir / "a", "a", 0644);
    const std::string at = absolute ? dir.path + "/" : "";
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {"MARL_FAULTS=write:meta=ENOSPC"};
    auto r = dir.install({"-U", "-D", "-M", "meta", at + "a", at + "d/e/a"}, options);
    EXPECT_EQ(r.status, 1);
    // One message for each leading directory; they are made, the file is not.
    const std::string message = "install: cannot write metalog 'meta': No space left on device\n";
    EXPECT_EQ(r.err, message + message);
    EXPECT_TRUE(exists(dir / "d/e"));
    EXPECT_FALSE(exists(dir / "d/e/a"));
    EXPECT_EQ(e2e::read_file(dir / "meta"), "");
  }
}

TEST(InstallMetalog, EveryDirectoryOfDashDIsRecordedOnce) {
  // The missing parents that -d makes are recorded as they are made (with
  // the mode they are made with), each operand once it has its own; an
  // operand that existed is recorded, its existing parents are not.
  install_e2e::scratch dir;
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
  auto r = dir.install({"-U", "-M", "meta", "-d", "-m", "700", "x/a/b", "c", "old", "old/p/q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string ids = std::string(" ") + root_ids;
  EXPECT_EQ(e2e::read_file(dir / "meta"),
            "./x type=dir" + ids + " mode=0755\n./x/a type=dir" + ids + " mode=0755\n" +
                "./x/a/b type=dir" + ids + " mode=0700\n./c type=dir" + ids + " mode=0700\n" +
                "./old type=dir" + ids + " mode=0700\n./old/p type=dir" + ids + " mode=0755\n" +
                "./old/p/q type=dir" + ids + " mode=0700\n");
}

TEST(InstallMetalog, AMetalogInADirectoryTheUserCannotWrite) {
  staging dir;
  dir.source("src", "source");
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
  if (e2e::is_root()) {
    ASSERT_EQ(chown((dir / "ro").c_str(), 0, 0), 0);
  }
  auto r = dir.run({"-U", "-M", "ro/meta", "src", "dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open metalog 'ro/meta': Permission denied\n");
  EXPECT_FALSE(exists(dir / "dest"));
}

}  // namespace

// The line of a leading directory that -D made cannot be written: one after
// another (a single pair, --jobs=1) its file is not installed and the next
// pair goes on; with workers the directory's line is written after the
// files before it, so its file is reported failed though a worker
// installed it. Either way the message comes once, in order, the status is
// 1, and every other line is written.
TEST(InstallMetalog, ALeadingDirectoryLineThatCannotBeWritten) {
  const char fault[] = "MARL_FAULTS=write:meta=ENOSPC*1";
  const std::string message = "install: cannot write metalog 'meta': No space left on device\n";
  {
    staging dir;
    dir.shared_dir("out");
    dir.source("src", "abc");
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {fault};
    auto r = dir.run({"-D", "-U", "-M", "meta", "src", "out/d/f"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    struct stat st;
    EXPECT_EQ(stat((dir / "out/d").c_str(), &st), 0);
    EXPECT_NE(stat((dir / "out/d/f").c_str(), &st), 0);
    EXPECT_EQ(dir.meta(), "");
  }
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    staging dir;
    dir.shared_dir("out");
    dir.source("src", "abc");
    e2e::write_file(dir / "list", "src\nout/d/f\nsrc\nout/e/g\n", 0644);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {fault};
    auto r = dir.run({"-D", "-U", "-M", "meta", jobs, "--files-from=list"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);
    struct stat st;
    bool pooled = std::string(jobs) != "--jobs=1";
    EXPECT_EQ(stat((dir / "out/d/f").c_str(), &st) == 0, pooled);
    EXPECT_EQ(e2e::read_file(dir / "out/e/g"), "abc");
    std::string f_line = pooled ? "./out/d/f type=file uname=root gname=root mode=0755 size=3\n" : "";
    EXPECT_EQ(dir.meta(), f_line +
                              "./out/e type=dir uname=root gname=root mode=0755\n"
                              "./out/e/g type=file uname=root gname=root mode=0755 size=3\n");
  }
}
