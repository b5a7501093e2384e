// SPDX-License-Identifier: MIT
// End-to-end: the walks of install to a destination (the leading directories
// of -D, the target directory, the destination's own directory and the -d
// operands) follow a symbolic link only as the link rules allow. As root into
// a directory that nobody owns, a link of nobody's put in place of each
// leading component at every moment of the run (the fault shim's MARL_SWAPS
// with a rule for any call, swept over the calls) changes nothing outside;
// links of root or of the same owner are still followed; a refused link fails
// its operand with a message naming it, and later operands go on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::is_dir;
using install_e2e::scratch;
using install_e2e::status_of;
using strings = std::vector<std::string>;

#define SKIP_UNLESS_ROOT() \
  if (!e2e::is_root()) GTEST_SKIP() << "needs root: the links are another user's"

const std::string foreign_link =
    ": it belongs to another user and leads to a directory that user does not own\n";
const std::string shared_link =
    ": it is in a directory that others can write and belongs neither to you nor to the "
    "directory's owner\n";

// Every entry under dir, one line each: its name, type and mode, owner,
// size, modification and change times, and its bytes or link text.
std::string tree_of(const std::string& dir, const std::string& name = "") {
  std::string path = name.empty() ? dir : dir + "/" + name;
  struct stat st = status_of(path);
  char fields[160];
  snprintf(fields, sizeof fields, " %o %u:%u %lld %lld.%09ld %lld.%09ld", st.st_mode, st.st_uid,
           st.st_gid, static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  std::string line = name;
  line += fields;
  if (S_ISREG(st.st_mode)) {
    line += ' ';
    line += e2e::read_file(path);
  }
  if (S_ISLNK(st.st_mode)) {
    char text[4096];
    ssize_t length = readlink(path.c_str(), text, sizeof text);
    line += " -> ";
    line.append(text, length > 0 ? static_cast<size_t>(length) : 0);
  }
  line += "\n";
  if (!S_ISDIR(st.st_mode)) return line;
  strings names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) line += tree_of(dir, name.empty() ? n : name + "/" + n);
  return line;
}

// Gives path (not what it leads to) to nobody.
void give_to_nobody(const std::string& path) {
  EXPECT_EQ(lchown(path.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0) << path;
}

// The owner of the links a swap makes: nobody, as MARL_SWAPS_OWNER wants it.
std::string nobody_ids() {
  return std::to_string(e2e::nobody_uid()) + ":" + std::to_string(e2e::nobody_gid());
}

// A scratch directory (root's) holding: victim/, nobody's, with root's
// directories victim/a and victim/a/b when asked; outside/, root's, with
// outside/secret and outside/dir/f (root's 0600 files with old times) and
// outside/theirs, nobody's; src.
struct walk_scratch {
  scratch dir;
  explicit walk_scratch(bool leading_made) {
    EXPECT_EQ(mkdir((dir / "victim").c_str(), 0755), 0);
    give_to_nobody(dir / "victim");
    if (leading_made) {
      EXPECT_EQ(mkdir((dir / "victim/a").c_str(), 0755), 0);
      EXPECT_EQ(mkdir((dir / "victim/a/b").c_str(), 0755), 0);
    }
    EXPECT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((dir / "outside/dir").c_str(), 0755), 0);
    for (const std::string& f : {dir / "outside/secret", dir / "outside/dir/f"}) {
      e2e::write_file(f, "root's secret\n", 0600);
      timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
      EXPECT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    }
    EXPECT_EQ(mkdir((dir / "outside/theirs").c_str(), 0755), 0);
    give_to_nobody(dir / "outside/theirs");
    e2e::write_file(dir / "src", "new program\n", 0644);
  }
};

// The tree of root's part of outside/: what lies in nobody's outside/theirs
// is nobody's to change (a link of nobody's into it is followed), so it and
// everything below it are left out.
std::string roots_part(const std::string& outside) {
  std::string all = tree_of(outside);
  std::string kept = all.substr(0, all.find('\n') + 1);  // outside itself
  strings names;
  if (DIR* d = opendir(outside.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
          strcmp(e->d_name, "theirs") != 0)
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) kept += tree_of(outside, n);
  return kept;
}

TEST(InstallSafeWalk, NobodysLinkInPlaceOfAnyLeadingComponentChangesNothingOutside) {
  SKIP_UNLESS_ROOT();
  struct walk_case {
    const char* what;
    strings args;
    bool leading_made;  // victim/a and victim/a/b exist before the run
    strings entries;    // each one swapped in its own sweep
    std::string target = "outside/dir";  // where the planted link leads
  };
  const strings three = {"victim/a", "victim/a/b", "victim/a/b/c"};
  const strings two = {"victim/a", "victim/a/b"};
  const walk_case cases[] = {
      {"-D", {"-D", "-m", "4755", "src", "victim/a/b/c/f"}, false, three},
      {"-D -t", {"-D", "-m", "4755", "-t", "victim/a/b/c", "src"}, false, three},
      {"-d", {"-d", "-o", "nobody", "-m", "4755", "victim/a/b/c"}, false, three},
      // A trailing slash must not make the last step follow a link.
      {"-d, trailing slash", {"-d", "-o", "nobody", "-m", "4755", "victim/a/b/c/"}, false, three},
      {"-t", {"-m", "4755", "-t", "victim/a/b", "src"}, true, two},
      {"target operand", {"-m", "4755", "src", "victim/a/b"}, true, two},
      {"plain", {"-m", "4755", "src", "victim/a/b/f"}, true, two},
      {"--atomic", {"--atomic", "-m", "4755", "src", "victim/a/b/f"}, true, two},
      // The metalog's open: its directory's walk and the file itself (a link
      // to root's file planted there).
      {"-M", {"-M", "victim/meta", "-m", "4755", "src", "victim/a/b/f"}, true, two},
      {"-M, the metalog", {"-M", "victim/meta", "src", "victim/a/b/f"}, true, {"victim/meta"},
       "outside/secret"},
      {"-U -M, the metalog", {"-U", "-M", "victim/meta", "src", "victim/a/b/f"}, true,
       {"victim/meta"}, "outside/secret"},
      {"-M, the metalog, a hard link", {"-M", "victim/meta", "src", "victim/a/b/f"}, true,
       {"victim/meta"}, "&outside/secret"},
      {"-U -M --destdir", {"-U", "-M", "victim/meta", "--destdir=victim", "-m", "4755", "src",
                           "victim/a/b/f"}, true, two},
      // A ".." after the planted link (which leads to nobody's own directory
      // in root's outside/) does not climb out of where it led.
      {"..: -D", {"-D", "-m", "4755", "src", "victim/a/b/../c/f"}, false, {"victim/a/b"},
       "outside/theirs"},
      {"..: -d", {"-d", "-o", "nobody", "-m", "4755", "victim/a/b/../c"}, false, {"victim/a/b"},
       "outside/theirs"},
      {"..: plain", {"-m", "4755", "src", "victim/a/b/../f"}, true, {"victim/a/b"},
       "outside/theirs"},
      {"..: -t", {"-m", "4755", "-t", "victim/a/b/..", "src"}, true, {"victim/a/b"},
       "outside/theirs"},
      {"..: --atomic", {"--atomic", "-m", "4755", "src", "victim/a/b/../f"}, true, {"victim/a/b"},
       "outside/theirs"},
  };
  for (const walk_case& c : cases) {
    for (const std::string& entry : c.entries) {
      const std::string what = std::string(c.what) + ", " + entry;
      int moments = 0, changed = 0, met = 0;
      // Before the first intercepted call, before the second, ... until the
      // run ends before the swap's turn.
      for (;; ++moments) {
        walk_scratch s(c.leading_made);
        // A hard link planted changes its file's link count and change time
        // itself: there only the contents and modification time count.
        auto seen = [&] {
          if (c.target[0] != '&') return roots_part(s.dir / "outside");
          const std::string file = s.dir / c.target.substr(1);
          return e2e::read_file(file) + std::to_string(status_of(file).st_mtim.tv_nsec);
        };
        const std::string before = seen();
        e2e::run_options o;
        o.preload = e2e::fake("fault_shim");
        // (A target "&NAME": a hard link to NAME.)
        const bool hard = c.target[0] == '&';
        std::string target = s.dir / c.target.substr(hard ? 1 : 0);
        if (hard) target.insert(target.begin(), '&');
        o.env = {"MARL_SWAPS=*->" + s.dir / entry + "=" + target + "@" +
                     std::to_string(moments) + "*1",
                 "MARL_SWAPS_OWNER=" + nobody_ids(), "MARL_SWAPS_TRACE=" + s.dir / "trace"};
        e2e::run_result r = s.dir.install(c.args, o);
        if (e2e::read_file(s.dir / "trace").find("swap:") == std::string::npos) break;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << " @" << moments << ": " << r.err;
        if (seen() != before) {
          ++changed;
          ADD_FAILURE() << what << " @" << moments << ": " << r.err;
        }
        // Refused by the link rules, or (below a directory made by the run)
        // by no link at all, or as the metalog.
        if (r.err.find("install: not following symbolic link") != std::string::npos ||
            r.err.find("Too many levels of symbolic links") != std::string::npos ||
            r.err.find("install: cannot open metalog") != std::string::npos)
          ++met;
        ASSERT_LT(moments, 1000) << what;
      }
      printf("swap matrix: %s: %d moments, outside changed after %d, link refused %d\n",
             what.c_str(), moments, changed, met);
      EXPECT_EQ(changed, 0) << what << " (of " << moments << " moments)";
      EXPECT_GT(met, 0) << what << ": the link was met at least once";
    }
  }
}

TEST(InstallSafeWalk, LinksOfRootOrOfTheSameOwnerAreFollowed) {
  SKIP_UNLESS_ROOT();
  struct follow_case {
    const char* what;
    bool as_nobody;
    strings args;
    std::string made;  // what the run makes, through the link
  };
  const follow_case cases[] = {
      // A merged /usr: root's lib -> usr/lib, as root and as the owner of the tree.
      {"merged, -D", false, {"-D", "src", "sys/lib/x/f"}, "sys/usr/lib/x/f"},
      {"merged, -t", false, {"-t", "sys/lib", "src"}, "sys/usr/lib/src"},
      {"merged, -d", false, {"-d", "sys/lib/y"}, "sys/usr/lib/y"},
      {"merged, plain", false, {"src", "sys/lib/g"}, "sys/usr/lib/g"},
      {"merged, --atomic, as nobody", true, {"--atomic", "src", "sys/lib/g"}, "sys/usr/lib/g"},
      {"merged, -D, as nobody", true, {"-D", "src", "sys/lib/x/f"}, "sys/usr/lib/x/f"},
      // sudo install -t ~/bin: nobody's home/bin -> tree/bin, into nobody's own tree.
      {"own link, -t, as root", false, {"-t", "home/bin", "src"}, "home/tree/bin/src"},
      {"own link, -D, as root", false, {"-D", "src", "home/bin/sub/f"}, "home/tree/bin/sub/f"},
      {"own link, -t, as nobody", true, {"-t", "home/bin", "src"}, "home/tree/bin/src"},
  };
  for (const follow_case& c : cases) {
    scratch dir(true);
    e2e::write_file(dir / "src", "program\n", 0644);
    for (const char* d : {"sys", "sys/usr", "sys/usr/lib", "home", "home/tree", "home/tree/bin"}) {
      ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
      // The merged tree is nobody's for the runs as nobody, the home always.
      if (c.as_nobody || std::string(d).starts_with("home")) give_to_nobody(dir / d);
    }
    ASSERT_EQ(symlink("usr/lib", (dir / "sys/lib").c_str()), 0);
    ASSERT_EQ(symlink("tree/bin", (dir / "home/bin").c_str()), 0);
    give_to_nobody(dir / "home/bin");
    e2e::run_result r = dir.install(c.args, c.as_nobody ? install_e2e::as_nobody() : e2e::run_options{});
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_TRUE(exists(dir / c.made)) << c.what;
  }
}

TEST(InstallSafeWalk, RefusedLinkFailsItsOperandAndNamesTheLink) {
  SKIP_UNLESS_ROOT();
  struct refuse_case {
    strings args;
    int status;
    std::string err;
    strings made;  // what exists afterwards (inside the scratch directory)
  };
  const std::string l = "install: not following symbolic link 'victim/l'";
  const std::string p = "install: not following symbolic link 'victim/p'";
  const refuse_case cases[] = {
      // Later operands go on.
      {{"-d", "victim/l/x", "victim/ok"}, 1, l + foreign_link, {"victim/ok"}},
      {{"-d", "-m", "700", "victim/l"}, 1, l + foreign_link, {}},
      {{"-D", "src", "victim/l/x/f"}, 1, l + foreign_link, {}},
      {{"-D", "-t", "victim/l/x", "src"}, 1, l + foreign_link, {}},
      {{"src", "victim/l/f"}, 1, l + foreign_link, {}},
      {{"--atomic", "src", "victim/l/f"}, 1, l + foreign_link, {}},
      // The metalog's directory is walked as a destination's: nothing is installed.
      {{"-M", "victim/l/meta", "src", "victim/f"}, 1, l + foreign_link, {}},
      {{"-t", "victim/l", "src"}, 1, l + foreign_link, {}},
      {{"src", "victim/l"}, 1, l + foreign_link, {}},
      // With a staging root, whose check looks ahead on the same way: named
      // once, by the run's own walk (also when the link is the root's).
      {{"-M", "meta", "--destdir=victim", "src", "victim/l/f"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim", "-T", "src", "victim/l/f"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim", "-D", "src", "victim/l/x/f"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim", "-D", "-T", "src", "victim/l/x/f"}, 1, l + foreign_link,
       {}},
      {{"-M", "meta", "--destdir=victim", "-t", "victim/l", "src"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim", "-d", "victim/l/x"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim", "--files-from=list"}, 1, l + foreign_link, {}},
      {{"-M", "meta", "--destdir=victim/l", "src", "victim/l/f"}, 1, l + foreign_link, {}},
      // A link on the way of another link is named as the user's name reaches it.
      {{"-d", "victim/m/x"}, 1, l + foreign_link, {}},
      // In a directory everybody can write: nobody's link into nobody's own
      // directory, for root.
      {{"-d", "shared/mine/x"}, 1,
       "install: not following symbolic link 'shared/mine'" + shared_link, {}},
      // Links of the directory's owner there are followed.
      {{"-d", "shared/roots/x"}, 0, "", {"victim/x"}},
      // nobody's link p leads to nobody's own outside/theirs: followed, but
      // a ".." does not climb from there into root's outside.
      {{"-m", "4755", "src", "victim/p/../x"}, 1, p + foreign_link, {}},
      {{"--atomic", "-m", "4755", "src", "victim/p/../x"}, 1, p + foreign_link, {}},
      {{"-D", "src", "victim/p/../y/x"}, 1, p + foreign_link, {}},
      {{"-D", "-t", "victim/p/../y", "src"}, 1, p + foreign_link, {}},
      {{"-d", "victim/p/../y"}, 1, p + foreign_link, {}},
      {{"-d", "-o", "nobody", "-m", "4755", "victim/p/.."}, 1, p + foreign_link, {}},
      {{"-t", "victim/p/..", "src"}, 1, p + foreign_link, {}},
      {{"-m", "4755", "src", "victim/p/.."}, 1, p + foreign_link, {}},
      // A ".." with no such link before it works as before.
      {{"-d", "victim/q/../r"}, 0, "", {"victim/q", "victim/r"}},
  };
  for (const refuse_case& c : cases) {
    walk_scratch s(false);
    std::string what;
    for (const std::string& arg : c.args) what += (what.empty() ? "" : " ") + arg;
    ASSERT_EQ(symlink((s.dir / "outside/dir").c_str(), (s.dir / "victim/l").c_str()), 0);
    give_to_nobody(s.dir / "victim/l");
    ASSERT_EQ(symlink("l", (s.dir / "victim/m").c_str()), 0);
    give_to_nobody(s.dir / "victim/m");
    ASSERT_EQ(mkdir((s.dir / "shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((s.dir / "shared").c_str(), 01777), 0);
    ASSERT_EQ(symlink("../victim", (s.dir / "shared/mine").c_str()), 0);
    give_to_nobody(s.dir / "shared/mine");
    ASSERT_EQ(symlink("../victim", (s.dir / "shared/roots").c_str()), 0);
    ASSERT_EQ(symlink("../outside/theirs", (s.dir / "victim/p").c_str()), 0);
    give_to_nobody(s.dir / "victim/p");
    e2e::write_file(s.dir / "list", "src\nvictim/l/f\n");
    const std::string before = tree_of(s.dir / "outside");
    e2e::run_result r = s.dir.install(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(tree_of(s.dir / "outside"), before) << what;
    for (const std::string& m : c.made) EXPECT_TRUE(is_dir(s.dir / m)) << what << ": " << m;
  }
  // As nobody, nobody's own link in the shared directory is followed.
  walk_scratch s(false);
  ASSERT_EQ(mkdir((s.dir / "shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod((s.dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(symlink("../victim", (s.dir / "shared/mine").c_str()), 0);
  give_to_nobody(s.dir / "shared/mine");
  e2e::run_result r = s.dir.install({"-d", "shared/mine/x"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_dir(s.dir / "victim/x"));
}

// The leading directory that could not be made or entered is named, then
// the operand.
TEST(InstallSafeWalk, TheDirectoryThatFailedIsNamed) {
  SKIP_UNLESS_ROOT();
  scratch dir(true);
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
  ASSERT_EQ(mkdir((dir / "ro/closed").c_str(), 0700), 0);
  e2e::write_file(dir / "f", "data\n", 0644);
  const std::string denied = ": Permission denied\n";
  struct { strings args; std::string err; } cases[] = {
      {{"-D", "f", "ro/a/b/c/x"},
       "install: cannot create directory 'ro/a' (for 'ro/a/b/c/x')" + denied},
      {{"-d", "ro/a/b"}, "install: cannot create directory 'ro/a' (for 'ro/a/b')" + denied},
      {{"-D", "f", "ro/closed/x/y"},
       "install: cannot enter directory 'ro/closed' (for 'ro/closed/x/y')" + denied},
      {{"-d", "ro/closed/x"},
       "install: cannot enter directory 'ro/closed' (for 'ro/closed/x')" + denied},
      // The directory itself could not be made in a directory the user
      // cannot write.
      {{"-d", "ro/a"}, "install: cannot create directory 'ro/a'" + denied},
      {{"-d", "-m", "700", "ro/a"}, "install: cannot create directory 'ro/a'" + denied},
  };
  for (const auto& c : cases) {
    e2e::run_result r = dir.install(c.args, install_e2e::as_nobody());
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

}  // namespace
