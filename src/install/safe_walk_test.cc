// SPDX-License-Identifier: MIT
#include "src/install/safe_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

constexpr uid_t root = 0, me = 1000, other = 2000, third = 3000;

struct stat owned(uid_t uid, mode_t mode = S_IFDIR | 0755) {
  struct stat st = {};
  st.st_uid = uid;
  st.st_mode = mode;
  return st;
}

TEST(JudgeLink, TheLinkRules) {
  struct {
    uid_t link, holder;
    mode_t holder_mode;
    uid_t reached, euid;
    link_verdict verdict;
  } cases[] = {
      // Root's links and the follower's own lead anywhere.
      {root, root, 0755, other, me, LINK_FOLLOWED},
      {me, other, 0755, root, me, LINK_FOLLOWED},
      // Another user's only into that user's own directory.
      {other, other, 0755, other, me, LINK_FOLLOWED},
      {other, other, 0755, root, me, LINK_INTO_FOREIGN_DIR},
      {other, me, 0755, third, root, LINK_INTO_FOREIGN_DIR},
      // Where group or others may write: the follower's or the directory
      // owner's only, whoever owns the link and whatever it leads to.
      {other, root, 01777, other, root, LINK_IN_SHARED_DIR},
      {other, root, 0775, other, me, LINK_IN_SHARED_DIR},
      {root, other, 0757, root, me, LINK_IN_SHARED_DIR},
      {root, root, 01777, other, me, LINK_FOLLOWED},
      {me, root, 01777, other, me, LINK_FOLLOWED},
      {other, other, 0777, other, me, LINK_FOLLOWED},
  };
  for (const auto& c : cases) {
    struct stat link = owned(c.link, S_IFLNK | 0777), reached = owned(c.reached);
    struct stat holder = owned(c.holder, S_IFDIR | c.holder_mode);
    EXPECT_EQ(judge_link(link, holder, &reached, c.euid), c.verdict)
        << c.link << " in " << c.holder << " " << std::oct << c.holder_mode << std::dec << " to "
        << c.reached << " for " << c.euid;
    // Without the place reached, only the rule of the holding directory.
    EXPECT_EQ(judge_link(link, holder, nullptr, c.euid),
              c.verdict == LINK_IN_SHARED_DIR ? LINK_IN_SHARED_DIR : LINK_FOLLOWED);
  }
}

// A scratch tree: d/e (directories), f (a file), and links of the test's
// own user.
struct walk_tree : test_support::scratch_dir {
  unique_fd top;
  walk_tree() : scratch_dir("marl-walk", 0755) {
    EXPECT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
    EXPECT_EQ(mkdir((*this / "d/e").c_str(), 0755), 0);
    EXPECT_EQ(close(open((*this / "f").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    top.reset(open(path.c_str(), O_PATH | O_DIRECTORY));
  }
  void link(const std::string& text, const std::string& name) {
    EXPECT_EQ(symlink(text.c_str(), (*this / name).c_str()), 0) << name;
  }
  // The walk of name from the top; the inode reached, or -errno.
  long long walk(const std::string& name, walk_links links = WALK_JUDGED_LINKS) {
    link_verdict verdict;
    errno = 0;
    unique_fd fd(open_dir_safely(top.get(), name.data(), name.size(), "", 0, links, &verdict));
    if (!fd) return -errno;
    EXPECT_EQ(verdict, LINK_FOLLOWED);
    struct stat st;
    EXPECT_EQ(fstat(fd.get(), &st), 0);
    return static_cast<long long>(st.st_ino);
  }
  long long inode(const std::string& name) {
    struct stat st;
    return stat((*this / name).c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
  }
};

TEST(OpenDirSafely, OwnLinksAreFollowedComponentByComponent) {
  walk_tree t;
  t.link("d/e", "to-e");
  t.link("e", "d/rel");
  t.link(t / "d", "abs");
  t.link("to-e/..", "via");
  t.link("rel", "d/chain");
  struct { std::string name; std::string reached; } cases[] = {
      {"d", "d"}, {"d/e", "d/e"}, {"d//e/", "d/e"}, {"./d/./e", "d/e"}, {".", "."},
      {"d/e/..", "d"}, {"to-e", "d/e"}, {"d/rel", "d/e"}, {"abs/e", "d/e"},
      // A link's ".." is taken from where its text leads, as the kernel does.
      {"via", "d"}, {"d/chain", "d/e"}, {t.path + "/d", "d"}, {"/", "/"},
  };
  for (const auto& c : cases) {
    long long expected = c.reached == "/" ? [] {
      struct stat st;
      stat("/", &st);
      return static_cast<long long>(st.st_ino);
    }() : t.inode(c.reached);
    EXPECT_EQ(t.walk(c.name), expected) << c.name;
  }
  // Only the first length bytes count.
  link_verdict verdict;
  unique_fd fd(open_dir_safely(t.top.get(), "d/e", 1, "", 0, WALK_JUDGED_LINKS, &verdict));
  struct stat st;
  ASSERT_TRUE(fd);
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(static_cast<long long>(st.st_ino), t.inode("d"));
}

TEST(OpenDirSafely, FailuresAsTheKernelsWalk) {
  walk_tree t;
  t.link("f", "to-file");
  t.link("missing", "dangling");
  t.link("loop-b", "loop-a");
  t.link("loop-a", "loop-b");
  // A chain of exactly max_walk_links links, and one more.
  t.link("d", "chain0");
  for (int i = 1; i <= max_walk_links; ++i)
    t.link("chain" + std::to_string(i - 1), "chain" + std::to_string(i));
  struct { std::string name; long long result; } cases[] = {
      {"", -ENOENT}, {"missing", -ENOENT}, {"d/missing/e", -ENOENT}, {"f", -ENOTDIR},
      {"f/x", -ENOTDIR}, {"to-file", -ENOTDIR}, {"dangling", -ENOENT}, {"loop-a", -ELOOP},
      {std::string(300, 'x'), -ENAMETOOLONG},
      {"chain" + std::to_string(max_walk_links - 1), t.inode("d")},
      {"chain" + std::to_string(max_walk_links), -ELOOP},
  };
  for (const auto& c : cases) EXPECT_EQ(t.walk(c.name), c.result) << c.name;
  // No links at all: even the walker's own fail.
  t.link("d", "own");
  EXPECT_EQ(t.walk("own", WALK_NO_LINKS), -ELOOP);
  EXPECT_EQ(t.walk("d/e", WALK_NO_LINKS), t.inode("d/e"));
}

TEST(OpenDirSafely, AnotherUsersLinkIsRefusedAndNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links must be another user's";
  record_program_name("install");
  walk_tree t;
  constexpr uid_t nobody = 65534;
  // Another user's links: into root's directory d, and into that user's own.
  ASSERT_EQ(mkdir((t / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown((t / "theirs").c_str(), nobody, nobody), 0);
  t.link("../d", "theirs/to-d");
  t.link(".", "theirs/to-self");
  t.link("theirs/to-d", "mine");
  for (const char* link : {"theirs/to-d", "theirs/to-self"})
    ASSERT_EQ(lchown((t / link).c_str(), nobody, nobody), 0);
  struct { std::string name; link_verdict verdict; std::string message; } cases[] = {
      {"theirs/to-self", LINK_FOLLOWED, ""},
      {"theirs/to-d/e", LINK_INTO_FOREIGN_DIR, "'top/theirs/to-d'"},
      // Reached through the test's own link: named as its text reaches it.
      {"mine", LINK_INTO_FOREIGN_DIR, "'top/theirs/to-d'"},
  };
  for (const auto& c : cases) {
    link_verdict verdict;
    testing::internal::CaptureStderr();
    unique_fd fd(open_dir_safely(t.top.get(), c.name.data(), c.name.size(), "top/", 4,
                                 WALK_JUDGED_LINKS, &verdict));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(verdict, c.verdict) << c.name;
    EXPECT_EQ(static_cast<bool>(fd), c.verdict == LINK_FOLLOWED) << c.name;
    if (c.message.empty()) EXPECT_EQ(err, "") << c.name;
    else EXPECT_EQ(err.rfind("install: not following symbolic link " + c.message + ": ", 0), 0u)
        << err;
  }
  // In root's directory that others may write, for root: refused though it
  // leads into its owner's own directory.
  ASSERT_EQ(mkdir((t / "shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "shared").c_str(), 01777), 0);
  t.link("../theirs", "shared/to-theirs");
  ASSERT_EQ(lchown((t / "shared/to-theirs").c_str(), nobody, nobody), 0);
  link_verdict verdict;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_dir_safely(t.top.get(), "shared/to-theirs", 16, "", 0, WALK_JUDGED_LINKS,
                            &verdict),
            -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(verdict, LINK_IN_SHARED_DIR);
  EXPECT_EQ(errno, EPERM);
}

TEST(OpenDirSafely, ALinkThatReportsNoSizeIsReadWhole) {
  // The kernel's own links report a size of 0.
  struct stat self, cwd;
  if (lstat("/proc/self/cwd", &self) != 0 || self.st_size != 0)
    GTEST_SKIP() << "no /proc whose links report no size";
  ASSERT_EQ(stat(".", &cwd), 0);
  link_verdict verdict;
  unique_fd fd(open_dir_safely(AT_FDCWD, "/proc/self/cwd", 14, "", 0, WALK_JUDGED_LINKS, &verdict));
  ASSERT_TRUE(fd);
  struct stat reached;
  ASSERT_EQ(fstat(fd.get(), &reached), 0);
  EXPECT_EQ(reached.st_ino, cwd.st_ino);
  EXPECT_EQ(reached.st_dev, cwd.st_dev);
}

TEST(OpenDirSafely, AnUnreadableLinkFailsWithItsError) {
  struct stat init;
  if (geteuid() != 0 || stat("/proc/1", &init) != 0 || init.st_uid != 0)
    GTEST_SKIP() << "needs root and a process 1 of root's: another user may not read its links";
  // As another user, root's process's working directory cannot be read.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root again before the end, so that a coverage build's counts are kept.
    if (seteuid(65534) != 0) _exit(2);
    link_verdict verdict;
    errno = 0;
    int fd = open_dir_safely(AT_FDCWD, "/proc/1/cwd/", 12, "", 0, WALK_JUDGED_LINKS, &verdict);
    bool refused_as_expected = fd == -1 && errno == EACCES && verdict == LINK_FOLLOWED;
    if (seteuid(0) != 0) _exit(2);
    _exit(refused_as_expected ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run only in a child with the fault shim (see OpenDirSafelyShim below): the
// walk of the test's own link to-e, under the rules given there.
TEST(OpenDirSafelyShimChild, WalkOfOwnLink) {
  if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by OpenDirSafelyShim.Failures";
  shim_rerun::keep_shim_to_this_process();
  walk_tree t;
  t.link("d/e", "to-e");
  // The result expected: MARL_WALK_EXPECT, 0 for d/e's inode, else -errno.
  long long expected = atoll(getenv("MARL_WALK_EXPECT"));
  int old_cwd = open(".", O_RDONLY);
  ASSERT_EQ(chdir(t.path.c_str()), 0);  // swap targets are relative to it
  EXPECT_EQ(t.walk("to-e"), expected == 0 ? t.inode("d/e") : expected);
  ASSERT_EQ(fchdir(old_cwd), 0);
  close(old_cwd);
}

TEST(OpenDirSafelyShim, Failures) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct { const char* faults; const char* swaps; const char* expect; } cases[] = {
      // A link reported as a loop rather than as no directory is still followed.
      {"openat:to-e=ELOOP*1", "", "0"},
      {"fstatat=EIO", "", "-5"},                // the link's directory
      {"openat:to-e=EIO@1", "", "-5"},          // the link itself
      {"fstat:to-e=EIO", "", "-5"},
      {"fstat:d/e=EIO", "", "-5"},              // the directory reached
      // The link becomes a file between reading its text and opening it.
      {"", "openat:to-e=&f@1*1", "-20"},
      // The link is gone when its text is read, or when it is opened: it is
      // looked at again (and here found again, and followed).
      {"readlinkat:to-e=ENOENT*1", "", "0"},
      {"openat:to-e=ENOENT@1*1", "", "0"},
  };
  for (const auto& c : cases) {
    setenv("MARL_SWAPS", c.swaps, 1);
    setenv("MARL_WALK_EXPECT", c.expect, 1);
    EXPECT_EQ(shim_rerun::run("OpenDirSafelyShimChild.WalkOfOwnLink", c.faults), 0)
        << c.faults << c.swaps;
  }
  unsetenv("MARL_SWAPS");
  unsetenv("MARL_WALK_EXPECT");
}

// What a maker was told, one line per call: "prepare NAME" or "made NAME".
struct told_maker {
  std::string calls;
  // A link planted in each directory just made, when asked (name and text).
  std::string plant_name, plant_text;
  walk_maker maker() {
    return {.mode = 0750,
            .prepare =
                [](void* arg, const char* so_far) {
                  static_cast<told_maker*>(arg)->calls += std::string("prepare ") + so_far + "\n";
                },
            .made =
                [](void* arg, int fd, const char* so_far) {
                  told_maker* self = static_cast<told_maker*>(arg);
                  self->calls += std::string("made ") + so_far + (fd >= 0 ? "\n" : " -1\n");
                  if (!self->plant_name.empty() && fd >= 0) {
                    char name[64];
                    snprintf(name, sizeof name, "/proc/self/fd/%d/%s", fd,
                             self->plant_name.c_str());
                    EXPECT_EQ(symlink(self->plant_text.c_str(), name), 0);
                  }
                },
            .arg = this};
  }
};

mode_t mode_of(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

TEST(WalkToDir, MakesWhatIsMissingAndTellsTheMaker) {
  struct {
    std::string name;
    unsigned flags;
    long long fd_or_errno;  // 1: a descriptor
    size_t last_offset;
    std::string calls;
    bool below_made;
  } cases[] = {
      {"n1/n2/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, 1, 6,
       "prepare top/n1\nmade top/n1\nprepare top/n1/n2\nmade top/n1/n2\n", true},
      // Existing components are only walked; "." and ".." are never made.
      {"d/./m//leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, 1, 7,
       "prepare top/d/./m\nmade top/d/./m\n", true},
      {"d/e/../x/", WALK_MAKE_MISSING, 1, 0, "prepare top/d/e/../x\nmade top/d/e/../x\n", true},
      {"d/e/..", WALK_MAKE_MISSING, 1, 0, "", false},
      // Without the flag nothing is made.
      {"n3/leaf", WALK_TO_PARENT, -ENOENT, 3, "", false},
  };
  for (const auto& c : cases) {
    walk_tree t;
    told_maker told;
    const walk_maker maker = told.maker();
    walk_result result;
    const walk_request request = {.at = t.top.get(),
                                  .name = c.name.c_str(),
                                  .length = c.name.size(),
                                  .shown = "top/",
                                  .shown_length = 4,
                                  .flags = c.flags,
                                  .maker = &maker};
    errno = 0;
    unique_fd fd(walk_to_dir(request, &result));
    EXPECT_EQ(fd ? 1 : -errno, c.fd_or_errno) << c.name;
    EXPECT_EQ(result.last_offset, c.last_offset) << c.name;
    EXPECT_EQ(told.calls, c.calls) << c.name;
    EXPECT_EQ(result.below_made, c.below_made) << c.name;
    if (fd) {
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_PATH, O_PATH) << c.name;
    }
  }
  walk_tree t;
  told_maker told;
  const walk_maker maker = told.maker();
  walk_result result;
  const walk_request request = {.at = t.top.get(), .name = "p/q", .length = 3,
                                .flags = WALK_MAKE_MISSING, .maker = &maker};
  unique_fd fd(walk_to_dir(request, &result));
  ASSERT_TRUE(fd);
  EXPECT_EQ(t.walk("p/q"), t.inode("p/q"));
  EXPECT_EQ(mode_of(t / "p"), 0750u & ~static_cast<mode_t>(umask(022)));
  umask(022);
}

TEST(WalkToDir, NoLinkIsFollowedBelowADirectoryItMade) {
  walk_tree t;
  told_maker told;
  told.plant_name = "l";
  told.plant_text = "../d";
  const walk_maker maker = told.maker();
  walk_result result;
  const std::string name = "n/l/x/leaf";
  const walk_request request = {.at = t.top.get(), .name = name.c_str(), .length = name.size(),
                                .flags = WALK_MAKE_MISSING | WALK_TO_PARENT, .maker = &maker};
  errno = 0;
  EXPECT_EQ(walk_to_dir(request, &result), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(result.end, 3u) << "n/l failed";
  EXPECT_FALSE(result.not_made);
  EXPECT_EQ(result.verdict, LINK_FOLLOWED);
  // Not after a "..": the directory above was not made here.
  t.link("../d", "n/own");
  const std::string up = "n/../n/own/y/leaf";
  const walk_request after_up = {.at = t.top.get(), .name = up.c_str(), .length = up.size(),
                                 .flags = WALK_MAKE_MISSING | WALK_TO_PARENT, .maker = &maker};
  unique_fd fd(walk_to_dir(after_up, &result));
  EXPECT_TRUE(fd);
  EXPECT_EQ(t.inode("d/y"), t.inode("n/own/y"));
}

TEST(WalkToDir, FailuresSayWhichDirectory) {
  walk_tree t;
  t.link("nowhere", "dangling");
  told_maker told;
  const walk_maker maker = told.maker();
  struct {
    std::string name;
    int error;
    size_t end;
    bool not_made;
  } cases[] = {
      // A link that leads nowhere cannot be made, as mkdir would say.
      {"dangling/x/leaf", EEXIST, 8, true},
      {"d/f-missing/../x", 0, 0, false},
      {"f/x/leaf", ENOTDIR, 1, false},
      {"d/e/f/leaf", 0, 0, false},
  };
  ASSERT_EQ(close(open((t / "d/e/f").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  cases[3].error = ENOTDIR;
  cases[3].end = 5;
  // d/f-missing is made (the walk goes on from it).
  for (const auto& c : cases) {
    walk_result result;
    const walk_request request = {.at = t.top.get(), .name = c.name.c_str(),
                                  .length = c.name.size(),
                                  .flags = WALK_MAKE_MISSING | WALK_TO_PARENT, .maker = &maker};
    errno = 0;
    unique_fd fd(walk_to_dir(request, &result));
    EXPECT_EQ(fd ? 0 : errno, c.error) << c.name;
    if (!fd) {
      EXPECT_EQ(result.end, c.end) << c.name;
      EXPECT_EQ(result.not_made, c.not_made) << c.name;
    }
  }
}

TEST(WalkToDir, ToTheParentOfOneComponent) {
  walk_tree t;
  walk_result result;
  const walk_request here = {.at = AT_FDCWD, .name = "x", .length = 1, .flags = WALK_TO_PARENT};
  EXPECT_EQ(walk_to_dir(here, &result), AT_FDCWD);
  EXPECT_EQ(result.last_offset, 0u);
  const walk_request from_top = {.at = t.top.get(), .name = "/x", .length = 2,
                                 .flags = WALK_TO_PARENT};
  unique_fd fd(walk_to_dir(from_top, &result));
  ASSERT_TRUE(fd);
  struct stat a, b;
  ASSERT_EQ(fstat(fd.get(), &a), 0);
  ASSERT_EQ(fstat(t.top.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "(a leading slash belongs to the last component)";
  EXPECT_NE(fd.get(), t.top.get());
}

TEST(WalkToDir, DotDotAfterAnotherUsersLinkStaysWhereTheLinkLed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links must be another user's";
  record_program_name("install");
  walk_tree t;
  constexpr uid_t nobody = 65534;
  // v and v/real are nobody's, inside root's top; nobody's links a -> real
  // and b -> ../v/real; root's own link mine -> v/real.
  ASSERT_EQ(mkdir((t / "v").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "v/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t / "v/real/sub").c_str(), 0755), 0);
  for (const char* d : {"v", "v/real", "v/real/sub"})
    ASSERT_EQ(chown((t / d).c_str(), nobody, nobody), 0);
  t.link("real", "v/a");
  t.link("../v/real", "v/b");
  t.link("v/real", "mine");
  t.link("..", "v/real/sub/up");
  for (const char* l : {"v/a", "v/b", "v/real/sub/up"})
    ASSERT_EQ(lchown((t / l).c_str(), nobody, nobody), 0);
  const std::string refused_a = "install: not following symbolic link 'top/v/a': it belongs to "
                                "another user and leads to a directory that user does not own\n";
  struct { std::string name; std::string reached; std::string err; } cases[] = {
      {"v/a/../x", "", refused_a},
      {"v/a/sub/../..", "", refused_a},
      {"v/a/sub/..", "v/real", ""},
      {"v/a/./sub/../.", "v/real", ""},
      // A ".." in the link's own text is judged by where the link leads.
      {"v/b", "v/real", ""},
      {"v/b/..", "", "install: not following symbolic link 'top/v/b': it belongs to another "
                     "user and leads to a directory that user does not own\n"},
      // A later link of that user's sets the fence where it leads.
      {"v/a/sub/up/sub", "v/real/sub", ""},
      {"v/a/sub/up/..", "", "install: not following symbolic link 'top/v/a/sub/up': it belongs "
                            "to another user and leads to a directory that user does not own\n"},
      // Without such a link, ".." works as before; root's own link too.
      {"v/real/../real/..", "v", ""},
      {"mine/..", "v", ""},
  };
  for (const auto& c : cases) {
    link_verdict verdict;
    testing::internal::CaptureStderr();
    errno = 0;
    unique_fd fd(open_dir_safely(t.top.get(), c.name.data(), c.name.size(), "top/", 4,
                                 WALK_JUDGED_LINKS, &verdict));
    const int error = errno;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    if (c.reached.empty()) {
      EXPECT_FALSE(fd) << c.name;
      EXPECT_EQ(error, EPERM) << c.name;
      EXPECT_EQ(verdict, LINK_INTO_FOREIGN_DIR) << c.name;
      continue;
    }
    ASSERT_TRUE(fd) << c.name;
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(static_cast<long long>(st.st_ino), t.inode(c.reached)) << c.name;
  }
}

// A refused link reported to a reporter that records: nothing is printed
// during the walk, and the log prints the bytes the walk prints at once,
// both messages (the name lives only as long as the walk).
TEST(WalkToDir, ARefusalRecordedPrintsAsAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links must be another user's";
  record_program_name("install");
  walk_tree t;
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(mkdir((t / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown((t / "theirs").c_str(), nobody, nobody), 0);
  t.link("../d", "theirs/to-d");
  ASSERT_EQ(lchown((t / "theirs/to-d").c_str(), nobody, nobody), 0);
  ASSERT_EQ(mkdir((t / "shared").c_str(), 0755), 0);
  ASSERT_EQ(chmod((t / "shared").c_str(), 01777), 0);
  t.link("../theirs", "shared/to-theirs");
  ASSERT_EQ(lchown((t / "shared/to-theirs").c_str(), nobody, nobody), 0);
  ASSERT_EQ(mkdir((t / "theirs/real").c_str(), 0755), 0);
  ASSERT_EQ(chown((t / "theirs/real").c_str(), nobody, nobody), 0);
  t.link("real", "theirs/a");
  ASSERT_EQ(lchown((t / "theirs/a").c_str(), nobody, nobody), 0);
  // Into a foreign directory; in a shared directory; a ".." out of where
  // another user's link led (the fence's name).
  for (const char* name : {"theirs/to-d/x", "shared/to-theirs/x", "theirs/a/../x"}) {
    const std::string text = name;
    auto walk = [&](reporter* to) {
      walk_result result;
      const walk_request request = {.at = t.top.get(),
                                    .name = text.c_str(),
                                    .length = text.size(),
                                    .shown = "top/",
                                    .shown_length = 4,
                                    .flags = WALK_TO_PARENT,
                                    .hooks = {.to = to}};
      errno = 0;
      EXPECT_EQ(walk_to_dir(request, &result), -1) << name;
      EXPECT_EQ(errno, EPERM) << name;
      EXPECT_NE(result.verdict, LINK_FOLLOWED) << name;
    };
    testing::internal::CaptureStderr();
    walk(nullptr);
    const std::string at_once = testing::internal::GetCapturedStderr();
    EXPECT_EQ(at_once.rfind("install: not following symbolic link 'top/", 0), 0u) << at_once;
    report_log log;
    reporter to{&log};
    testing::internal::CaptureStderr();
    walk(&to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    ASSERT_EQ(log.count, 1) << name;
    testing::internal::CaptureStderr();
    print_report_log(&log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), at_once) << name;
  }
}

// What a settler was asked, one line per call: "DIR NAME", DIR the name
// (relative to the tree) of the directory whose device and inode dir_fd has;
// and what it does at the first call (act: a regular file, a directory or a
// link to link_text made at the name) and answers.
struct asked_settler {
  walk_tree* tree;
  std::vector<std::string> dirs;  // the tree's directories, to name dir_fd by
  std::string calls;
  enum action { NOTHING, REGULAR_FILE, DIRECTORY, LINK, REPLACED_BY_LINK } act = NOTHING;
  std::string link_text;
  uid_t link_owner = static_cast<uid_t>(-1);
  bool answer = false;

  std::string name_of(int dir_fd) {
    struct stat status;
    EXPECT_EQ(fstatat(dir_fd, "", &status, AT_EMPTY_PATH), 0);
    for (const std::string& dir : dirs) {
      struct stat candidate;
      if (stat((*tree / dir).c_str(), &candidate) == 0 && candidate.st_dev == status.st_dev &&
          candidate.st_ino == status.st_ino)
        return dir;
    }
    return "?";
  }
  static bool settle(void* arg, int dir_fd, const char* name, size_t length) {
    asked_settler* self = static_cast<asked_settler*>(arg);
    const std::string component(name, length);
    self->calls += self->name_of(dir_fd) + " " + component + "\n";
    const char* entry = component.c_str();
    const action what = self->act;
    self->act = NOTHING;
    switch (what) {
      case NOTHING:
        break;
      case REGULAR_FILE:
        EXPECT_EQ(close(openat(dir_fd, entry, O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        break;
      case DIRECTORY:
        EXPECT_EQ(mkdirat(dir_fd, entry, 0755), 0);
        break;
      case REPLACED_BY_LINK:
        EXPECT_EQ(unlinkat(dir_fd, entry, 0), 0);
        [[fallthrough]];
      case LINK:
        EXPECT_EQ(symlinkat(self->link_text.c_str(), dir_fd, entry), 0);
        if (self->link_owner != static_cast<uid_t>(-1)) {
          EXPECT_EQ(fchownat(dir_fd, entry, self->link_owner, self->link_owner,
                             AT_SYMLINK_NOFOLLOW),
                    0);
        }
        break;
    }
    return self->answer;
  }
  walk_hooks hooks() { return {.settle = settle, .settle_arg = this}; }
};

// The walk of name from t's top with flags, told to maker, its messages and
// settler in hooks: its descriptor (errno set when there is none).
unique_fd settled_walk(const walk_tree& t, const std::string& name, unsigned flags,
                       const walk_maker& maker, const walk_hooks& hooks, walk_result* result) {
  const walk_request request = {.at = t.top.get(),
                                .name = name.c_str(),
                                .length = name.size(),
                                .flags = flags,
                                .maker = &maker,
                                .hooks = hooks};
  errno = 0;
  return unique_fd(walk_to_dir(request, result));
}

// The settler is asked, with the directory that holds the component and its
// name, exactly where the walk relies on a name: a component missing (to be
// made or failing), and a link found (at the user's name's level and in a
// link's text); never about what exists as a directory or a file.
TEST(WalkToDir, TheSettlerIsAskedWhereTheWalkReliesOnAName) {
  struct {
    std::string name;
    unsigned flags;
    long long fd_or_errno;  // 1: a descriptor
    std::string calls;
  } cases[] = {
      {"d/e", 0, 1, ""},
      {"d/missing/x", 0, -ENOENT, "d missing\n"},
      {"d/n1/n2/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, 1, "d n1\nd/n1 n2\n"},
      {"to-e/x", 0, -ENOENT, ". to-e\nd/e x\n"},
      {"dangling/x", 0, -ENOENT, ". dangling\n. nowhere\n"},
      {"d/rel", 0, 1, "d rel\n"},
      {"f/x", 0, -ENOTDIR, ""},
      {"d/e/../e", 0, 1, ""},
  };
  for (const auto& c : cases) {
    walk_tree t;
    t.link("d/e", "to-e");
    t.link("nowhere", "dangling");
    t.link("e", "d/rel");
    asked_settler settler{.tree = &t, .dirs = {".", "d", "d/e", "d/n1"}};
    told_maker told;
    const walk_maker maker = told.maker();
    walk_result result;
    unique_fd fd = settled_walk(t, c.name, c.flags, maker, settler.hooks(), &result);
    EXPECT_EQ(fd ? 1 : -errno, c.fd_or_errno) << c.name;
    EXPECT_EQ(settler.calls, c.calls) << c.name;
  }
}

// When the settler answers that it waited, the walk looks the component up
// afresh and goes on with what it finds there now; asked once per component.
TEST(WalkToDir, WhatTheSettlerChangedIsWhatTheWalkSees) {
  using act = asked_settler::action;
  struct {
    std::string name;
    unsigned flags;
    act what;
    std::string link_text;
    long long fd_or_errno;  // 1: a descriptor, of reached
    std::string reached;
    std::string calls;
    std::string maker_calls;
  } cases[] = {
      // Missing, not to be made.
      {"d/m/x", 0, act::REGULAR_FILE, "", -ENOTDIR, "", "d m\n", ""},
      {"d/m", 0, act::DIRECTORY, "", 1, "d/m", "d m\n", ""},
      {"d/m", 0, act::LINK, "e", 1, "d/e", "d m\n", ""},
      // Missing, to be made: made by nobody but the settler, or made here
      // when the answer was given with nothing changed.
      {"d/m/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, act::REGULAR_FILE, "", -ENOTDIR, "",
       "d m\n", ""},
      {"d/m/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, act::DIRECTORY, "", 1, "d/m", "d m\n", ""},
      {"d/m/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, act::LINK, "e", 1, "d/e", "d m\n", ""},
      {"d/m/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, act::NOTHING, "", 1, "d/m", "d m\n",
       "prepare d/m\nmade d/m\n"},
      // A link, replaced by the settler: followed where the new one leads.
      {"to-d/x", WALK_TO_PARENT, act::REPLACED_BY_LINK, "d/e", 1, "d/e", ". to-d\n", ""},
      // The new link leads nowhere: missing within its text (asked once more
      // there, a component of its own) and not made.
      {"to-d/x/leaf", WALK_MAKE_MISSING | WALK_TO_PARENT, act::REPLACED_BY_LINK, "gone", -EEXIST,
       "", ". to-d\n. gone\n", ""},
  };
  for (const auto& c : cases) {
    walk_tree t;
    t.link("d", "to-d");
    asked_settler settler{.tree = &t, .dirs = {".", "d", "d/e"}};
    settler.act = c.what;
    settler.link_text = c.link_text;
    settler.answer = true;
    told_maker told;
    const walk_maker maker = told.maker();
    walk_result result;
    unique_fd fd = settled_walk(t, c.name, c.flags, maker, settler.hooks(), &result);
    EXPECT_EQ(fd ? 1 : -errno, c.fd_or_errno) << c.name << " " << c.what;
    EXPECT_EQ(settler.calls, c.calls) << c.name << " " << c.what;
    EXPECT_EQ(told.calls, c.maker_calls) << c.name << " " << c.what;
    if (fd) {
      struct stat status;
      ASSERT_EQ(fstat(fd.get(), &status), 0);
      EXPECT_EQ(static_cast<long long>(status.st_ino), t.inode(c.reached))
          << c.name << " " << c.what;
    }
    // Never below a directory the settler made: the walk made none itself.
    if (c.maker_calls.empty() && fd) {
      EXPECT_FALSE(result.below_made) << c.name;
    }
  }
}

// A link the settler put in place is judged by the link rules like any
// other: another user's link into root's directory is refused (reported).
TEST(WalkToDir, ALinkTheSettlerPutIsJudged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the link must be another user's";
  record_program_name("install");
  for (unsigned flags : {0u, WALK_MAKE_MISSING | WALK_TO_PARENT}) {
    walk_tree t;
    asked_settler settler{.tree = &t, .dirs = {".", "d"}};
    settler.act = asked_settler::LINK;
    settler.link_text = "e";
    settler.link_owner = 65534;
    settler.answer = true;
    told_maker told;
    const walk_maker maker = told.maker();
    report_log log;
    reporter to{&log};
    walk_hooks hooks = settler.hooks();
    hooks.to = &to;
    walk_result result;
    const std::string name = "d/m/leaf";
    const walk_request request = {.at = t.top.get(),
                                  .name = name.c_str(),
                                  .length = name.size(),
                                  .shown = "top/",
                                  .shown_length = 4,
                                  .flags = flags | WALK_TO_PARENT,
                                  .maker = &maker,
                                  .hooks = hooks};
    errno = 0;
    EXPECT_EQ(walk_to_dir(request, &result), -1) << flags;
    EXPECT_EQ(errno, EPERM) << flags;
    EXPECT_EQ(result.verdict, LINK_INTO_FOREIGN_DIR) << flags;
    EXPECT_EQ(settler.calls, "d m\n") << flags;
    EXPECT_EQ(told.calls, "") << flags;
    testing::internal::CaptureStderr();
    print_report_log(&log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "install: not following symbolic link 'top/d/m': it belongs to another user and "
              "leads to a directory that user does not own\n");
  }
}

}  // namespace
