// SPDX-License-Identifier: MIT
// End-to-end: many files from one list (--files-from). Over a table of
// trees of several shapes and option sets, with failures in the middle of
// the list (a missing source, an unreadable one, a destination that is a
// directory, a leading directory that is a file, a symbolic link replaced
// on the way to later destinations), one run with the list exits with the
// same status, prints the same output and errors and leaves the same tree
// and metalog, byte for byte, as the same pairs given to one call each, one
// after another (with -T, since a list's DEST is always the file); so do a
// --jobs=1 run, a --jobs=4 run (the worker pool however few pairs) and the
// list NUL-separated on standard input. The shapes that trip a pool across
// directories are in install_list_pool_test.cc. Then malformed lists, in both separators: a message
// naming the list and the line, status 1, and nothing installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"
#include "tests/e2e/install_list_fixture.h"

namespace {

using install_e2e::scratch;
using strings = std::vector<std::string>;

// A tree to install and the ways to give it (see install_list_fixture.h).
using list_e2e::tree_shape;
using list_e2e::outcome;
using list_e2e::way;

// Every shape's sources live under src/, destinations under out/.
tree_shape flat_shape() {
  tree_shape t;
  for (int i = 0; i < 30; ++i) {
    t.pairs.push_back("src/f" + std::to_string(i));
    t.pairs.push_back("out/f" + std::to_string(i));
  }
  t.missing_sources = {"src/f7"};
  t.unreadable_sources = {"src/f12"};
  t.dest_dirs = {"out", "out/f20"};  // f20's place is taken by a directory
  t.old_files = {"out/f3", "out/f25"};
  return t;
}

// Many directories, a few files each, some directories met again later, and
// deep ones.
tree_shape wide_shape() {
  tree_shape t;
  const char* dirs[] = {"out/a", "out/b/c", "out/a", "out/d/e/f/g", "out/b", "out/h", "out/a/i"};
  int n = 0;
  for (const char* d : dirs)
    for (int k = 0; k < 4; ++k) {
      std::string source = "src/s" + std::to_string(n++);
      t.pairs.push_back(source);
      t.pairs.push_back(std::string(d) + "/" + source.substr(4));
    }
  // A leading directory that is a file.
  t.pairs.push_back("src/s1");
  t.pairs.push_back("out/plain/inside");
  t.missing_sources = {"src/s9"};
  t.dest_dirs = {"out", "out/a", "out/b", "out/b/c", "out/h"};
  t.old_files = {"out/a/s2", "out/h/s21", "out/plain"};
  return t;
}

// Symbolic links on the way: l leads to out itself, m to the real
// directory. A pair replaces l (reached as out/l/l) by a file, another m,
// so that the pairs after each that go through it fail as a call of their
// own would.
tree_shape link_shape() {
  tree_shape t;
  t.pairs = {"src/a", "out/l/a", "src/b", "out/l/b", "src/c", "out/l/l", "src/d", "out/l/d",
             "src/e", "out/m/e", "src/f", "out/m", "src/g", "out/m/g", "src/h", "out/real/h"};
  t.dest_dirs = {"out", "out/real"};
  t.extra = [](const std::string& dir) {
    ASSERT_EQ(symlink(".", (dir + "/out/l").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir + "/out/m").c_str()), 0);
    if (e2e::is_root()) {
      ASSERT_EQ(lchown((dir + "/out/m").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
      ASSERT_EQ(lchown((dir + "/out/l").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    }
  };
  return t;
}

// Names with blanks, tabs, quotes, a leading dash, a backslash and bytes
// that are not text (newlines too in the NUL form).
tree_shape odd_names_shape(bool with_newline) {
  tree_shape t;
  strings names = {"a b", "tab\there", "-dash", "quote'\"", "back\\slash", "\xff\xfe", "ok"};
  if (with_newline) names.push_back("new\nline");
  for (const std::string& n : names) {
    t.pairs.push_back("src/" + n);
    t.pairs.push_back("out/d " + n + "/" + n);
  }
  t.dest_dirs = {"out"};
  return t;
}

struct list_case {
  const char* name;
  const char* shape;  // flat, wide, link, odd, odd_nl
  strings options;
};

tree_shape shape_named(const std::string& name) {
  if (name == "flat") return flat_shape();
  if (name == "wide") return wide_shape();
  if (name == "link") return link_shape();
  return odd_names_shape(name == "odd_nl");
}

// Installs case c's shape the given way.
outcome run_case(const list_case& c, way how) {
  return list_e2e::run_shape(shape_named(c.shape), c.options, how);
}

const list_case cases[] = {
    {"flat_plain", "flat", {}},
    {"flat_verbose_mode", "flat", {"-v", "-m", "0640"}},
    {"flat_times_metalog", "flat", {"-p", "-M", "meta"}},
    {"flat_compare", "flat", {"-C", "-v"}},
    {"flat_backups", "flat", {"-b", "-v"}},
    {"flat_numbered_backups_debug", "flat", {"--backup=numbered", "--debug"}},
    {"flat_atomic", "flat", {"--atomic", "-v"}},
    {"wide_without_D", "wide", {"-v"}},
    {"wide_D", "wide", {"-D", "-v"}},
    {"wide_D_metalog", "wide", {"-D", "-M", "meta", "-m", "0644"}},
    {"wide_D_staging_root", "wide", {"-D", "-M", "meta", "--destdir=out/a"}},
    {"wide_D_atomic_backups", "wide", {"-D", "--atomic", "-b", "-v"}},
    {"wide_D_times", "wide", {"-D", "-p", "-m", "600"}},
    {"link", "link", {"-v"}},
    {"link_D", "link", {"-D", "-v", "-M", "meta"}},
    {"odd_names_D", "odd", {"-D", "-v", "-M", "meta"}},
};

void PrintTo(const list_case& c, std::ostream* os) { *os << c.name; }

class ListCase : public testing::TestWithParam<list_case> {};

using list_e2e::expect_same;

TEST_P(ListCase, OneRunMatchesOneCallPerPair) {
  const list_case& c = GetParam();
  outcome each = run_case(c, way::one_call_each);
  // The default (the pool where a shape has enough pairs), one worker, four
  // (the pool however few pairs), the list on standard input.
  for (way how : {way::list_file, way::list_file_one_job, way::list_file_four_jobs,
                  way::null_list_on_stdin}) {
    if (how == way::null_list_on_stdin && std::string(c.shape) == "link") continue;
    expect_same(run_case(c, how), each, list_e2e::name_of(how));
  }
  // Every case has something installed, and the shapes with failures in
  // the middle report them.
  EXPECT_FALSE(each.tree.empty());
  if (std::string(c.shape) != "odd") {
    EXPECT_EQ(each.status, 1) << each.err;
  } else {
    EXPECT_EQ(each.status, 0) << each.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ListCase, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<list_case>& info) {
                           return std::string(info.param.name);
                         });

// Newlines in names need the NUL form: the list on standard input against
// one call per pair.
TEST(List, NamesWithNewlinesInTheNulForm) {
  list_case c = {"odd_nl", "odd_nl", {"-D", "-v"}};
  outcome each = run_case(c, way::one_call_each);
  outcome list = run_case(c, way::null_list_on_stdin);
  expect_same(list, each, "NUL on standard input");
  EXPECT_EQ(each.status, 0) << each.err;
  EXPECT_NE(std::find(list.tree.begin(), list.tree.end(),
                      "d new\nline/new\nline " + std::to_string(S_IFREG | 0755) +
                          " src/new\nline\n"),
            list.tree.end());
}

// The symbolic link that a pair replaces is not used by the pairs after it.
TEST(List, AReplacedLinkIsNotFollowedByLaterPairs) {
  list_case c = {"link", "link", {}};
  outcome list = run_case(c, way::list_file);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err,
            "install: cannot stat 'out/l/d': Not a directory\n"
            "install: cannot stat 'out/m/g': Not a directory\n");
  std::string file = std::to_string(S_IFREG | 0755) + " src/";
  EXPECT_EQ(list.tree, (strings{"a " + file + "a\n", "b " + file + "b\n", "l " + file + "c\n",
                                "m " + file + "f\n", "real " + std::to_string(S_IFDIR | 0755) + "/",
                                "real/e " + file + "e\n", "real/h " + file + "h\n"}));
}

// Malformed lists: the message, status 1, and nothing installed (no
// directory made, no metalog opened).
struct malformed_case {
  const char* name;
  std::string list;
  bool null;
  std::string err;  // after "install: 'list':" (or "'-':" on standard input)
};

// A name of length bytes: "./" repeated, then tail, then x to fill.
std::string long_name(size_t length, const std::string& tail = "") {
  std::string name;
  while (name.size() + tail.size() + 2 <= length) name += "./";
  name += tail;
  name += std::string(length - name.size(), 'x');
  return name;
}

const malformed_case malformed[] = {
    {"odd_count", "src/a\nout/a\nsrc/b\n", false, "3: 'src/b' has no destination\n"},
    {"odd_count_null", std::string("src/a\0out/a\0src/b\0", 18), true,
     "3: 'src/b' has no destination\n"},
    {"odd_count_no_final_newline", "src/a\nout/a\nsrc/b", false, "3: 'src/b' has no destination\n"},
    {"empty_first_line", "\nsrc/a\nout/a\n", false, "1: empty name\n"},
    {"empty_line_in_the_middle", "src/a\nout/a\n\nsrc/b\nout/b\n", false, "3: empty name\n"},
    {"empty_line_at_the_end", "src/a\nout/a\n\n", false, "3: empty name\n"},
    {"empty_name_null", std::string("src/a\0\0out/a\0", 13), true, "2: empty name\n"},
    {"line_too_long", "src/a\nout/a\n" + long_name(4096) + "\nout/b\n", false,
     "3: line too long\n"},
    {"line_too_long_at_the_end", "src/a\nout/a\nsrc/b\n" + long_name(5000), false,
     "4: line too long\n"},
    {"line_too_long_null", std::string("src/a\0", 6) + long_name(70000) + std::string("\0", 1),
     true, "2: line too long\n"},
    {"nul_in_a_line", std::string("src/a\nout/a\nsrc/\0b\nout/b\n", 24), false,
     "3: line with a NUL byte\n"},
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

class Malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, IsReportedAndNothingIsInstalled) {
  const malformed_case& c = GetParam();
  for (bool on_stdin : {false, true}) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    e2e::write_file(dir / "src/a", "a\n");
    e2e::write_file(dir / "src/b", "b\n");
    e2e::run_options options;
    strings args = {"-D", "-v", "-M", "meta"};
    if (c.null) args.push_back("--null");
    if (on_stdin) {
      options.stdin_data = c.list;
      args.push_back("--files-from=-");
    } else {
      e2e::write_file(dir / "list", c.list);
      args.push_back("--files-from=list");
    }
    e2e::run_result r = dir.install(args, options);
    EXPECT_EQ(r.status, 1) << on_stdin;
    EXPECT_EQ(r.out, "") << on_stdin;
    EXPECT_EQ(r.err, std::string("install: ") + (on_stdin ? "'-':" : "'list':") + c.err)
        << on_stdin;
    EXPECT_FALSE(install_e2e::exists(dir / "out")) << on_stdin;
    EXPECT_FALSE(install_e2e::exists(dir / "meta")) << on_stdin;
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, Malformed, testing::ValuesIn(malformed),
                         [](const testing::TestParamInfo<malformed_case>& info) {
                           return std::string(info.param.name);
                         });

// Well-formed edge cases: the last name without its separator, the longest
// name, the empty list, a list on standard input that is a regular file
// (read from where its offset stands).
TEST(List, WellFormedEdges) {
  struct edge {
    std::string list;
    bool null;
    strings installed;
  };
  const edge edges[] = {
      {"src/a\nout/a\nsrc/b\nout/b", false, {"out/a", "out/b"}},
      {std::string("src/a\0out/a\0src/b\0out/b", 23), true, {"out/a", "out/b"}},
      // The longest names: 4095 bytes (leading "./" to reach x and src/a).
      {"src/a\n" + long_name(4095) + "\n", false, {"x"}},
      {long_name(4095, "src/a") + "\nout/a\n", false, {"out/a"}},
      {"", false, {}},
      {"", true, {}},
  };
  for (const edge& e : edges) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    e2e::write_file(dir / "src/a", "a\n");
    e2e::write_file(dir / "src/b", "b\n");
    e2e::write_file(dir / "list", e.list);
    strings args = {"--files-from=list"};
    if (e.null) args.push_back("--null");
    e2e::run_result r = dir.install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& f : e.installed) EXPECT_TRUE(install_e2e::exists(dir / f)) << f;
  }
  // Standard input a regular file, its offset past a first pair.
  scratch dir;
  mkdir((dir / "src").c_str(), 0755);
  e2e::write_file(dir / "src/a", "a\n");
  e2e::write_file(dir / "src/b", "b\n");
  e2e::write_file(dir / "list", "src/a\nx\nsrc/b\ny\n");
  e2e::run_result r = e2e::run(
      "/bin/sh", {"sh", "-c", "{ read a; read b; exec \"$0\" --files-from=- -v; } < list",
                  e2e::bin("install")},
      {.cwd = dir.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'src/b' -> 'y'\n");
  EXPECT_FALSE(install_e2e::exists(dir / "x"));
}

// The list and its options on the command line.
TEST(List, CommandLine) {
  struct cli_case {
    strings args;
    int status;
    std::string out, err;
  };
  const std::string help = install_e2e::try_help;
  const cli_case cli[] = {
      {{"--files-from=list", "extra"}, 1, "", "install: extra operand 'extra'\n" + help},
      {{"--files-from=list", "-t", "out"}, 1, "",
       "install: cannot combine --target-directory (-t) and --files-from\n"},
      {{"--files-from=list", "-d"}, 1, "",
       "install: --files-from not allowed when installing a directory\n"},
      {{"--files-from=missing"}, 1, "",
       "install: cannot open 'missing' for reading: No such file or directory\n"},
      {{"--files-from=src"}, 1, "", "install: error reading 'src': Is a directory\n"},
      {{"--null", "-v", "src/a", "out/a"}, 0, "'src/a' -> 'out/a'\n",
       "install: WARNING: ignoring --null option as --files-from was not specified\n"},
      {{"--files-from=list", "-T", "-v"}, 0, "'src/a' -> 'out/a'\n", ""},
      {{"--files-from", "list", "--files-from=other", "-v"}, 0, "'src/b' -> 'out/b'\n", ""},
  };
  for (const cli_case& c : cli) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    e2e::write_file(dir / "src/a", "a\n");
    e2e::write_file(dir / "src/b", "b\n");
    e2e::write_file(dir / "list", "src/a\nout/a\n");
    e2e::write_file(dir / "other", "src/b\nout/b\n");
    e2e::run_result r = dir.install(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// A list that cannot be read once, from a pipe, is kept in a temporary file
// in TMPDIR: where none can be made, the run ends before anything is
// installed; the copy leaves nothing behind in TMPDIR.
TEST(List, PipeIsKeptInTmpdir) {
  scratch dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "tmp").c_str(), 0755);
  e2e::write_file(dir / "src/a", "a\n");
  e2e::run_options options;
  options.stdin_data = "src/a\nout\n";
  options.env = {"TMPDIR=" + dir / "none"};
  e2e::run_result r = dir.install({"--files-from=-"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot keep a copy of '-': No such file or directory\n");
  EXPECT_FALSE(install_e2e::exists(dir / "out"));
  options.env = {"TMPDIR=" + dir / "tmp"};
  r = dir.install({"--files-from=-"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(e2e::read_file(dir / "out"), "a\n");
  EXPECT_TRUE(e2e::sorted_entries(dir / "tmp").empty());
}

// Faults while the list is read or copied: reported, nothing installed.
TEST(List, ReadAndCopyFaults) {
  struct fault_case {
    const char* faults;
    bool on_stdin;
    std::string err;
  };
  const fault_case faults[] = {
      {"read:list=EIO", false, "install: error reading 'list': Input/output error\n"},
      {"read:list=EIO@1", false, "install: error reading 'list': Input/output error\n"},
      // The third read is the first of the second pass.
      {"read:list=EIO@2", false, "install: error reading 'list': Input/output error\n"},
      {"read=EIO", true, "install: error reading '-': Input/output error\n"},
      {"lseek:SEEK_SET=EIO", false, "install: error reading 'list': Input/output error\n"},
      {"write:#*=ENOSPC", true,
       "install: cannot keep a copy of '-': No space left on device\n"},
  };
  for (const fault_case& f : faults) {
    scratch dir;
    mkdir((dir / "src").c_str(), 0755);
    e2e::write_file(dir / "src/a", "a\n");
    e2e::write_file(dir / "list", "src/a\nout\n");
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    options.env = {std::string("MARL_FAULTS=") + f.faults, "TMPDIR=" + dir.path};
    if (f.on_stdin) options.stdin_data = "src/a\nout\n";
    e2e::run_result r =
        dir.install({f.on_stdin ? "--files-from=-" : "--files-from=list"}, options);
    EXPECT_EQ(r.status, 1) << f.faults;
    EXPECT_EQ(r.err, f.err) << f.faults;
    EXPECT_FALSE(install_e2e::exists(dir / "out")) << f.faults;
  }
}

}  // namespace

namespace {

// A pair that ends the run (the creation context cannot be restored after
// its failed copy, with the libselinux stand-in) ends the list: the pairs
// after it are not installed.
TEST(List, AFileThatEndsTheRunEndsTheList) {
  scratch dir;
  e2e::write_file(dir / "s", "new\n");
  e2e::write_file(dir / "t", "other\n");
  ASSERT_EQ(setxattr((dir / "s").c_str(), "user.marl.selinux", "user_u:object_r:src_t:s0", 24, 0),
            0);
  e2e::write_file(dir / "fc", "/.*  system_u:object_r:default_t:s0\n");
  e2e::run_options options;
  options.preload = e2e::fake("fault_shim") + ":" + e2e::fake("selinux_double");
  options.env = {"MARL_SELINUX_FILE_CONTEXTS=" + (dir / "fc"),
                 "MARL_FAULTS=ioctl:FICLONE=EOPNOTSUPP;read:s=EIO;setfscreatecon:NULL=EIO"};
  options.stdin_data = "s\nd\nt\nd2\n";
  e2e::run_result r =
      dir.install({"--atomic", "--preserve-context", "--files-from=-"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: error reading 's': Input/output error\n"
            "install: failed to restore the default file creation context: Input/output error\n");
  EXPECT_EQ(e2e::sorted_entries(dir.path), (strings{"fc", "s", "t"}));
}

}  // namespace
