// SPDX-License-Identifier: MIT
// End-to-end: what a kill leaves. A large install is killed (the fault
// shim's SIGKILL action) at a hundred of the calls it makes, in turn. With
// --atomic and without a strip program nothing is left but the old file or
// the finished new one, and whatever is left is gone after the next
// --atomic run into the directory. That run removes a killed run's private
// directory and never a live one's. The plain way (with -b, in the worker
// pool, and in the pool for a list across directories, one of which -D
// makes) leaves the old file, its backup or nothing under a name,
// never a partial file, and the next run puts the whole file there without
// backing a partial one up.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::scratch;
using install_e2e::exists;
using install_e2e::status_of;
using strings = std::vector<std::string>;

// Data moves through read() and write() in chunks of 128 KiB, so that the
// kills land all along the copy.
const std::string no_kernel_copy = "ioctl:FICLONE=EOPNOTSUPP;copy_file_range=EXDEV";
// The kills of each sweep.
constexpr size_t kills = 100;

// A kill point: the rule name that counts the call (as the traces show it,
// "write" or "lseek:SEEK_DATA") and how many such calls pass before it.
using point = std::pair<std::string, int>;

// The calls one run makes, in the order of the fault trace, then the calls
// on names only the swap trace shows; each call once.
std::vector<point> calls_of(const std::string& fault_trace, const std::string& swap_trace) {
  std::vector<point> points;
  std::set<point> known;
  for (const std::string& trace : {fault_trace, swap_trace}) {
    std::map<std::string, int> seen;
    std::istringstream in(e2e::read_file(trace));
    for (std::string line; std::getline(in, line);) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("swap:", 0) == 0) continue;
      point p{name, seen[name]++};
      if (known.insert(p).second) points.push_back(p);
    }
  }
  return points;
}

// kills points of all: every call but the copy's reads and writes, the rest
// spread evenly over those.
std::vector<point> kill_points(const std::vector<point>& all) {
  std::vector<point> chosen, bulk;
  for (const point& p : all)
    (p.first == "read" || p.first == "write" ? bulk : chosen).push_back(p);
  size_t wanted = kills > chosen.size() ? kills - chosen.size() : 0;
  for (size_t i = 0; i < wanted && i < bulk.size(); ++i)
    chosen.push_back(bulk[i * bulk.size() / wanted]);
  if (chosen.size() > kills) chosen.resize(kills);
  return chosen;
}

// The kill points of args: one run traced in a directory fresh prepares.
template <typename Prepare>
std::vector<point> traced_kill_points(const Prepare& fresh, const strings& args) {
  scratch dir;
  fresh(dir);
  e2e::run_options o;
  o.preload = e2e::fake("fault_shim");
  o.env = {"MARL_FAULTS=" + no_kernel_copy, "MARL_FAULTS_TRACE=" + dir / "faults",
           "MARL_SWAPS_TRACE=" + dir / "swaps"};
  auto r = dir.install(args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  return kill_points(calls_of(dir / "faults", dir / "swaps"));
}

// Runs args in dir, prepared by fresh, killed at the call p names.
template <typename Prepare>
e2e::run_result run_killed_at(scratch& dir, const Prepare& fresh, const point& p,
                              const strings& args) {
  fresh(dir);
  e2e::run_options o;
  o.preload = e2e::fake("fault_shim");
  o.env = {"MARL_FAULTS=" + p.first + "=SIGKILL@" + std::to_string(p.second) + "*1;" +
           no_kernel_copy};
  return dir.install(args, o);
}

// Whether name is one of install's private directories or temporary names.
bool private_name(const std::string& name) {
  return name.size() == 15 && name.rfind(".install-", 0) == 0;
}

struct sweep_figures {
  size_t killed = 0;              // runs that ended by the kill
  size_t left_after_kill = 0;     // of them, runs that left a private entry
  size_t left_after_next = 0;     // runs whose leftovers the next run did not remove
  size_t unmarked_left = 0;       // runs killed before a private directory got its mark
};

// Kills install --atomic [options] big d/f (with d/f old, or free) at each
// kill point of its trace; checks that d/f holds the old or the finished new
// file and nothing else but install's own entries is there, and that the
// next --atomic run into d leaves none.
sweep_figures kill_sweep(const strings& options, bool old_file) {
  sweep_figures figures;
  const std::string big(8 << 20, 'b');
  auto fresh = [&](const scratch& dir) {
    e2e::write_file(dir / "big", big);
    e2e::write_file(dir / "small", "next\n");
    mkdir((dir / "d").c_str(), 0755);
    if (old_file) e2e::write_file(dir / "d/f", "old\n", 0644);
  };
  strings args = {"--atomic", "-m", "751"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"big", "d/f"});

  std::vector<point> points = traced_kill_points(fresh, args);
  EXPECT_EQ(points.size(), kills);

  for (const point& p : points) {
    std::string what = p.first + "@" + std::to_string(p.second);
    scratch dir;
    auto r = run_killed_at(dir, fresh, p, args);
    // With a strip program the kill may land in its process instead: the
    // run then fails as with any strip program that dies.
    if (r.status != 128 + SIGKILL) {
      EXPECT_NE(r.status, 0) << what << ": the kill came";
      continue;
    }
    ++figures.killed;
    struct stat st = status_of(dir / "d/f");
    if (old_file || st.st_mode != 0) {
      std::string held = e2e::read_file(dir / "d/f");
      bool finished = st.st_mode == (S_IFREG | 0751) && held == big;
      EXPECT_TRUE(finished || held == "old\n") << what << ": " << held.size() << " bytes";
    }
    bool left = false;
    for (const std::string& name : e2e::sorted_entries(dir / "d")) {
      if (name == "f") continue;
      EXPECT_TRUE(private_name(name)) << what << ": " << name;
      left = true;
    }
    if (left) ++figures.left_after_kill;
    auto next = dir.install({"--atomic", "small", "d/next"});
    EXPECT_EQ(next.status, 0) << what << ": " << next.err;
    strings after = e2e::sorted_entries(dir / "d");
    after.erase(std::remove(after.begin(), after.end(), "f"), after.end());
    after.erase(std::remove(after.begin(), after.end(), "next"), after.end());
    // A kill between the private directory's creation and its mark leaves
    // one that no later run can tell from another's: it stays.
    bool unmarked = !after.empty();
    for (const std::string& name : after)
      unmarked = unmarked && private_name(name) &&
                 getxattr((dir / ("d/" + name)).c_str(), "user.marlstone.install", nullptr, 0) < 0;
    if (unmarked) ++figures.unmarked_left;
    else if (!after.empty()) ++figures.left_after_next;
  }
  return figures;
}

void report(const char* what, const sweep_figures& f) {
  printf("%s: %zu of %zu runs killed, %zu left a private entry, %zu after the next run "
         "(%zu unmarked)\n", what, f.killed, kills, f.left_after_kill,
         f.left_after_next + f.unmarked_left, f.unmarked_left);
}

TEST(InstallAtomicKill, NothingIsLeftWithoutAStripProgram) {
  sweep_figures f = kill_sweep({}, false);
  report("free name", f);
  EXPECT_EQ(f.killed, kills);
  EXPECT_EQ(f.left_after_kill, 0u);
  EXPECT_EQ(f.left_after_next, 0u);
}

TEST(InstallAtomicKill, OverAnOldFileOnlyTheTemporaryNameBeforeTheRename) {
  // The kill just before the rename leaves the finished file under its
  // temporary name, locked by nobody: the next run removes it.
  sweep_figures f = kill_sweep({}, true);
  report("old file", f);
  EXPECT_EQ(f.killed, kills);
  EXPECT_LE(f.left_after_kill, 1u);
  EXPECT_EQ(f.left_after_next, 0u);
}

TEST(InstallAtomicKill, WithAStripProgramNoneAfterTheNextRun) {
  sweep_figures f = kill_sweep({"-s", "--strip-program=true"}, true);
  report("strip program", f);
  EXPECT_GE(f.killed, kills / 2);
  EXPECT_GE(f.left_after_kill, 1u);
  EXPECT_EQ(f.left_after_next, 0u);
  // Only a kill at the open between the private directory's creation and
  // its mark.
  EXPECT_LE(f.unmarked_left, 1u);
}

// A strip program that says on dir/started that it runs, then waits until
// dir/go is written.
void add_waiting_strip(const std::string& dir) {
  EXPECT_EQ(mkfifo((dir + "/started").c_str(), 0600), 0);
  EXPECT_EQ(mkfifo((dir + "/go").c_str(), 0600), 0);
  e2e::write_file(dir + "/strip",
                  "#!/bin/sh\n"
                  "echo started > \"" + dir + "/started\"\n"
                  "read line < \"" + dir + "/go\"\n",
                  0755);
}

// The first line written to the FIFO path.
std::string line_from(const std::string& path) {
  FILE* in = fopen(path.c_str(), "r");
  if (!in) return "";
  char line[64] = {};
  if (!fgets(line, sizeof line, in)) line[0] = '\0';
  fclose(in);
  return line;
}

TEST(InstallAtomicKill, TheNextRunRemovesAKilledRunsPrivateDirectoryNotALiveOne) {
  scratch dir;
  scratch control;
  add_waiting_strip(control.path);
  mkdir((dir / "d").c_str(), 0755);
  e2e::write_file(dir / "src", "new\n");

  // A run killed while it waits for the strip program leaves its private
  // directory, holding the new file.
  e2e::run_options killed;
  killed.preload = e2e::fake("fault_shim");
  killed.env = {"MARL_FAULTS=waitpid=SIGKILL"};
  auto r = dir.install({"--atomic", "-s", "--strip-program=true", "src", "d/dead"}, killed);
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  strings left = e2e::sorted_entries(dir / "d");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(private_name(left[0])) << left[0];
  const std::string dead = left[0];

  // A live run, held in its strip program.
  pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    auto held = dir.install({"--atomic", "-s", "--strip-program=" + control / "strip", "src",
                             "d/live"});
    // Says so should the strip program never have run (the test still
    // waiting to read; otherwise nobody reads and nothing is written).
    int out = open((control / "started").c_str(), O_WRONLY | O_NONBLOCK);
    if (out >= 0) {
      (void)!write(out, "ended\n", 6);
      close(out);
    }
    _exit(held.status);
  }
  ASSERT_EQ(line_from(control / "started"), "started\n");
  strings during = e2e::sorted_entries(dir / "d");
  during.erase(std::remove(during.begin(), during.end(), dead), during.end());
  ASSERT_EQ(during.size(), 1u);
  const std::string alive = during[0];
  ASSERT_TRUE(private_name(alive)) << alive;

  // The next run: the killed run's directory goes, the live one's stays with
  // the file in it.
  r = dir.install({"--atomic", "src", "d/next"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::sorted_entries(dir / "d"), (strings{alive, "next"}));
  EXPECT_EQ(e2e::sorted_entries(dir / "d/" + alive), strings{"live"});

  FILE* go = fopen((control / "go").c_str(), "w");
  ASSERT_TRUE(go);
  fputs("go\n", go);
  fclose(go);
  int status = 0;
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(e2e::sorted_entries(dir / "d"), (strings{"live", "next"}));
  EXPECT_EQ(e2e::read_file(dir / "d/live"), "new\n");
}

TEST(InstallAtomicKill, ADirectoryRenamedToALeftoversNameIsLeftAlone) {
  // Another user who owns the destination's directory renames a directory
  // of install's user that sits there (mode 0700, unlocked) to a name like a
  // private directory's: install never made it, so the next --atomic run
  // there leaves it and what it holds. A killed run's private directory,
  // beside it, still goes.
  scratch dir;
  mkdir((dir / "v").c_str(), 0755);
  mkdir((dir / "v/secret").c_str(), 0700);
  e2e::write_file(dir / "v/secret/important", "keep\n", 0600);
  e2e::write_file(dir / "src", "new\n");
  if (e2e::is_root()) {
    ASSERT_EQ(chown((dir / "v").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  }
  ASSERT_EQ(rename((dir / "v/secret").c_str(), (dir / "v/.install-Secret").c_str()), 0);
  e2e::run_options killed;
  killed.preload = e2e::fake("fault_shim");
  killed.env = {"MARL_FAULTS=waitpid=SIGKILL"};
  auto r = dir.install({"--atomic", "-s", "--strip-program=true", "src", "v/dead"}, killed);
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  ASSERT_EQ(e2e::sorted_entries(dir / "v").size(), 2u);

  r = dir.install({"--atomic", "src", "v/next"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::sorted_entries(dir / "v"), (strings{".install-Secret", "next"}));
  EXPECT_EQ(e2e::read_file(dir / "v/.install-Secret/important"), "keep\n");
}

// The name of source i ("s0", "s1", ...), which is also its name in d.
std::string source_name(size_t i) {
  char name[24];
  snprintf(name, sizeof name, "s%zu", i);
  return name;
}

// What one kill sweep of the plain way saw.
struct plain_figures {
  size_t killed = 0;          // runs that ended by the kill
  size_t partial = 0;         // of them, runs that left a partial file under a name
  size_t partial_backup = 0;  // runs whose next run left a partial file as the backup
};

// Where source i goes in d: its own name, or with across, below one of
// three directories, three files at a time (a and b there before the run,
// c made by -D).
std::string place_of(size_t i, bool across) {
  return across ? std::string(1, static_cast<char>('a' + i / 3 % 3)) + "/" + source_name(i)
                : source_name(i);
}

// The files below dir (not the directories), as paths relative to it.
strings files_below(const std::string& dir, const std::string& prefix = "") {
  strings found;
  for (const std::string& name : e2e::sorted_entries(dir + "/" + prefix)) {
    if (S_ISDIR(status_of(dir + "/" + prefix + name).st_mode)) {
      strings inner = files_below(dir, prefix + name + "/");
      found.insert(found.end(), inner.begin(), inner.end());
    } else {
      found.push_back(prefix + name);
    }
  }
  return found;
}

// Kills install -m 751 [options] SOURCES... at each kill point of its
// trace (with across, the sources and their places as a list, with -D, so
// that one run goes to three directories and makes one). Every name in d
// afterwards must hold nothing but an old file ("old\n"), its backup or a
// finished new file; then the same run, not killed, must put every
// finished file in place, and a backup made then must hold an old file or
// a finished one.
plain_figures plain_kill_sweep(const strings& options, size_t files, size_t file_size,
                               bool across) {
  plain_figures figures;
  auto content = [&](size_t i) { return std::string(file_size, static_cast<char>('a' + i)); };
  std::string list;
  for (size_t i = 0; i < files; ++i) list += source_name(i) + "\nd/" + place_of(i, across) + "\n";
  auto fresh = [&](const scratch& dir) {
    mkdir((dir / "d").c_str(), 0755);
    if (across) {
      mkdir((dir / "d/a").c_str(), 0755);
      mkdir((dir / "d/b").c_str(), 0755);
      e2e::write_file(dir / "list", list);
    }
    for (size_t i = 0; i < files; ++i) {
      e2e::write_file(dir / source_name(i), content(i));
      // (d/c is not there yet.)
      if (!across || i / 3 % 3 != 2)
        e2e::write_file(dir / ("d/" + place_of(i, across)), "old\n", 0644);
    }
  };
  strings args = {"-m", "751"};
  args.insert(args.end(), options.begin(), options.end());
  if (across) {
    args.insert(args.end(), {"-D", "--files-from=list"});
  } else {
    for (size_t i = 0; i < files; ++i) args.push_back(source_name(i));
    if (files == 1) args.push_back("d/s0");
    else args.insert(args.end(), {"-t", "d"});
  }

  // The name holds an old file, or a finished new one (or, backup, an old
  // file or a finished one of an earlier run).
  auto whole = [&](const std::string& path, size_t i, bool backup) {
    struct stat st = status_of(path);
    std::string held = e2e::read_file(path);
    if (held == "old\n") return true;
    return held == content(i) && (backup || st.st_mode == (S_IFREG | 0751));
  };

  std::vector<point> points = traced_kill_points(fresh, args);
  for (const point& p : points) {
    std::string what = p.first + "@" + std::to_string(p.second);
    scratch dir;
    auto r = run_killed_at(dir, fresh, p, args);
    // The workers share the counts: a call the traced run made may not come
    // as often in another.
    if (r.status != 128 + SIGKILL) {
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      continue;
    }
    ++figures.killed;
    bool partial = false;
    for (const std::string& path : files_below(dir / "d")) {
      std::string name = path.substr(path.rfind('/') + 1);
      bool backup = name.back() == '~';
      std::string base = backup ? name.substr(0, name.size() - 1) : name;
      size_t i = base.size() > 1 && base[0] == 's' ? std::stoul(base.substr(1)) : files;
      EXPECT_LT(i, files) << what << ": " << path;
      if (i >= files) continue;
      EXPECT_EQ(path, place_of(i, across) + (backup ? "~" : "")) << what;
      if (!whole(dir / ("d/" + path), i, backup)) {
        partial = true;
        ADD_FAILURE() << what << ": " << path << " holds "
                      << e2e::read_file(dir / ("d/" + path)).size() << " bytes";
      }
    }
    if (partial) ++figures.partial;
    auto next = dir.install(args);
    EXPECT_EQ(next.status, 0) << what << ": " << next.err;
    for (size_t i = 0; i < files; ++i) {
      std::string name = dir / ("d/" + place_of(i, across));
      EXPECT_EQ(e2e::read_file(name), content(i)) << what << ": the next run";
      if (exists(name + "~") && !whole(name + "~", i, true)) {
        ++figures.partial_backup;
        ADD_FAILURE() << what << ": the next run backed a partial file up";
      }
    }
  }
  return figures;
}

TEST(InstallPlainKill, NoPartialFileUnderANameAndTheNextRunPutsItRight) {
  struct {
    const char* what;
    strings options;
    size_t files;
    size_t size;
    size_t killed;  // at least this many runs killed (a small file's run makes fewer calls)
    bool across = false;  // a list into several directories
  } cases[] = {
      {"plain", {}, 1, 8 << 20, kills / 2},
      {"-b", {"-b"}, 1, 8 << 20, kills / 2},
      {"the pool", {"--jobs=3"}, 6, 1 << 20, kills / 2},
      // Made unnamed whatever its size when a backup is made.
      {"-b, a small file", {"-b"}, 1, 4096, 15},
      {"the pool, a list across directories", {"--jobs=3"}, 9, 512 << 10, kills / 2, true},
      {"the pool, a list across directories, -b", {"--jobs=3", "-b"}, 9, 512 << 10, kills / 2,
       true},
  };
  for (const auto& c : cases) {
    plain_figures f = plain_kill_sweep(c.options, c.files, c.size, c.across);
    printf("%s: %zu runs killed, %zu left a partial file under a name, %zu partial backups "
           "after the next run\n", c.what, f.killed, f.partial, f.partial_backup);
    EXPECT_GE(f.killed, c.killed) << c.what;
    EXPECT_EQ(f.partial, 0u) << c.what;
    EXPECT_EQ(f.partial_backup, 0u) << c.what;
  }
}

}  // namespace
