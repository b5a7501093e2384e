// SPDX-License-Identifier: MIT
// End-to-end: install run as root into a directory another user can write,
// while that user swaps names for symbolic links at chosen steps (the fault
// shim's MARL_SWAPS makes each race happen every time). The file outside the
// destination directory keeps its mode, owner, times and bytes; install
// fails with the message of the step that found the link, or finishes
// through the file it made.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// What must not change in a file outside the destination directory.
struct snapshot {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  timespec mtime;
  timespec ctime;
  std::string bytes;
};

snapshot snapshot_of(const std::string& path) {
  struct stat st = status_of(path);
  return {st.st_mode, st.st_uid, st.st_gid, st.st_mtim, st.st_ctim, e2e::read_file(path)};
}

void expect_unchanged(const snapshot& before, const std::string& path, const std::string& what) {
  snapshot after = snapshot_of(path);
  EXPECT_EQ(after.mode, before.mode) << what;
  EXPECT_EQ(after.uid, before.uid) << what;
  EXPECT_EQ(after.gid, before.gid) << what;
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << what;
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << what;
  EXPECT_EQ(after.ctime.tv_sec, before.ctime.tv_sec) << what;
  EXPECT_EQ(after.ctime.tv_nsec, before.ctime.tv_nsec) << what;
  EXPECT_EQ(after.bytes, before.bytes) << what;
}

// A scratch directory (root's) holding: victim/, which nobody owns and can
// write (not sticky); outside/secret and outside/dir/f, root's 0600 files
// with old times; src, the file to install; and a fake strip program that
// writes "stripped" into its operand.
struct race_scratch {
  scratch dir;
  std::string outside_file = dir / "outside/secret";
  std::string outside_dir = dir / "outside/dir";
  race_scratch() {
    EXPECT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
    EXPECT_EQ(chown((dir / "victim").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    EXPECT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(outside_dir.c_str(), 0755), 0);
    for (const std::string& f : {outside_file, outside_dir + "/f"}) {
      e2e::write_file(f, "root's secret\n", 0600);
      timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }
    e2e::write_file(dir / "src", "new program\n", 0644);
    // Larger than one transfer block: the plain way makes it unnamed.
    e2e::write_file(dir / "big", std::string(200000, 'b'), 0644);
    EXPECT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
    e2e::write_file(dir / "bin/strip", "#!/bin/sh\necho stripped > \"$1\"\n", 0755);
  }
  // Runs install in the scratch directory with the shim preloaded and swaps.
  e2e::run_result install(const std::vector<std::string>& args, const std::string& swaps) {
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_SWAPS=" + swaps, "PATH=" + dir / "bin" + ":/usr/bin:/bin",
             "MARL_SWAPS_TRACE=" + dir / "swaps.trace"};
    return dir.install(args, o);
  }
};

// The names in dir, sorted and joined by spaces.
std::string names_in(const std::string& dir) {
  std::string joined;
  for (const auto& n : e2e::sorted_entries(dir)) joined += (joined.empty() ? "" : " ") + n;
  return joined;
}

#define SKIP_UNLESS_ROOT() \
  if (!e2e::is_root()) GTEST_SKIP() << "needs root: the races are against root's install"

TEST(InstallRace, FinishingStepsNeverFollowASwappedName) {
  SKIP_UNLESS_ROOT();
  // A small file, made under its name.
  const std::string loop = ": Too many levels of symbolic links\n";
  struct {
    std::vector<std::string> args;
    std::string swap;  // call:name, the link's target is the outside file
    std::string counts;  // @skip*count of the swap rule
    std::string err;   // empty: install finishes through the file it made
  } cases[] = {
      // Between the copy and the first finishing step, when the name is
      // looked at: the mode or owner step finds the link.
      {{"-m", "4755", "-o", "nobody", "src", "victim/f"}, "openat+:victim/f", "*1",
       "install: cannot change ownership of 'victim/f'" + loop},
      {{"-m", "644", "src", "victim/f"}, "openat+:victim/f", "*1",
       "install: cannot change permissions of 'victim/f'" + loop},
      // During the steps: they go to the file made, not the link.
      {{"-m", "4755", "-o", "nobody", "src", "victim/f"}, "fchown:victim/f", "*1", ""},
      {{"-m", "4755", "-o", "nobody", "src", "victim/f"}, "fchmod:victim/f", "*1", ""},
      // (-s here works in a private directory: see the unnamed file's test.)
      // Forms 2 and 3 name the file through the target directory.
      {{"-m", "4755", "src", "-t", "victim"}, "fchmod:victim/src", "*1", ""},
      {{"-o", "nobody", "-m", "600", "src", "victim"}, "fchown:victim/src", "*1", ""},
      {{"-o", "nobody", "-m", "600", "src", "victim"}, "openat+:victim/src", "*1",
       "install: cannot change ownership of 'victim/src'" + loop},
  };
  for (const auto& c : cases) {
    race_scratch s;
    snapshot before = snapshot_of(s.outside_file);
    std::string what = c.swap + " " + c.args[0] + " " + c.args[1];
    auto r = s.install(c.args, c.swap + "=" + s.outside_file + c.counts);
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << what;
    expect_unchanged(before, s.outside_file, what);
    std::string name = c.args.back() == "victim" ? "victim/src" : c.args.back();
    EXPECT_TRUE(S_ISLNK(status_of(s.dir / name).st_mode)) << what << ": the swap took place";
  }
}

TEST(InstallRace, FinishingStepsRefuseAHardLinkPlantedAfterTheCopy) {
  SKIP_UNLESS_ROOT();
  // Between the copy and the finishing steps the new file is renamed away
  // and a hard link to the outside file put in its place: not a symbolic
  // link, so only the identity of the file the copy made tells them apart.
  // A small file, made under its name (-s works in a private directory
  // here: see the unnamed file's test).
  const std::string replaced = "install: 'victim/f' was replaced by another file\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-m", "4755", "src", "victim/f"}, replaced},
      {{"-m", "4755", "-o", "nobody", "src", "victim/f"}, replaced},
  };
  for (const auto& c : cases) {
    race_scratch s;
    snapshot before = snapshot_of(s.outside_file);
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
    auto r = s.install(c.args, "openat+:victim/f=&" + s.outside_file + "*1");
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(r.status, 1) << what;
    // The link changes the outside file's change time and link count, nothing else.
    snapshot after = snapshot_of(s.outside_file);
    EXPECT_EQ(after.mode, before.mode) << what;
    EXPECT_EQ(after.uid, before.uid) << what;
    EXPECT_EQ(after.bytes, before.bytes) << what;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << what;
    EXPECT_EQ(status_of(s.dir / "victim/f").st_ino, status_of(s.outside_file).st_ino)
        << what << ": the swap took place";
  }
}

TEST(InstallRace, AnUnnamedFileIsNeverNamedThroughASwappedName) {
  SKIP_UNLESS_ROOT();
  // A file larger than one transfer block: the plain way finishes it
  // unnamed and names it last. A link planted under the name before that,
  // at whatever step, is refused by what it is, and the steps went to the
  // file made.
  const std::string refused = "install: not writing through symbolic link ";
  struct {
    std::vector<std::string> args;
    std::string swap;    // call:name, or call->name, the link's target the outside file
    std::string counts;  // @skip*count of the swap rule
  } cases[] = {
      // Just before the name is given.
      {{"-m", "4755", "-o", "nobody", "big", "victim/f"}, "linkat:victim/f", "*1"},
      {{"-m", "644", "big", "victim/f"}, "linkat:victim/f", "*1"},
      // During the steps.
      {{"-m", "4755", "-o", "nobody", "big", "victim/f"}, "fchown->victim/f", "*1"},
      {{"-m", "4755", "-o", "nobody", "big", "victim/f"}, "fchmod->victim/f", "*1"},
      // -p -s: the times after the strip program (the second futimens: the
      // copy sets them too).
      {{"-p", "-s", "big", "victim/f"}, "futimens->victim/f", "@1*1"},
      // Forms 2 and 3 name the file through the target directory.
      {{"-m", "4755", "big", "-t", "victim"}, "fchmod->victim/big", "*1"},
      {{"-o", "nobody", "-m", "600", "big", "victim"}, "fchown->victim/big", "*1"},
      {{"-o", "nobody", "-m", "600", "big", "victim"}, "linkat:victim/big", "*1"},
  };
  for (const auto& c : cases) {
    race_scratch s;
    snapshot before = snapshot_of(s.outside_file);
    std::string what = c.swap + " " + c.args[0] + " " + c.args[1];
    std::string name = c.args.back() == "victim" ? "victim/big" : c.args.back();
    std::string rule = c.swap;
    size_t arrow = rule.find("->");
    if (arrow != std::string::npos) rule = rule.substr(0, arrow + 2) + s.dir / rule.substr(arrow + 2);
    auto r = s.install(c.args, rule + "=" + s.outside_file + c.counts);
    EXPECT_EQ(r.err, refused + "'" + name + "'\n") << what;
    EXPECT_EQ(r.status, 1) << what;
    expect_unchanged(before, s.outside_file, what);
    EXPECT_TRUE(S_ISLNK(status_of(s.dir / name).st_mode)) << what << ": the swap took place";
  }
}

TEST(InstallRace, AnUnnamedFileRefusesAHardLinkPlantedBeforeTheName) {
  SKIP_UNLESS_ROOT();
  // Just before the finished (unnamed) file is named, a hard link to the
  // outside file takes the name: not a symbolic link, but the name is not
  // free, and the outside file gets nothing.
  const std::string taken = ": File exists\n";
  struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"-m", "4755", "big", "victim/f"}},
      {{"-m", "4755", "-o", "nobody", "big", "victim/f"}},
      // The strip program works in a private directory, never on the name.
      {{"-s", "-m", "755", "big", "victim/f"}},
  };
  for (const auto& c : cases) {
    race_scratch s;
    snapshot before = snapshot_of(s.outside_file);
    std::string what = c.args[0] + " " + c.args[1] + " " + c.args[2];
    auto r = s.install(c.args, "linkat:victim/f=&" + s.outside_file + "*1");
    EXPECT_EQ(r.err, "install: cannot create regular file 'victim/f'" + taken) << what;
    EXPECT_EQ(r.status, 1) << what;
    // The link changes the outside file's change time and link count, nothing else.
    snapshot after = snapshot_of(s.outside_file);
    EXPECT_EQ(after.mode, before.mode) << what;
    EXPECT_EQ(after.uid, before.uid) << what;
    EXPECT_EQ(after.bytes, before.bytes) << what;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << what;
    EXPECT_EQ(status_of(s.dir / "victim/f").st_ino, status_of(s.outside_file).st_ino)
        << what << ": the swap took place";
    EXPECT_EQ(names_in(s.dir / "victim"), "f") << what << ": nothing of install's is left";
  }
}

TEST(InstallRace, CompareNeverReadsOrChmodsThroughASwappedName) {
  SKIP_UNLESS_ROOT();
  const std::string loop = ": Too many levels of symbolic links\n";
  struct {
    std::vector<std::string> args;
    mode_t dest_mode;
    std::vector<std::string> calls;  // swapped once before the first of these
    std::string err;
  } cases[] = {
      // The identical check opens the name: a link there is refused (the
      // file it leads to holds the same bytes), so the file is copied again.
      {{"-C", "-m", "644", "src", "victim/f"}, 0644, {"openat"}, ""},
      // The copy is needed for the mode; between owner and mode the name is
      // swapped: the mode goes to the file made.
      {{"-C", "-o", "nobody", "-m", "644", "src", "victim/f"}, 0600, {"fchown", "fchownat"}, ""},
  };
  for (const auto& c : cases) {
    race_scratch s;
    e2e::write_file(s.outside_file, "new program\n", 0600);
    e2e::write_file(s.dir / "victim/f", "new program\n", c.dest_mode);
    snapshot before = snapshot_of(s.outside_file);
    std::string swaps;
    for (const auto& call : c.calls) swaps += call + ":victim/f=" + s.outside_file + "*1;";
    auto r = s.install(c.args, swaps);
    EXPECT_EQ(r.err, c.err) << c.calls[0];
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.calls[0];
    expect_unchanged(before, s.outside_file, c.calls[0]);
  }
}

TEST(InstallRace, TheStripProgramNeverWorksThroughTheName) {
  SKIP_UNLESS_ROOT();
  // Where another user may change names, the strip program works in a
  // private directory on the file's name there: a link planted under the
  // destination's name just before it runs leads it nowhere, and install
  // refuses to name the file through the link afterwards.
  race_scratch s;
  snapshot before = snapshot_of(s.outside_file);
  auto r = s.install({"-s", "-p", "-o", "nobody", "-m", "4755", "src", "victim/f"},
                     "execveat->" + s.dir / "victim/f" + "=" + s.outside_file + "*1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: not writing through symbolic link 'victim/f'\n");
  expect_unchanged(before, s.outside_file, "execveat");
  EXPECT_NE(e2e::read_file(s.dir / "swaps.trace").find("swap:execveat fd="), std::string::npos)
      << "the swap took place";
  EXPECT_EQ(names_in(s.dir / "victim"), "f");
}

TEST(InstallRace, LeadingDirectoriesMadeAreNotResolvedAgain) {
  SKIP_UNLESS_ROOT();
  // Once install has made victim/new, the user renames it away and puts a
  // link to a directory elsewhere in its place; the file is still made in
  // the directory install made, and the file elsewhere is left alone.
  struct {
    std::vector<std::string> args;
    std::string made;  // where the file lands, under the renamed directory
  } cases[] = {
      {{"-D", "-m", "4755", "src", "victim/new/f"}, "victim/new.swapped-away/f"},
      {{"-D", "-m", "4755", "-t", "victim/new", "src"}, "victim/new.swapped-away/src"},
      {{"-D", "-m", "4755", "src", "victim/new/deeper/f"}, "victim/new.swapped-away/deeper/f"},
  };
  for (const auto& c : cases) {
    race_scratch s;
    e2e::write_file(s.outside_dir + "/src", "root's secret\n", 0600);
    snapshot before = snapshot_of(s.outside_dir + "/f");
    snapshot before_src = snapshot_of(s.outside_dir + "/src");
    std::string what = c.args.back();
    auto r = s.install(c.args, "openat+:victim/new/=" + s.outside_dir + "*1");
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    expect_unchanged(before, s.outside_dir + "/f", what);
    expect_unchanged(before_src, s.outside_dir + "/src", what);
    EXPECT_FALSE(exists(s.outside_dir + "/deeper")) << what;
    EXPECT_TRUE(S_ISLNK(status_of(s.dir / "victim/new").st_mode)) << what << ": swapped";
    EXPECT_EQ(e2e::read_file(s.dir / c.made), "new program\n") << what;
    EXPECT_EQ(mode_of(s.dir / c.made), 04755) << what;
  }
}

TEST(InstallRace, ExistingLinkedLeadingDirectoriesAreFollowed) {
  SKIP_UNLESS_ROOT();
  // A link that was there before the run is the caller's choice: -D and -d
  // go through it.
  race_scratch s;
  ASSERT_EQ(symlink("outside/dir", (s.dir / "linked").c_str()), 0);
  auto r = s.install({"-D", "src", "linked/sub/g"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(s.outside_dir + "/sub/g"), "new program\n");
  r = s.install({"-D", "-t", "linked/t", "src"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(s.outside_dir + "/t/src"), "new program\n");
  r = s.install({"-d", "-m", "700", "linked"}, "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(s.outside_dir), 0700);
}

TEST(InstallRace, AtomicTouchesNothingOutsideWhateverIsSwapped) {
  SKIP_UNLESS_ROOT();
  // victim/f is replaced by a link to the outside file just before each
  // call install makes on the way (the strip program's run included): every
  // step goes through descriptors, the private directory or the unnamed
  // file, so the link is at most replaced by the finished file.
  // With an old file to replace, and with a free name (given by a link: a
  // link planted there first is replaced by a rename). Without a strip
  // program or a backup the new file is unnamed until its link (over an old
  // file, to a temporary name, where a planted link costs a new name).
  struct {
    std::string call;
    bool old_file;
    bool unnamed;  // the case is run without the strip program and the backup
  } cases[] = {
      {"fstatat:victim/f", true, false}, {"mkdirat", true, false},
      {"openat", true, false},           {"execveat", true, false},
      {"futimens", true, false},         {"fchown", true, false},
      {"fchmod", true, false},           {"fsync", true, false},
      {"renameat", true, false},         {"linkat", false, false},
      {"execveat", false, false},        {"fsync", false, false},
      {"fstatat:victim/f", true, true},  {"openat", true, true},
      {"fchown", true, true},            {"fchmod", true, true},
      {"fsync", true, true},             {"linkat", true, true},
      {"renameat", true, true},          {"linkat", false, true},
      {"fsync", false, true},            {"linkat:victim/.install-*", true, true},
  };
  for (const auto& [call, old_file, unnamed] : cases) {
    std::string what = call + (unnamed ? " (unnamed)" : "");
    race_scratch s;
    if (old_file) e2e::write_file(s.dir / "victim/f", "old program\n", 0755);
    snapshot before = snapshot_of(s.outside_file);
    std::string rule = call.find(':') == std::string::npos ? call + "->" + s.dir / "victim/f"
                                                            : call;
    std::vector<std::string> args = {"--atomic", "--sync", "-p", "-o", "nobody", "-m", "4755",
                                     "src", "victim/f"};
    if (!unnamed) args.insert(args.begin(), {"-s", "-b"});
    auto r = s.install(args, rule + "=" + s.outside_file + "*1");
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    expect_unchanged(before, s.outside_file, what);
    struct stat now = status_of(s.dir / "victim/f");
    EXPECT_EQ(now.st_mode, S_IFREG | 04755) << what;
    EXPECT_EQ(now.st_uid, static_cast<uid_t>(e2e::nobody_uid())) << what;
    EXPECT_EQ(e2e::read_file(s.dir / "victim/f"), unnamed ? "new program\n" : "stripped\n")
        << what;
    std::string swapped = "swap:" + call.substr(0, call.find(':')) + " fd=";
    EXPECT_NE(e2e::read_file(s.dir / "swaps.trace").find(swapped), std::string::npos)
        << what << ": the swap took place";
  }
}

TEST(InstallRace, AtomicPrivateDirectoryCannotBeRedirected) {
  SKIP_UNLESS_ROOT();
  // The user renames install's private directory (made for the strip
  // program) away and puts a link to a directory elsewhere in its place:
  // when install opens it (refused: install makes another), and when install
  // removes it (the link is not followed, and the run says that the directory
  // it made is left elsewhere).
  struct {
    std::string call;
    bool reported;
  } cases[] = {
      {"openat", false},
      {"unlinkat", true},
  };
  const std::string start = "install: cannot remove 'victim/.install-";
  const std::string end = "': another process moved it away\n";
  for (const auto& c : cases) {
    race_scratch s;
    e2e::write_file(s.dir / "victim/f", "old program\n", 0755);
    snapshot before = snapshot_of(s.outside_dir + "/f");
    auto r = s.install({"--atomic", "-s", "--strip-program=true", "-m", "4755", "src",
                        "victim/f"},
                       c.call + ":victim/.install-*=" + s.outside_dir + "*1");
    if (c.reported) {
      EXPECT_EQ(r.err.size(), start.size() + 6 + end.size()) << r.err;
      EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), end.size())), end);
    } else {
      EXPECT_EQ(r.err, "") << c.call;
    }
    EXPECT_EQ(r.status, c.reported ? 1 : 0) << c.call;
    expect_unchanged(before, s.outside_dir + "/f", c.call);
    EXPECT_EQ(names_in(s.outside_dir), "f") << c.call;
    bool swapped = false;
    if (DIR* d = opendir((s.dir / "victim").c_str())) {
      while (dirent* e = readdir(d))
        if (strncmp(e->d_name, ".install-", 9) == 0 &&
            S_ISLNK(status_of(s.dir / "victim/" + e->d_name).st_mode))
          swapped = true;
      closedir(d);
    }
    EXPECT_TRUE(swapped) << c.call << ": the swap took place";
    // The file was installed through the directory's descriptor either way.
    EXPECT_EQ(e2e::read_file(s.dir / "victim/f"), "new program\n") << c.call;
    struct stat outside = status_of(s.outside_dir);
    EXPECT_EQ(outside.st_mode, S_IFDIR | 0755) << c.call;
  }
}

// The lines of the file at path.
std::vector<std::string> lines_in(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(e2e::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The swaps of one matrix row's run: whether a swap was made, whether it
// changed anything outside the destination directory.
struct sweep_counts {
  int moments = 0;          // runs in which the swap was made
  int outside_changes = 0;  // of them, runs after which something outside changed
};

// The state of everything outside victim/ that a swap's link can lead to.
struct outside_state {
  snapshot secret, dir_file;
  std::string names, dir_names;
};

outside_state outside_of(const race_scratch& s) {
  return {snapshot_of(s.outside_file), snapshot_of(s.outside_dir + "/f"),
          names_in(s.dir / "outside"), names_in(s.outside_dir)};
}

bool same_outside(const outside_state& a, const outside_state& b) {
  auto same = [](const snapshot& x, const snapshot& y) {
    return x.mode == y.mode && x.uid == y.uid && x.gid == y.gid &&
           x.mtime.tv_sec == y.mtime.tv_sec && x.mtime.tv_nsec == y.mtime.tv_nsec &&
           x.ctime.tv_sec == y.ctime.tv_sec && x.ctime.tv_nsec == y.ctime.tv_nsec &&
           x.bytes == y.bytes;
  };
  return same(a.secret, b.secret) && same(a.dir_file, b.dir_file) && a.names == b.names &&
         a.dir_names == b.dir_names;
}

// Plants, before the k-th call on a name (k = 0, 1, ... until no call is
// left to swap before), nobody's link as rule(k) says, for install args
// into victim/f over an old file; counts the moments and what changed
// outside.
template <typename rule_of>
sweep_counts swap_sweep(const std::vector<std::string>& args, rule_of rule) {
  sweep_counts counts;
  for (int k = 0;; ++k) {
    race_scratch s;
    e2e::write_file(s.dir / "victim/f", "old program\n", 0644);
    outside_state before = outside_of(s);
    std::string owner = std::to_string(e2e::nobody_uid()) + ":" + std::to_string(e2e::nobody_gid());
    e2e::run_options o;
    o.preload = e2e::fake("fault_shim");
    o.env = {"MARL_SWAPS=" + rule(s, k), "MARL_SWAPS_OWNER=" + owner,
             "PATH=" + s.dir / "bin" + ":/usr/bin:/bin", "MARL_SWAPS_TRACE=" + s.dir / "swaps"};
    auto r = s.dir.install(args, o);
    std::string what = args[0] + " ... @" + std::to_string(k);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": " << r.status << " " << r.err;
    bool swapped = false;
    for (const std::string& line : lines_in(s.dir / "swaps"))
      swapped = swapped || (line.rfind("swap:", 0) == 0 && line.substr(line.size() - 2) == " 0");
    if (!swapped) break;
    ++counts.moments;
    if (!same_outside(before, outside_of(s))) {
      ++counts.outside_changes;
      ADD_FAILURE() << what << ": something outside changed";
    }
    EXPECT_LT(k, 400) << "the sweep must end";
    if (k >= 400) break;
  }
  return counts;
}

TEST(InstallRace, SwapMatrixOfTheFileCases) {
  SKIP_UNLESS_ROOT();
  // Root installs victim/f (over an old file) into nobody's directory; just
  // before each call on a name, in turn (the strip program's own calls
  // included), nobody puts a link to root's file outside under victim/f,
  // or renames install's private directory away for a link to root's
  // directory outside. Nothing outside changes, whatever the outcome.
  const std::vector<std::vector<std::string>> rows = {
      {"src"}, {"-m", "4755", "src"}, {"-o", "nobody", "-m", "4755", "src"},
      {"-p", "src"}, {"-s", "src"}, {"-b", "src"}, {"-C", "src"},
  };
  // A small source (made under its name) and one larger than a transfer
  // block (made unnamed).
  for (bool atomic : {false, true}) {
    for (const auto& row : rows) for (const char* source : {"src", "big"}) {
      std::vector<std::string> args = row;
      args.back() = source;
      if (atomic) args.insert(args.begin(), "--atomic");
      args.push_back("victim/f");
      std::string label;
      for (const std::string& a : args) label += (label.empty() ? "" : " ") + a;
      sweep_counts name = swap_sweep(args, [](const race_scratch& s, int k) {
        return "*->" + s.dir / "victim/f" + "=" + s.outside_file + "@" + std::to_string(k) +
               "*1";
      });
      // Before a call on the private directory (or a temporary name), and
      // before one on a name inside it.
      sweep_counts dir = swap_sweep(args, [](const race_scratch& s, int k) {
        return "*:victim/.install-*=" + s.outside_dir + "@" + std::to_string(k) + "*1";
      });
      sweep_counts inside = swap_sweep(args, [](const race_scratch& s, int k) {
        return "*:victim/.install-*/=" + s.outside_dir + "@" + std::to_string(k) + "*1";
      });
      printf("swap matrix: %-40s link at the name: %3d moments, %d outside changes; "
             "private directory: %3d + %3d moments, %d outside changes\n",
             label.c_str(), name.moments, name.outside_changes, dir.moments, inside.moments,
             dir.outside_changes + inside.outside_changes);
      EXPECT_GT(name.moments, 0) << label;
      EXPECT_EQ(name.outside_changes, 0) << label;
      EXPECT_EQ(dir.outside_changes, 0) << label;
      EXPECT_EQ(inside.outside_changes, 0) << label;
    }
  }
}

}  // namespace
