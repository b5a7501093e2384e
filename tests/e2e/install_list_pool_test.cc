// SPDX-License-Identifier: MIT
// End-to-end: a list (--files-from) whose pairs depend on each other across
// destination directories, as a worker pool serving the whole list must
// keep them: a destination that a later pair's -D walk goes through (and a
// directory -D made that a later pair names as its destination), chains of
// pairs whose source is an earlier pair's destination (and the reverse),
// one destination in several spellings, symbolic links at a destination
// that a pair replaces and later pairs walk through, backups and sources
// named like backups, and failures in the middle. Each shape holds more
// than thirty pairs, with pairs into other directories between the
// dependent ones (and a big file first, so that it is likely still being
// copied when the pairs after it are handed out); nothing depends on the
// timing. Over every option set, a run with the list by default, with
// --jobs=1, with --jobs=4 and NUL-separated from a pipe on standard input
// exits with the same status, prints the same output and errors and leaves
// the same tree and metalog, byte for byte, as the same pairs given to one
// call each, one after another. Then a file system that fills up in the
// middle of such a list: four workers end as one does, round after round.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"
#include "tests/e2e/install_list_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using install_e2e::scratch;
using list_e2e::outcome;
using list_e2e::pad;
using list_e2e::tree_shape;
using list_e2e::way;
using strings = std::vector<std::string>;

// Adds the pair source -> dest.
void add(tree_shape* t, const std::string& source, const std::string& dest) {
  t->pairs.push_back(source);
  t->pairs.push_back(dest);
}

// A destination that a later pair's -D walk goes through (out/a/n a file,
// then out/a/n/x), and the reverse: a directory that -D makes for one pair,
// then a pair whose destination is that directory.
tree_shape walk_shape() {
  tree_shape t;
  add(&t, "src/n", "out/a/n");
  t.big_sources = {"src/n"};
  pad(&t, "out/p1", "w", 6);
  pad(&t, "out/p2", "v", 6);
  add(&t, "src/x", "out/a/n/x");
  add(&t, "src/y", "out/b/m/y");
  pad(&t, "out/p3", "u", 6);
  pad(&t, "out/p1/q", "t", 6);
  add(&t, "src/m", "out/b/m");
  add(&t, "src/z", "out/a/n/deep/z");
  pad(&t, "out/b/m", "s", 4);
  add(&t, "src/n2", "out/a/n2");
  pad(&t, "out/a", "r", 4);
  t.dest_dirs = {"out"};
  return t;
}

// Chains: a pair whose source is an earlier pair's destination (src/c ->
// out/k/c -> out/l/c -> out/m/n/c, and within one directory under another
// name), also when only a symbolic link on the source side leads there
// (src/lnk to out/k/c, src/into to out/k), and a pair whose destination an
// earlier pair read (out/s/v, an old file, is copied to out/t/v, and through
// the link src/lv to out/t/lv, before src/v replaces it); src/l5, a link to
// out/k/c5, right after it into the same directory, among the pairs the
// pool may take.
tree_shape chain_shape() {
  tree_shape t;
  add(&t, "src/c", "out/k/c");
  t.big_sources = {"src/c", "src/c5"};
  add(&t, "src/lnk", "out/v2/lnk");
  add(&t, "src/into/c", "out/w2/c");
  pad(&t, "out/p1", "w", 6);
  add(&t, "out/k/c", "out/l/c");
  pad(&t, "out/p2", "v", 6);
  add(&t, "out/l/c", "out/m/n/c");
  add(&t, "out/k/c", "out/k/c2");
  pad(&t, "out/p3", "u", 6);
  add(&t, "out/s/v", "out/t/v");
  add(&t, "src/lv", "out/t/lv");
  pad(&t, "out/p4", "t", 6);
  add(&t, "src/v", "out/s/v");
  add(&t, "out/t/v", "out/u/v");
  pad(&t, "out/p5", "s", 6);
  add(&t, "out/m/n/c", "out/p1/c");
  pad(&t, "out/k", "r", 1);
  add(&t, "src/c5", "out/k/c5");
  add(&t, "src/l5", "out/k/l5");
  t.dest_dirs = {"out", "out/s"};
  t.old_files = {"out/s/v"};
  t.missing_sources = {"src/lnk", "src/into/c", "src/lv", "src/l5"};  // links, made by extra
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(symlink("../out/k/c5", (dir + "/src/l5").c_str()), 0);
    ASSERT_EQ(symlink("../out/k/c", (dir + "/src/lnk").c_str()), 0);
    ASSERT_EQ(symlink("../out/k", (dir + "/src/into").c_str()), 0);
    ASSERT_EQ(symlink("../out/s/v", (dir + "/src/lv").c_str()), 0);
  };
  return t;
}

// One destination named several ways: out/d/x, out//d/./x, through the link
// out/ld (to d), through d/../d, and then as a source through out/ld; and
// one named twice in a row from two sources with the same final component.
tree_shape spelling_shape() {
  tree_shape t;
  add(&t, "src/x", "out/d/x");
  t.big_sources = {"src/x"};
  pad(&t, "out/p1", "w", 6);
  add(&t, "src2/x", "out//d/./x");
  pad(&t, "out/p2", "v", 6);
  add(&t, "src3/x", "out/ld/x");
  pad(&t, "out/p3", "u", 6);
  add(&t, "src4/x", "out/d/../d/x");
  add(&t, "out/ld/x", "out/y/x");
  add(&t, "src/e", "out/e/e");
  add(&t, "src2/e", "out/e/e");
  add(&t, "src3/e", "out/e/e");
  add(&t, "src4/e", "out/e/e");
  pad(&t, "out/e", "t", 6);
  add(&t, "src3/e", "out/./e/e");
  t.dest_dirs = {"out", "out/d"};
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(symlink("d", (dir + "/out/ld").c_str()), 0);
    if (e2e::is_root()) {
      ASSERT_EQ(lchown((dir + "/out/ld").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
  };
  return t;
}

// Symbolic links at destinations: out/e (relative, to real) and out/f
// (absolute, to real2) are walked through, then replaced by a file, then
// named again on the way; out/g (to real3) is on the way to many
// destinations, some of which are also named through real3; out/h (to out
// itself) is on the way to pairs, then replaced as out/h/h, so that the
// pairs named through it after that fail.
tree_shape link_shape() {
  tree_shape t;
  add(&t, "src/x", "out/e/x");
  t.big_sources = {"src/x", "src/x2"};
  pad(&t, "out/g", "w", 6);
  add(&t, "src/e", "out/e");
  pad(&t, "out/p1", "v", 6);
  add(&t, "src/y", "out/e/y");
  add(&t, "src/x2", "out/f/x2");
  pad(&t, "out/p2", "u", 6);
  add(&t, "src/f", "out/f");
  pad(&t, "out/real3", "w", 3);
  add(&t, "src/y2", "out/f/y2");
  pad(&t, "out/g", "t", 6);
  add(&t, "src/z", "out/real2/z");
  pad(&t, "out/h", "q", 4);
  add(&t, "src/h", "out/h/h");
  pad(&t, "out/h", "o", 3);
  pad(&t, "out/p3", "n", 4);
  add(&t, "src/z2", "out/h/z2");
  t.dest_dirs = {"out", "out/real", "out/real2", "out/real3"};
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(symlink("real", (dir + "/out/e").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/out/real2").c_str(), (dir + "/out/f").c_str()), 0);
    ASSERT_EQ(symlink("real3", (dir + "/out/g").c_str()), 0);
    ASSERT_EQ(symlink(".", (dir + "/out/h").c_str()), 0);
    if (e2e::is_root())
      for (const char* link : {"/out/e", "/out/f", "/out/g", "/out/h"}) {
        ASSERT_EQ(lchown((dir + link).c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
      }
  };
  return t;
}

// Backups: sources named like backups (x~, x.~1~, x.old) installed into the
// directory where an earlier pair made (or will make) a backup of x (also
// right after it, among the pairs the pool may take: y, y~, ...), a
// destination named again so that the second backs up the first, and a
// backup made earlier as a later pair's source.
tree_shape backup_shape() {
  tree_shape t;
  add(&t, "src/x", "out/b/x");
  t.big_sources = {"src/x"};
  pad(&t, "out/p1", "w", 6);
  add(&t, "bk/x~", "out/b/x~");
  pad(&t, "out/p2", "v", 6);
  add(&t, "bk/x.~1~", "out/b/x.~1~");
  add(&t, "bk/x.old", "out/b/x.old");
  pad(&t, "out/p3", "u", 6);
  add(&t, "src2/x", "out/b/x");
  add(&t, "out/b/x~", "out/e/x~");
  pad(&t, "out/p4", "t", 6);
  add(&t, "src/w", "out/c/w");
  pad(&t, "out/p5", "s", 6);
  pad(&t, "out/b", "r", 1);
  add(&t, "src/y", "out/b/y");
  add(&t, "bk/y~", "out/b/y~");
  add(&t, "bk/y.~1~", "out/b/y.~1~");
  add(&t, "bk/y.old", "out/b/y.old");
  add(&t, "src2/w", "out/c/w");
  add(&t, "out/c/w", "out/c/w2");
  t.dest_dirs = {"out", "out/b"};
  t.old_files = {"out/b/x", "out/b/y"};
  return t;
}

// Failures in the middle, across directories: a missing source, one nobody
// may read, a destination that is a directory (each alone and among pairs
// the pool takes), a leading directory that is a regular file, names too
// long (the last component, a leading one), a directory as the source; the
// pairs after them go on.
tree_shape failure_shape() {
  tree_shape t;
  const std::string too_long(300, 'l');
  add(&t, "src/f1", "out/a/f1");
  t.big_sources = {"src/f1"};
  pad(&t, "out/p1", "w", 6);
  add(&t, "src/gone", "out/b/gone");
  pad(&t, "out/p2", "v", 6);
  add(&t, "src/secret", "out/a/secret");
  pad(&t, "out/p3", "u", 6);
  add(&t, "src/f2", "out/here");
  add(&t, "src/dd", "out/c/dd");
  add(&t, "src/f3", "out/plain/f3");
  pad(&t, "out/p4", "t", 6);
  add(&t, "src/f4", "out/w/" + too_long);
  add(&t, "src/f5", "out/w/" + too_long + "/f5");
  pad(&t, "out/p5", "s", 6);
  add(&t, "src/adir", "out/x/adir");
  pad(&t, "out/p6", "q", 3);
  add(&t, "src/f6", "out/a/f6");
  t.missing_sources = {"src/gone", "src/v2", "src/adir"};
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(mkdir((dir + "/src/adir").c_str(), 0755), 0);
  };
  t.unreadable_sources = {"src/secret", "src/u3"};
  t.dest_dirs = {"out", "out/here", "out/c", "out/c/dd", "out/p4", "out/p4/t1"};
  t.old_files = {"out/plain"};
  return t;
}

// A link of nobody's on the way (root only): out/q leads to own, a
// directory of root's, and is refused, again and again; out/q2, root's
// own link there, is followed.
tree_shape refused_link_shape() {
  tree_shape t;
  add(&t, "src/k", "out/q/k");
  pad(&t, "out/p1", "w", 6);
  add(&t, "src/k2", "out/q/sub/k2");
  pad(&t, "out/p2", "v", 6);
  add(&t, "src/k3", "out/own/k3");
  add(&t, "src/k4", "out/q2/k4");
  pad(&t, "out/q", "u", 6);
  pad(&t, "out/p3", "t", 6);
  add(&t, "src/k5", "out/q2/k5");
  pad(&t, "out/own", "s", 4);
  t.dest_dirs = {"out", "out/own"};
  t.as_root = true;
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(symlink("own", (dir + "/out/q").c_str()), 0);
    ASSERT_EQ(symlink("own", (dir + "/out/q2").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/out/q").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  };
  return t;
}

// More pairs than the pool keeps in progress at once (256): two big files
// first, then 280 small ones over ten directories, then pairs that read,
// name again or back up what the big ones wrote.
tree_shape long_shape() {
  tree_shape t;
  add(&t, "src/c", "out/k/c");
  add(&t, "src/c2", "out/k2/c2");
  t.big_sources = {"src/c", "src/c2"};
  t.big_bytes = 8 << 20;
  for (int group = 0; group < 70; ++group) {
    char dir[16], tag[16];
    snprintf(dir, sizeof dir, "out/p%d", group % 10);
    snprintf(tag, sizeof tag, "g%d_", group);
    pad(&t, dir, tag, 4);
  }
  add(&t, "out/k/c", "out/z/c");
  add(&t, "src2/c2", "out/k2/c2");
  pad(&t, "out/p0", "h", 4);
  add(&t, "out/z/c", "out/z2/c");
  add(&t, "out/k2/c2", "out/z/c2");
  t.dest_dirs = {"out"};
  return t;
}

struct shape_row {
  const char* name;
  tree_shape (*make)();
  const char* reported;  // a diagnostic every run prints, or null
};

const shape_row shapes[] = {
    {"walk", walk_shape, "cannot overwrite directory 'out/b/m' with non-directory"},
    {"chain", chain_shape, nullptr},
    {"spelling", spelling_shape, nullptr},
    {"link", link_shape, "cannot enter directory 'out/e' (for 'out/e/y'): Not a directory"},
    {"backup", backup_shape, nullptr},
    {"failure", failure_shape, "cannot enter directory 'out/plain' (for 'out/plain/f3')"},
    {"refused_link", refused_link_shape, "not following symbolic link 'out/q'"},
};

struct option_set {
  const char* name;
  strings options;
  bool again;  // run twice, the second run finding what the first made
};

const option_set option_sets[] = {
    // Without -D: each destination's directory walked to as given (most of
    // them missing: those pairs fail as one call would).
    {"verbose_without_D", {"-v"}, false},
    {"D", {"-D"}, false},
    {"D_verbose", {"-D", "-v"}, false},
    {"D_mode", {"-D", "-m", "0640"}, false},
    {"D_times", {"-D", "-p"}, false},
    {"D_compare_twice", {"-D", "-C", "-v"}, true},
    {"D_backups", {"-D", "-b", "-v"}, false},
    {"D_backup_suffix", {"-D", "-b", "-S", ".old", "-v"}, false},
    {"D_numbered_backups", {"-D", "--backup=numbered", "-v"}, false},
    {"D_metalog", {"-D", "-M", "meta", "--digest=sha256", "-U"}, false},
    {"D_metalog_staging_root", {"-D", "-M", "meta", "--destdir=out", "-v"}, false},
    {"D_atomic", {"-D", "--atomic", "-v"}, false},
    {"D_atomic_backups", {"-D", "--atomic", "-b", "-v"}, false},
    {"D_strip", {"-D", "-s", list_e2e::strip_word, "-v"}, false},
    {"D_sync", {"-D", "--sync", "-v"}, false},
    {"D_debug_times", {"-D", "--debug", "-p"}, false},
};

void PrintTo(const shape_row& r, std::ostream* os) { *os << r.name; }
void PrintTo(const option_set& o, std::ostream* os) { *os << o.name; }

using pool_row = std::tuple<shape_row, option_set>;

class ListPoolAcrossDirectories : public testing::TestWithParam<pool_row> {};

TEST_P(ListPoolAcrossDirectories, MatchesOneCallPerPair) {
  const shape_row& shape = std::get<0>(GetParam());
  const option_set& set = std::get<1>(GetParam());
  tree_shape t = shape.make();
  if (t.as_root && !e2e::is_root())
    GTEST_SKIP() << "needs root: the refused link is another user's";
  ASSERT_GE(t.pairs.size(), 60u) << "at least thirty pairs";
  outcome each = list_e2e::run_shape(t, set.options, way::one_call_each, set.again);
  for (way how : {way::list_file, way::list_file_one_job, way::list_file_four_jobs,
                  way::null_list_on_stdin})
    list_e2e::expect_same(list_e2e::run_shape(t, set.options, how, set.again), each,
                          list_e2e::name_of(how));
  // A pair of the list is form 1 on its own: no destination is "just
  // created" for another.
  EXPECT_EQ(each.err.find("just-created"), std::string::npos) << each.err;
  // (The shapes' diagnostics are those of -D; without it most directories
  // are missing.)
  bool with_D = std::find(set.options.begin(), set.options.end(), "-D") != set.options.end();
  if (!with_D) {
    EXPECT_EQ(each.status, 1) << each.err;
    return;
  }
  EXPECT_FALSE(each.tree.empty());
  if (shape.reported) {
    EXPECT_NE(each.err.find(shape.reported), std::string::npos) << each.err;
  } else {
    EXPECT_EQ(each.err, set.again ? "--- again\n" : "");
  }
}

const shape_row long_shapes[] = {{"long", long_shape, nullptr}};

const option_set long_option_sets[] = {
    {"D_verbose", {"-D", "-v"}, false},
    {"D_backups", {"-D", "-b", "-v"}, false},
    {"D_atomic_metalog", {"-D", "--atomic", "-M", "meta"}, false},
};

INSTANTIATE_TEST_SUITE_P(
    LongList, ListPoolAcrossDirectories,
    testing::Combine(testing::ValuesIn(long_shapes), testing::ValuesIn(long_option_sets)),
    [](const testing::TestParamInfo<pool_row>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(
    ShapesAndOptions, ListPoolAcrossDirectories,
    testing::Combine(testing::ValuesIn(shapes), testing::ValuesIn(option_sets)),
    [](const testing::TestParamInfo<pool_row>& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A file system that runs out of space in the middle of a list into several
// directories (two of them there with an old file, one to back up, the
// others made by -D), files of mixed sizes (some fit after others failed):
// four workers end as one does, round after round, with options that
// change what a file leaves behind.
TEST(ListPool, AFillingFileSystemAcrossDirectoriesEndsAsOneFileAfterAnother) {
  const size_t sizes[] = {150000, 4096, 60000, 0, 1000, 120000, 30000, 9000};
  const strings option_sets[] = {{"-D", "-v"}, {"-D", "-v", "-b", "--debug"},
                                 {"-D", "--atomic", "-v"}};
  constexpr int files = 40, rounds = 4;
  auto source = [](int i) { return "src/f" + std::to_string(i); };
  // Four files at a time into one of five directories, each met twice.
  auto place = [](int i) {
    char name[32];
    snprintf(name, sizeof name, "d%d/f%d", i / 4 % 5, i);
    return std::string(name);
  };
  for (const strings& options : option_sets) {
    outcome first;
    for (int round = 0; round < rounds; ++round) {
      for (int jobs : {1, 4}) {
        scratch dir;
        mkdir((dir / "src").c_str(), 0755);
        transfer::tmpfs_mount fs("1m");
        if (!fs.mounted) GTEST_SKIP() << fs.why;
        mkdir((fs / "d0").c_str(), 0755);
        mkdir((fs / "d2").c_str(), 0755);
        e2e::write_file(fs / "d0/f3", "old\n");
        e2e::write_file(fs / "d2/f11", std::string(20000, 'o'));
        std::string list;
        for (int i = 0; i < files; ++i) {
          e2e::write_file(dir / source(i),
                          std::string(sizes[i % 8], static_cast<char>('a' + i % 26)));
          list += source(i) + "\n" + fs / place(i) + "\n";
        }
        e2e::write_file(dir / "list", list);
        strings args = options;
        args.insert(args.end(), {"--jobs=" + std::to_string(jobs), "--files-from=list"});
        e2e::run_result r = dir.install(args);
        outcome o = {r.status, list_e2e::without_summary(r.out), r.err, {}, {}};
        list_e2e::describe(fs.path, "", false, &o.tree);
        for (std::string* text : {&o.out, &o.err}) fs.hide_path(text);
        std::string what = options.back() + " round " + std::to_string(round) + " --jobs=" +
                           std::to_string(jobs);
        if (round == 0 && jobs == 1) {
          first = o;
          // It ran out of space in the middle, and later files fitted.
          EXPECT_EQ(o.status, 1) << what;
          size_t full = o.err.find("No space left on device");
          ASSERT_NE(full, std::string::npos) << what << o.err;
          size_t named = o.err.rfind("/f", full);
          int failed = named == std::string::npos ? files : atoi(o.err.c_str() + named + 2);
          bool later_fitted = false;
          for (const std::string& line : o.tree) {
            size_t at = line.find("/f");
            if (at != std::string::npos && atoi(line.c_str() + at + 2) > failed &&
                line.find(" bytes #") != std::string::npos)
              later_fitted = true;
          }
          EXPECT_TRUE(later_fitted) << what << ": nothing fitted after f" << failed;
          continue;
        }
        list_e2e::expect_same(o, first, what);
      }
    }
  }
}

}  // namespace
