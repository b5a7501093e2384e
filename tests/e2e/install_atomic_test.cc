// SPDX-License-Identifier: MIT
// End-to-end: --atomic and --sync. A watched name (the fault shim looks at it
// before every call it intercepts) never shows anything but the old file or
// the finished new one; failures and kills leave the old file under its name
// and no temporary (after a kill, at most a recognisable private directory
// with a strip program or a backup); the
// output, statuses and files left match the plain way for every operand form;
// the system-call trace shows when the data and the entry are synchronized.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::mode_of;
using install_e2e::scratch;
using install_e2e::status_of;
using strings = std::vector<std::string>;

// Data moves through write() in chunks, so that a kill or a watch can land
// in the middle of a copy.
const std::string no_kernel_copy = "ioctl:FICLONE=EOPNOTSUPP;copy_file_range=EXDEV";

strings lines_of(const std::string& text) {
  strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every file under dir (recursively, skipping the fake strip program's
// directory): "name mode uid bytes" or "name/ mode" or "name -> target".
void describe(const std::string& dir, const std::string& prefix, strings* out) {
  for (const std::string& name : e2e::sorted_entries(dir)) {
    if (prefix.empty() && name == "fakebin") continue;
    std::string path = dir + "/" + name, shown = prefix + name;
    struct stat st = status_of(path);
    char mode[16];
    snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
    if (S_ISDIR(st.st_mode)) {
      out->push_back(shown + "/ " + mode);
      describe(path, shown + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      EXPECT_GE(readlink(path.c_str(), target, sizeof target - 1), 0) << path;
      out->push_back(shown + " -> " + target);
    } else {
      out->push_back(shown + " " + mode + " " + std::to_string(st.st_uid) + " " +
                     e2e::read_file(path));
    }
  }
}

strings tree_of(const std::string& dir) {
  strings out;
  describe(dir, "", &out);
  return out;
}

// A fake strip program in dir/fakebin: writes "stripped" into its operand,
// or fails with STRIP_MODE=fail.
void add_fake_strip(const scratch& dir) {
  mkdir((dir / "fakebin").c_str(), 0755);
  e2e::write_file(dir / "fakebin/strip",
                  "#!/bin/sh\n"
                  "[ \"$STRIP_MODE\" = fail ] && exit 3\n"
                  "echo stripped > \"$1\"\n",
                  0755);
}

e2e::run_options with_strip(const scratch& dir, e2e::run_options o = {}) {
  o.env.push_back("PATH=" + dir / "fakebin" + ":/usr/bin:/bin");
  return o;
}

// One observation of the watched name: "missing", or inode, mode and size.
struct seen {
  bool missing;
  unsigned long long ino;
  unsigned mode;
  unsigned long long size;
};

std::vector<seen> observations(const std::string& trace) {
  std::vector<seen> all;
  for (const std::string& line : lines_of(e2e::read_file(trace))) {
    std::istringstream in(line);
    std::string call, first;
    in >> call >> first;
    if (first == "missing") {
      all.push_back({true, 0, 0, 0});
      continue;
    }
    seen s{false, std::stoull(first), 0, 0};
    std::string mode;
    in >> mode >> s.size;
    s.mode = static_cast<unsigned>(std::stoul(mode, nullptr, 8));
    all.push_back(s);
  }
  return all;
}

TEST(InstallAtomic, TheNameHoldsTheOldFileOrTheFinishedOneAtEveryCall) {
  const std::string big(1 << 21, 'n');  // 16 writes of 128 KiB
  struct {
    strings args;
    unsigned mode;
    std::string bytes;
    bool needs_root;
  } cases[] = {
      {{"--atomic", "-m", "755"}, 0100755, big, false},
      {{"--atomic", "--sync", "-b", "-m", "4755", "-o", "nobody"}, 0104755, big, true},
      {{"--atomic", "-s", "-p", "-m", "700"}, 0100700, "stripped\n", false},
      {{"--atomic", "-S", ".old", "-m", "640"}, 0100640, big, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !e2e::is_root()) continue;
    scratch dir;
    add_fake_strip(dir);
    e2e::write_file(dir / "big", big);
    e2e::write_file(dir / "dest", "old\n", 0644);
    unsigned long long old_ino = status_of(dir / "dest").st_ino;
    e2e::run_options o = with_strip(dir);
    o.preload = e2e::fake("fault_shim");
    o.env.push_back("MARL_FAULTS=" + no_kernel_copy);
    o.env.push_back("MARL_WATCH=" + dir / "dest");
    o.env.push_back("MARL_WATCH_TRACE=" + dir / "watch");
    strings args = c.args;
    args.insert(args.end(), {"big", "dest"});
    auto r = dir.install(args, o);
    std::string what = c.args[1];
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    struct stat now = status_of(dir / "dest");
    EXPECT_EQ(now.st_mode, c.mode) << what;
    EXPECT_TRUE(e2e::read_file(dir / "dest") == c.bytes) << what;
    size_t old_seen = 0, new_seen = 0;
    for (const seen& s : observations(dir / "watch")) {
      ASSERT_FALSE(s.missing) << what;
      if (s.ino == old_ino) {
        EXPECT_EQ(s.mode, 0100644u) << what;
        EXPECT_EQ(s.size, 4u) << what;
        ++old_seen;
      } else {
        EXPECT_EQ(s.ino, now.st_ino) << what;
        EXPECT_EQ(s.mode, c.mode) << what;
        EXPECT_EQ(s.size, c.bytes.size()) << what;
        ++new_seen;
      }
    }
    EXPECT_GE(old_seen, 16u) << what << ": watched during the copy";
    EXPECT_GE(new_seen, 1u) << what;
  }
}

TEST(InstallAtomic, ThePlainWayNeverShowsAHalfDoneFile) {
  // The same watch without --atomic: the name is missing while the new file
  // is made unnamed, then holds the finished file, never a short one. Where
  // no unnamed file can be made the watch sees the short file of mode 0600
  // (a check that the watch sees).
  const std::string big(1 << 21, 'n');
  for (bool unnamed : {true, false}) {
    scratch dir;
    e2e::write_file(dir / "big", big);
    e2e::write_file(dir / "dest", "old\n", 0644);
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_FAULTS=" + no_kernel_copy + (unnamed ? "" : ";openat:#*=EOPNOTSUPP"),
             "MARL_WATCH=" + dir / "dest", "MARL_WATCH_TRACE=" + dir / "watch"};
    auto r = dir.install({"-m", "755", "big", "dest"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    bool missing = false, partial = false, finished = false;
    for (const seen& s : observations(dir / "watch")) {
      missing = missing || s.missing;
      partial = partial || (!s.missing && s.mode == 0100600 && s.size < big.size());
      finished = finished || (!s.missing && s.mode == 0100755 && s.size == big.size());
    }
    EXPECT_TRUE(missing) << unnamed;
    EXPECT_EQ(partial, !unnamed);
    EXPECT_TRUE(finished) << unnamed;
  }
}

// The old destination, as it must be found after a failure.
struct old_dest {
  unsigned long long ino;
  mode_t mode;
  std::string bytes;
};

void expect_old_dest(const scratch& dir, const old_dest& old, const std::string& what) {
  struct stat st = status_of(dir / "dest");
  EXPECT_EQ(st.st_ino, old.ino) << what;
  EXPECT_EQ(st.st_mode & 07777, old.mode) << what;
  EXPECT_TRUE(e2e::read_file(dir / "dest") == old.bytes) << what;
}

TEST(InstallAtomic, FailuresLeaveTheOldFileAndNoTemporary) {
  struct {
    strings args;
    std::string faults;
    std::string strip_mode;
    bool as_nobody;
    std::string err;
  } cases[] = {
      {{"-s"}, "", "fail", false, "install: strip program failed for 'dest': exit status 3\n"},
      {{"-o", "root"}, "", "", true,
       "install: cannot change ownership of 'dest': Operation not permitted\n"
       "install: hint: only a privileged user may give a file another owner or group; -U "
       "with -M FILE records them in FILE instead\n"},
      {{"--sync"}, "fsync=EIO", "", false, "install: cannot synchronize 'dest': Input/output error\n"},
      {{"-b", "-m", "4755"}, "fchmod=EPERM", "", false,
       "install: cannot change permissions of 'dest': Operation not permitted\n"},
      {{"-b"}, no_kernel_copy + ";write:#*=EIO@2", "", false,
       "install: error writing 'dest': Input/output error\n"},
  };
  for (const auto& c : cases) {
    if (c.as_nobody && !e2e::is_root()) continue;
    scratch dir(c.as_nobody);
    add_fake_strip(dir);
    e2e::write_file(dir / "src", std::string(1 << 19, 's'));
    e2e::write_file(dir / "dest", "old\n", 0604);
    if (c.as_nobody) {
      ASSERT_EQ(chown((dir / "dest").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
      ASSERT_EQ(chown((dir / "src").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
    old_dest old{status_of(dir / "dest").st_ino, 0604, "old\n"};
    strings before = e2e::sorted_entries(dir.path);
    e2e::run_options o = with_strip(dir);
    if (c.as_nobody) o = install_e2e::as_nobody(o);
    o.preload = e2e::fake("fault_shim");
    o.env.push_back("MARL_FAULTS=" + c.faults);
    o.env.push_back("STRIP_MODE=" + c.strip_mode);
    strings args = {"--atomic"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"src", "dest"});
    auto r = dir.install(args, o);
    std::string what = c.err;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, c.err);
    expect_old_dest(dir, old, what);
    EXPECT_EQ(e2e::sorted_entries(dir.path), before) << what << ": no temporary, no backup";
  }
}

TEST(InstallAtomic, NoSpaceLeavesTheOldFile) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  scratch dir;
  std::string small = dir / "small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  e2e::write_file(dir / "src", std::string(1 << 20, 's'));
  e2e::write_file(small + "/dest", "old\n", 0644);
  unsigned long long ino = status_of(small + "/dest").st_ino;
  auto r = dir.install({"--atomic", "-b", "src", "small/dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: error writing 'small/dest': No space left on device\n");
  EXPECT_EQ(status_of(small + "/dest").st_ino, ino);
  EXPECT_EQ(e2e::read_file(small + "/dest"), "old\n");
  EXPECT_EQ(e2e::sorted_entries(small), strings{"dest"});
  umount2(small.c_str(), MNT_DETACH);
}

TEST(InstallAtomic, AKillLeavesTheOldFileAndNothingHalfDone) {
  // Killed in the middle of the copy (the third write), and, for the files
  // into one directory, while the second file is copied. The unnamed new
  // file goes with the process; with a strip program, the private directory
  // stays with the unfinished file in it, and with a backup, the private
  // directory for its second link stays, empty.
  struct {
    strings args;
    std::string kill_at;
    strings old_names;   // the destinations that keep their old contents
    std::string backup;  // the backup made before the copy began, holding the old file
    int inside;          // -1: no private directory left; else the entries it holds
  } cases[] = {
      // An unnamed file's descriptor is reached by "#INODE (deleted)" in its
      // directory; the second file's third write is the sixth.
      {{"src", "dest"}, "write:#*=SIGKILL@2", {"dest"}, "", -1},
      {{"-b", "-m", "4755", "src", "dest"}, "write:#*=SIGKILL@2", {"dest"}, "dest~", 0},
      {{"-s", "src", "dest"}, "fchmod=SIGKILL", {"dest"}, "", 1},
      {{"src", "other", "d"}, "write:#*=SIGKILL@6", {"d/other"}, "", -1},
  };
  for (const auto& c : cases) {
    scratch dir;
    add_fake_strip(dir);
    e2e::write_file(dir / "src", std::string(1 << 19, 's'));
    e2e::write_file(dir / "other", std::string(1 << 19, 'o'));
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    for (const std::string& name : c.old_names) e2e::write_file(dir / name, "old\n", 0644);
    std::string where = c.args.back() == "d" ? dir / "d" : dir.path;
    strings before = e2e::sorted_entries(where);
    e2e::run_options o = with_strip(dir);
    o.preload = e2e::fake("fault_shim");
    o.env.push_back("MARL_FAULTS=" + no_kernel_copy + ";" + c.kill_at);
    strings args = {"--atomic"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.install(args, o);
    std::string what = c.kill_at + " " + c.args[0];
    EXPECT_EQ(r.status, 128 + SIGKILL) << what << ": " << r.err;
    for (const std::string& name : c.old_names)
      EXPECT_EQ(e2e::read_file(dir / name), "old\n") << what;
    // Besides what was there (and a file finished before the kill): at most
    // one hidden private directory of mode 0700.
    strings extra;
    for (const std::string& name : e2e::sorted_entries(where))
      if (std::find(before.begin(), before.end(), name) == before.end() && name != c.backup &&
          name != "src")
        extra.push_back(name);
    if (!c.backup.empty()) {
      EXPECT_EQ(e2e::read_file(where + "/" + c.backup), "old\n") << what;
    }
    if (c.args.back() == "d") {
      EXPECT_TRUE(e2e::read_file(where + "/src") == std::string(1 << 19, 's'))
          << what << ": the first file was finished";
    }
    if (c.inside < 0) {
      EXPECT_EQ(extra, strings{}) << what;
      continue;
    }
    ASSERT_EQ(extra.size(), 1u) << what;
    EXPECT_EQ(extra[0].rfind(".install-", 0), 0u) << what << ": " << extra[0];
    EXPECT_EQ(extra[0].size(), 15u) << what;
    EXPECT_EQ(mode_of(where + "/" + extra[0]), 0700) << what;
    EXPECT_EQ(e2e::sorted_entries(where + "/" + extra[0]).size(), static_cast<size_t>(c.inside)) << what;
  }
}

TEST(InstallAtomic, AnUnprivilegedUserGetsTheUnnamedFileNamedToo) {
  // Without CAP_DAC_READ_SEARCH, where the kernel does not link a descriptor
  // itself for such a user, its /proc name is linked.
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to act as another user";
  scratch dir(true);
  e2e::write_file(dir / "src", "new\n");
  e2e::write_file(dir / "old", "old\n", 0644);
  ASSERT_EQ(chown((dir / "old").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  auto r = dir.install({"--atomic", "-m", "640", "src", "old"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
  r = dir.install({"--atomic", "-m", "640", "src", "free"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::sorted_entries(dir.path), (strings{"free", "old", "src"}));
  for (const char* name : {"free", "old"}) {
    struct stat st = status_of(dir / name);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640) << name;
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(e2e::nobody_uid())) << name;
    EXPECT_EQ(e2e::read_file(dir / name), "new\n") << name;
  }
}

TEST(InstallAtomic, SameOutputAndFilesAsThePlainWay) {
  struct {
    strings args;
    bool needs_root;
  } cases[] = {
      {{"-v", "a", "dest"}, false},
      {{"-v", "-b", "a", "dest"}, false},
      {{"-v", "--backup=numbered", "a", "dest"}, false},
      {{"-v", "--backup=existing", "-S", ".old", "a", "dest"}, false},
      {{"-v", "-m", "4755", "-o", "nobody", "-g", "nogroup", "a", "b", "d"}, true},
      {{"-v", "-t", "d", "a", "b", "a"}, false},
      {{"-v", "-D", "a", "new/deeper/f"}, false},
      {{"-v", "-D", "-t", "newdir/sub", "a", "b"}, false},
      {{"-v", "-C", "-m", "644", "same", "dest"}, false},
      {{"-v", "-C", "-m", "600", "same", "dest"}, false},
      {{"-v", "-p", "-s", "a", "d/-dash"}, false},
      {{"-v", "-T", "a", "d"}, false},
      {{"-v", "dest", "dest"}, false},
      {{"-v", "-b", "dest~", "dest"}, false},
      {{"-v", "a", "missing/f"}, false},
      {{"-v", "a", "dest/"}, false},
      {{"-v", "a", "link"}, false},
      {{"-v", "a", "d/."}, false},
      {{"-v", "no-such", "dest"}, false},
      {{"-v", "d", "dest"}, false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !e2e::is_root()) continue;
    e2e::run_result results[2];
    strings trees[2];
    for (int atomic = 0; atomic < 2; ++atomic) {
      scratch dir;
      add_fake_strip(dir);
      e2e::write_file(dir / "a", "A\n");
      e2e::write_file(dir / "b", "B\n");
      e2e::write_file(dir / "same", "same\n");
      e2e::write_file(dir / "dest", "same\n", 0644);
      e2e::write_file(dir / "dest~", "older\n", 0644);
      e2e::write_file(dir / "dest.~1~", "first\n", 0644);
      mkdir((dir / "d").c_str(), 0755);
      e2e::write_file(dir / "d/b", "old b\n", 0644);
      ASSERT_EQ(symlink("dest", (dir / "link").c_str()), 0);
      strings args = c.args;
      if (atomic) args.insert(args.begin(), "--atomic");
      results[atomic] = dir.install(args, with_strip(dir));
      trees[atomic] = tree_of(dir.path);
    }
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(results[1].status, results[0].status) << what;
    EXPECT_EQ(results[1].out, results[0].out) << what;
    EXPECT_EQ(results[1].err, results[0].err) << what;
    EXPECT_EQ(trees[1], trees[0]) << what;
  }
}

// A failed copy whose default creation context cannot be restored ends the
// run, as it does the plain way (a backup stays); the private directory and
// the partial file in it are removed first.
TEST(InstallAtomic, ARunEndedByTheCreationContextLeavesNoPrivateDirectory) {
  const std::string context = "system_u:object_r:src_t:s0";
  for (const strings& options : {strings{}, strings{"-b"}}) {
    scratch dir;
    e2e::write_file(dir / "a", "new\n");
    e2e::write_file(dir / "b", "old\n");
    ASSERT_EQ(setxattr((dir / "a").c_str(), "user.marl.selinux", context.data(), context.size(), 0),
              0);
    strings left = e2e::sorted_entries(dir.path);
    if (!options.empty()) left.push_back("b~");
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim") + ":" + e2e::fake("selinux_double");
    o.env = {"MARL_FAULTS=setfscreatecon:NULL=EACCES;copy_file_range=EXDEV;read=EIO"};
    strings args = {"--atomic", "--preserve-context"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"a", "b"});
    auto r = dir.install(args, o);
    std::string what = options.empty() ? "no backup" : "-b";
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err,
              "install: error reading 'a': Input/output error\n"
              "install: failed to restore the default file creation context: Permission denied\n")
        << what;
    EXPECT_EQ(e2e::read_file(dir / "b"), "old\n") << what;
    if (!options.empty()) {
      EXPECT_EQ(e2e::read_file(dir / "b~"), "old\n") << what;
    }
    EXPECT_EQ(e2e::sorted_entries(dir.path), left) << what << ": no private directory";
  }
}

TEST(InstallAtomic, TheStripProgramIsFoundFromTheWorkingDirectory) {
  // Named relative to the working directory, or found through a relative
  // PATH entry: the program runs there, on a name that reaches the file in
  // the private directory.
  struct {
    strings args;
    std::string path;
  } cases[] = {
      {{"--strip-program=./fakebin/strip"}, "/usr/bin:/bin"},
      {{"--strip-program=fakebin/strip"}, "/usr/bin:/bin"},
      {{}, "fakebin:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    scratch dir;
    add_fake_strip(dir);
    e2e::write_file(dir / "a", "A\n");
    mkdir((dir / "d").c_str(), 0755);
    e2e::write_file(dir / "d/b", "old b\n", 0644);
    strings args = {"--atomic", "-s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"a", "d/b"});
    e2e::run_options o;
    o.env.push_back("PATH=" + c.path);
    auto r = dir.install(args, o);
    std::string what = c.args.empty() ? "PATH=" + c.path : c.args[0];
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(e2e::read_file(dir / "d/b"), "stripped\n") << what;
    EXPECT_EQ(mode_of(dir / "d/b"), 0755) << what;
    EXPECT_EQ(e2e::sorted_entries(dir / "d"), strings{"b"}) << what << ": no private directory left";
  }
}

TEST(InstallAtomic, APrivateDirectoryMovedAwayIsReported) {
  // Another process renames the private directory away and puts a link in
  // its place just before install removes it: the file is installed through
  // the directory's descriptor, the link stays, and the run says that the
  // directory it made is left where it was moved (emptied) and fails.
  scratch dir;
  e2e::write_file(dir / "a", "A\n");
  mkdir((dir / "d").c_str(), 0755);
  mkdir((dir / "elsewhere").c_str(), 0755);
  e2e::run_options o;
  o.preload = e2e::fake("fault_shim");
  o.env = {"MARL_SWAPS=unlinkat:d/.install-*=" + dir / "elsewhere" + "*1"};
  auto r = dir.install({"--atomic", "-s", "--strip-program=true", "a", "d/b"}, o);
  EXPECT_EQ(r.status, 1);
  const std::string start = "install: cannot remove 'd/.install-";
  const std::string end = "': another process moved it away\n";
  ASSERT_EQ(r.err.size(), start.size() + 6 + end.size()) << r.err;
  EXPECT_EQ(r.err.substr(0, start.size()), start);
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
  std::string name = r.err.substr(start.size() - 9, 15);  // ".install-" and six characters
  EXPECT_EQ(e2e::read_file(dir / "d/b"), "A\n");
  EXPECT_EQ(e2e::sorted_entries(dir / "d"), (strings{name, name + ".swapped-away", "b"}));
  EXPECT_TRUE(S_ISLNK(status_of(dir / ("d/" + name)).st_mode));
  EXPECT_EQ(e2e::sorted_entries(dir / ("d/" + name + ".swapped-away")), strings{});
  EXPECT_EQ(e2e::sorted_entries(dir / "elsewhere"), strings{});
}

TEST(InstallAtomic, DirectoriesIgnoreBoth) {
  scratch dir;
  auto r = dir.install({"-d", "--atomic", "--sync", "-m", "700", "x/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(dir / "x/y"), 0700);
  EXPECT_EQ(e2e::sorted_entries(dir / "x"), strings{"y"});
}

// The fsync, fdatasync, rename and link lines of the fault shim's trace,
// each reduced to its call name.
strings sync_calls(const std::string& trace) {
  strings calls;
  for (const std::string& line : lines_of(e2e::read_file(trace))) {
    std::string call = line.substr(0, line.find(' '));
    if (call == "fsync" || call == "fdatasync" || call == "renameat" || call == "renameat2" ||
        call == "linkat")
      calls.push_back(call);
  }
  return calls;
}

TEST(InstallSync, TheFileThenItsDirectory) {
  // a goes to a free name, b replaces d/b.
  struct {
    strings args;
    strings calls;
  } cases[] = {
      // Small files: the plain way makes them under their names.
      {{"--sync"}, {"fsync", "fsync", "fsync", "fsync"}},
      // The unnamed file is linked to its free name; over an old file it is
      // linked to a temporary name first.
      {{"--atomic", "--sync"},
       {"fsync", "linkat", "fsync", "fsync", "linkat", "renameat", "fsync"}},
      {{"--atomic"}, {"linkat", "linkat", "renameat"}},
      {{"--atomic", "-s", "--strip-program=true", "--sync"},
       {"fsync", "linkat", "fsync", "fsync", "renameat", "fsync"}},
      {{}, {}},
      // With a backup the plain way makes the file unnamed and links it to
      // the name freed (b's old file moved to its backup name).
      {{"-b", "--sync"}, {"fsync", "linkat", "fsync", "renameat2", "fsync", "linkat", "fsync"}},
  };
  for (const auto& c : cases) {
    scratch dir;
    e2e::write_file(dir / "a", "A\n");
    e2e::write_file(dir / "b", "B\n");
    mkdir((dir / "d").c_str(), 0755);
    e2e::write_file(dir / "d/b", "old\n");
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_FAULTS_TRACE=" + dir / "trace"};
    strings args = c.args;
    args.insert(args.end(), {"a", "b", "d"});
    auto r = dir.install(args, o);
    std::string what = c.args.empty() ? "plain" : c.args.back();
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(sync_calls(dir / "trace"), c.calls) << what;
    // The file's descriptor is synchronized first, the directory's last.
    if (std::count(c.calls.begin(), c.calls.end(), "fsync") == 4) {
      strings lines;
      for (const std::string& line : lines_of(e2e::read_file(dir / "trace")))
        if (line.rfind("fsync ", 0) == 0) lines.push_back(line);
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_NE(lines[0], lines[1]) << what << ": two descriptors";
    }
  }
}

}  // namespace
