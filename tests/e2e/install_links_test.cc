// SPDX-License-Identifier: MIT
// End-to-end: -l FLAGS, links instead of copies: every letter with every
// operand form, the text a symbolic link gets, replacing an existing file or
// link as a copy does (with -b and --atomic, -v telling of it), the hard
// link that falls back to a symbolic one, the metalog's lines for links, and
// the flags refused.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::exists;
using install_e2e::status_of;
using install_e2e::try_help;

// The names in the directory path (not "." and "..").
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(dir);
  return names;
}

// The text of the symbolic link path, or "(not a link)".
std::string link_of(const std::string& path) {
  char text[PATH_MAX];
  ssize_t got = readlink(path.c_str(), text, sizeof text);
  return got < 0 ? "(not a link)" : std::string(text, static_cast<size_t>(got));
}

// What one run should leave: dest a symbolic link with text (or, text
// null, a hard link to the source).
struct link_case {
  std::vector<std::string> args;  // after -l FLAGS; the source is src (in dir), the directory d
  const char* flags;
  std::string dest;               // relative to the scratch directory
  const char* text;               // "@" stands for the scratch directory
};

TEST(InstallLinks, EveryLetterAndOperandForm) {
  const link_case cases[] = {
      {{"src", "d/x"}, "h", "d/x", nullptr},
      {{"src", "d"}, "h", "d/src", nullptr},
      {{"-t", "d", "src"}, "h", "d/src", nullptr},
      {{"src", "d/x"}, "s", "d/x", "src"},
      {{"src", "d"}, "s", "d/src", "src"},
      {{"-t", "d", "src"}, "s", "d/src", "src"},
      {{"./src", "d/x"}, "s", "d/x", "./src"},
      {{"src", "d/x"}, "m", "d/x", nullptr},
      {{"-t", "d", "src"}, "m", "d/src", nullptr},
      {{"src", "d/x"}, "a", "d/x", "@/src"},
      {{"./src", "d"}, "sa", "d/src", "@/src"},
      {{"-t", "d/", "src"}, "ma", "d/src", nullptr},
      {{"src", "d/x"}, "r", "d/x", "../src"},
      {{"src", "d"}, "rs", "d/src", "../src"},
      {{"-t", "d/e/", "src"}, "r", "d/e/src", "../../src"},
      {{"-D", "d/new//./sub/../src", "d/new/y"}, "r", "d/new/y", "src"},
      {{"d/new/sub/../src", "d/x"}, "r", "d/x", "new/src"},
      {{"src", "srclink"}, "r", "srclink", "src"},
      {{"-T", "src", "d/x"}, "s", "d/x", "src"},
  };
  for (const auto& c : cases) {
    install_e2e::scratch dir;
    e2e::write_file(dir / "src", "source", 0640);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/e").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/new").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d/new/sub").c_str(), 0755), 0);
    e2e::write_file(dir / "d/new/src", "other", 0600);
    std::vector<std::string> args = {"-l", c.flags};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = dir.install(args);
    std::string what = std::string(c.flags) + " " + c.args.back();
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.err, "") << what;
    struct stat made = status_of(dir / c.dest);
    if (!c.text) {
      EXPECT_EQ(made.st_ino, status_of(dir / "src").st_ino) << what;
      EXPECT_EQ(made.st_nlink, 2u) << what;
      EXPECT_EQ(made.st_mode & 07777, 0640u) << what << ": a hard link keeps the file's mode";
    } else {
      std::string text = c.text;
      if (text[0] == '@') text.replace(0, 1, dir.path);
      EXPECT_TRUE(S_ISLNK(made.st_mode)) << what;
      EXPECT_EQ(link_of(dir / c.dest), text) << what;
      // An absolute or relative text leads to the file it names (one as
      // given is read from the link's directory, as its user wrote it).
      if (strpbrk(c.flags, "ar")) {
        EXPECT_EQ(e2e::read_file(dir / c.dest),
                  e2e::read_file(dir / (c.args[0] == "-t" ? c.args[2] : c.args[c.args.size() - 2])))
            << what;
      }
    }
  }
}

// An existing destination is replaced as a copy replaces it: removed, or
// backed up with -b; with --atomic the link takes the name in one rename.
// -v tells of it as of a copy.
TEST(InstallLinks, ReplacingFilesAndLinks) {
  struct {
    std::vector<std::string> args;
    std::string out;
    bool backup;  // d/x~ holds the old destination
  } cases[] = {
      {{"-l", "a", "src", "d/x"}, "", false},
      {{"-v", "-l", "a", "src", "d/x"}, "removed 'd/x'\n'src' -> 'd/x'\n", false},
      {{"-v", "-b", "-l", "a", "src", "d/x"}, "'src' -> 'd/x' (backup: 'd/x~')\n", true},
      {{"-b", "-l", "h", "src", "d/x"}, "", true},
      {{"--atomic", "-l", "a", "src", "d/x"}, "", false},
      {{"--atomic", "-v", "-l", "h", "src", "d/x"}, "removed 'd/x'\n'src' -> 'd/x'\n", false},
      {{"--atomic", "-b", "-l", "r", "src", "d/x"}, "", true},
  };
  for (const auto& c : cases) {
    for (const char* old_kind : {"file", "link", "dangling link"}) {
      install_e2e::scratch dir;
      e2e::write_file(dir / "src", "source", 0644);
      e2e::write_file(dir / "old", "old contents", 0644);
      ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
      std::string old = old_kind;
      if (old == "file") e2e::write_file(dir / "d/x", "old contents", 0644);
      else ASSERT_EQ(symlink(old == "link" ? "../old" : "../none", (dir / "d/x").c_str()), 0);
      auto r = dir.install(c.args);
      std::string what;
      for (const auto& arg : c.args) what += arg + " ";
      what += "over a " + old;
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(e2e::read_file(dir / "d/x"), "source") << what;
      EXPECT_EQ(e2e::read_file(dir / "old"), "old contents") << what << ": the old link's file is kept";
      EXPECT_EQ(exists(dir / "d/x~"), c.backup) << what;
      if (c.backup && old == "file") {
        EXPECT_EQ(e2e::read_file(dir / "d/x~"), "old contents") << what;
      }
      if (c.backup && old != "file") {
        EXPECT_TRUE(S_ISLNK(status_of(dir / "d/x~").st_mode)) << what;
      }
      // Nothing of --atomic's is left in the directory.
      std::vector<std::string> left = names_in(dir / "d");
      EXPECT_EQ(left.size(), c.backup ? 2u : 1u) << what;
    }
  }
}

// m makes a symbolic link where the file system refuses the hard one (here:
// every hard link of a descriptor fails as across file systems); h then
// fails, naming both.
TEST(InstallLinks, HardElseSymbolic) {
  e2e::run_options options;
  options.preload = e2e::fake("fault_shim");
  options.env = {"MARL_FAULTS=linkat:/proc/self/fd/*=EXDEV"};
  install_e2e::scratch dir;
  e2e::write_file(dir / "src", "source", 0644);
  auto r = dir.install({"-l", "m", "src", "m1"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(link_of(dir / "m1"), "src");
  r = dir.install({"-l", "mr", "src", "sub/m2"}, options);
  EXPECT_EQ(r.status, 1);
  r = dir.install({"-D", "-l", "mr", "src", "sub/m2"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(link_of(dir / "sub/m2"), "../src");
  r = dir.install({"-l", "h", "src", "h1"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create hard link 'h1' to 'src': Invalid cross-device link\n");
  EXPECT_FALSE(exists(dir / "h1"));
  // Other refusals are not taken for a file system's.
  options.env = {"MARL_FAULTS=linkat:/proc/self/fd/*=EACCES"};
  r = dir.install({"-l", "m", "src", "m3"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create hard link 'm3' to 'src': Permission denied\n");
  EXPECT_FALSE(exists(dir / "m3"));
}

// A link that cannot be made, or not looked at once made, fails its file
// and leaves nothing; a name that another process made something else
// between the link's making and its opening is refused.
TEST(InstallLinks, FailuresLeaveNothing) {
  struct {
    const char* faults;  // MARL_FAULTS, or MARL_SWAPS after "swap:"
    std::vector<std::string> args;
    std::string err;
    bool left;  // d/x exists afterwards
  } cases[] = {
      {"fstat:d/x=EIO", {"-l", "s", "src", "d/x"}, "install: cannot fstat 'd/x': Input/output error\n", false},
      {"openat:d/x=EIO", {"-l", "r", "src", "d/x"}, "install: cannot fstat 'd/x': Input/output error\n", false},
      {"fstat:src=EIO@1", {"-l", "h", "src", "d/x"}, "install: cannot fstat 'd/x': Input/output error\n", true},
      // (The second open of d/x is the link's own, after a look at the
      // destination.)
      {"swap:openat:d/x=&other@1*1", {"-l", "s", "src", "d/x"},
       "install: cannot create symbolic link 'd/x': File exists\n", false},
  };
  for (const auto& c : cases) {
    install_e2e::scratch dir;
    e2e::write_file(dir / "src", "source", 0644);
    e2e::write_file(dir / "other", "other", 0644);
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    std::string rule = c.faults;
    options.env = {rule.starts_with("swap:") ? "MARL_SWAPS=" + rule.substr(5) : "MARL_FAULTS=" + rule};
    auto r = dir.install(c.args, options);
    EXPECT_EQ(r.status, 1) << c.faults;
    EXPECT_EQ(r.err, c.err) << c.faults;
    EXPECT_EQ(exists(dir / "d/x"), c.left) << c.faults;
    EXPECT_EQ(e2e::read_file(dir / "other"), "other") << c.faults;
    EXPECT_EQ(e2e::read_file(dir / "src"), "source") << c.faults;
  }
  if (!e2e::is_root()) return;
  // A directory the user may not write.
  install_e2e::scratch dir(true);
  e2e::write_file(dir / "src", "source", 0644);
  // The user's own file: the kernel's rule against hard links to other
  // users' files does not come first.
  ASSERT_EQ(chown((dir / "src").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
  auto r = dir.install({"-l", "s", "src", "ro/x"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create symbolic link 'ro/x': Permission denied\n");
  r = dir.install({"-l", "h", "src", "ro/x"}, install_e2e::as_nobody());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create hard link 'ro/x' to 'src': Permission denied\n");
}

// The metalog records a symbolic link as a link with its text, a hard link
// as the file it names (with its digest).
TEST(InstallLinks, MetalogLines) {
  install_e2e::scratch dir;
  e2e::write_file(dir / "abc", "abc", 0644);
  ASSERT_EQ(mkdir((dir / "stage").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "stage/lib").c_str(), 0755), 0);
  const std::vector<std::string> common = {"-U", "-M", "meta", "--destdir=stage", "--digest=sha256"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), common.begin(), common.end());
    auto r = dir.install(args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  run({"-m", "644", "abc", "stage/lib/libx.so.1.0"});
  run({"-l", "rs", "stage/lib/libx.so.1.0", "stage/lib/libx.so.1"});
  run({"-l", "r", "stage/lib/libx.so.1", "stage/lib/libx\\ so"});
  run({"-l", "h", "stage/lib/libx.so.1.0", "stage/lib/hard"});
  run({"--atomic", "-l", "r", "stage/lib/libx.so.1.0", "stage/lib/libx.so"});
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(e2e::read_file(dir / "meta"),
            "./lib/libx.so.1.0 type=file uname=root gname=root mode=0644 size=3 sha256digest=" + digest + "\n"
            "./lib/libx.so.1 type=link link=libx.so.1.0 uname=root gname=root mode=0777\n"
            "./lib/libx\\134\\040so type=link link=libx.so.1 uname=root gname=root mode=0777\n"
            "./lib/hard type=file uname=root gname=root mode=0644 size=3 sha256digest=" + digest + "\n"
            "./lib/libx.so type=link link=libx.so.1.0 uname=root gname=root mode=0777\n");
}

TEST(InstallLinks, FlagsRefused) {
  install_e2e::scratch dir;
  e2e::write_file(dir / "src", "source", 0644);
  for (const char* flags : {"", "x", "hs", "sm", "ar", "ha", "hr", "sa2"}) {
    auto r = dir.install({"-l", flags, "src", "dest"});
    EXPECT_EQ(r.status, 1) << flags;
    EXPECT_EQ(r.err, std::string("install: invalid link flags '") + flags + "'\n");
  }
  auto r = dir.install({"-d", "-l", "s", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: links may not be made when installing a directory\n");
  EXPECT_FALSE(exists(dir / "dest"));
  EXPECT_FALSE(exists(dir / "x"));
  // Repeated letters are the same request.
  r = dir.install({"-l", "ss", "src", "dest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(link_of(dir / "dest"), "src");
}

}  // namespace
