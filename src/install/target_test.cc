// SPDX-License-Identifier: MIT
#include "src/install/target.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(OpenTargetDirectory, DotOnlyNamesNeedNoDescriptor) {
  // ".//.//" covers runs of slashes between components as well as at the end.
  for (const char* name : {".", "./", "./.", ".//.//", "././."}) {
    errno = 0;
    EXPECT_EQ(open_target_directory(name), AT_FDCWD) << name;
  }
}

TEST(OpenTargetDirectory, OtherNamesAreOpenedAsPathHandles) {
  // "./.." begins like a dot-only name and is turned down only at its second component.
  for (const char* name : {"..", "/", "/.", "./.."}) {
    int fd = open_target_directory(name);
    ASSERT_GE(fd, 0) << name;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_PATH) << name;
    close(fd);
  }
}

TEST(OpenTargetDirectory, FailuresKeepTheError) {
  // "" and ".x" must fail in the walk instead of passing for the current directory.
  // "/etc/passwd/." shows that a final "." does not make a regular file acceptable.
  struct { const char* name; int error; } cases[] = {
      {"", ENOENT}, {"./no-such-dir-here", ENOENT}, {"/etc/passwd", ENOTDIR},
      {".x", ENOENT}, {"/etc/passwd/.", ENOTDIR}};
  for (const auto& c : cases) {
    // Cleared so that an error left by the row before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(open_target_directory(c.name), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

// What a settler was asked: the names, one a line; it answers no.
struct name_settler {
  std::string calls;
  static bool settle(void* arg, int, const char* name, size_t length) {
    static_cast<name_settler*>(arg)->calls += std::string(name, length) + "\n";
    // The answer no does not stop a walk by itself: "own" is still followed below, and "missing"
    // ends in ENOENT.
    return false;
  }
};

// The hooks reach both walks of the last operand: the settler is asked on
// the way to its directory and to itself, and a refused link is reported to
// the reporter given, printing then what is printed at once.
TEST(OpenLastOperand, TheHooksReachBothWalks) {
  record_program_name("install");
  test_support::scratch_dir scratch("marl-target", 0755);
  ASSERT_EQ(mkdir((scratch / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (scratch / "own").c_str()), 0);
  name_settler settler;
  report_log log;
  reporter to{&log};
  const walk_hooks hooks = {.to = &to, .settle = name_settler::settle, .settle_arg = &settler};
  last_operand_walk walk;
  // The directory's walk: "own" is a link; the operand's own: "missing".
  std::string name = scratch / "own/missing";
  errno = 0;
  EXPECT_EQ(open_last_operand(name.c_str(), true, &walk, &hooks), -1);
  EXPECT_EQ(errno, ENOENT);
  // The directory was reached although the operand does not exist, so its descriptor is open and
  // must be closed here.
  ASSERT_GE(walk.parent_fd, 0);
  close(walk.parent_fd);
  // "own" comes from the walk to the directory, "missing" from the one that starts there. The
  // existing directories on the way are not asked about.
  EXPECT_EQ(settler.calls, "own\nmissing\n");
  // Without as_target only the directory's walk.
  settler.calls.clear();
  name = scratch / "d/nothing/x";
  // The walk stops at "nothing", so "x" is never reached.
  EXPECT_EQ(open_last_operand(name.c_str(), false, &walk, &hooks), -1);
  EXPECT_EQ(walk.parent_fd, -1);
  EXPECT_EQ(walk.parent_errno, ENOENT);
  EXPECT_EQ(settler.calls, "nothing\n");
  // A missing name is left to the caller to report; only refused links go to the reporter.
  EXPECT_EQ(log.count, 0);
  // Giving a link to another user takes root.
  if (geteuid() != 0) return;
  // Another user's links into root's directory, in each walk.
  ASSERT_EQ(symlink("d", (scratch / "theirs").c_str()), 0);
  ASSERT_EQ(lchown((scratch / "theirs").c_str(), 65534, 65534), 0);
  // In "theirs/x" the link is met on the way to the directory; in "theirs" it is the last
  // component, met by the second walk.
  for (const char* operand : {"theirs/x", "theirs"}) {
    name = scratch / operand;
    testing::internal::CaptureStderr();
    // Without hooks the refusal is printed at once; that text is the model for the logged one
    // below.
    unique_fd fd(open_last_operand(name.c_str(), true, &walk, nullptr));
    const std::string at_once = testing::internal::GetCapturedStderr();
    // Open only for "theirs", whose directory was reached; for "theirs/x" it is -1.
    if (walk.parent_fd >= 0) close(walk.parent_fd);
    EXPECT_FALSE(fd) << operand;
    EXPECT_TRUE(walk.refused) << operand;
    EXPECT_NE(at_once, "") << operand;
    testing::internal::CaptureStderr();
    fd.reset(open_last_operand(name.c_str(), true, &walk, &hooks));
    // With a log in the reporter nothing may be printed yet.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << operand;
    if (walk.parent_fd >= 0) close(walk.parent_fd);
    EXPECT_TRUE(walk.refused) << operand;
    EXPECT_EQ(log.count, 1) << operand;
    // Overwrites the operand before the log is printed: a log that kept only a pointer to the name
    // would now print X's.
    name.assign(name.size(), 'X');
    testing::internal::CaptureStderr();
    // Printing must also empty the log, as the second operand expects a count of 1 again.
    print_report_log(&log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), at_once) << operand;
  }
}

TEST(JoinDirAndName, SeparatorRules) {
  // tail is the offset of the name in the result, just after any separator: 4 for "dir/a", and 3
  // for "///a", where the slashes belong to dir.
  struct { const char* dir; const char* name; const char* joined; size_t tail; } cases[] = {
      {"dir", "a", "dir/a", 4},
      {"dir/", "a", "dir/a", 4},
      {"dir///", "a", "dir/a", 4},
      {"a/b", "c", "a/b/c", 4},
      {"/usr/local/bin", "prog", "/usr/local/bin/prog", 15},
      {"/", "a", "/a", 1},
      {"///", "a", "///a", 3},
      {"", "a", "a", 0},
      {"", "/a", "./a", 1},
      {"/", "/a", "/./a", 2},
      {"d", "/a", "d/a", 1},
      {".", "a", "./a", 2},
      {"d", "", "d/", 2},
  };
  for (const auto& c : cases) {
    char* tail = nullptr;
    char* joined = join_dir_and_name(c.dir, c.name, &tail);
    EXPECT_STREQ(joined, c.joined) << c.dir << " + " << c.name;
    EXPECT_EQ(static_cast<size_t>(tail - joined), c.tail) << c.dir << " + " << c.name;
    // For the empty name, tail points at the terminator of "d/".
    EXPECT_STREQ(tail, c.name);
    // No room was given, so each result is allocated and belongs to the test.
    free(joined);
  }
}

}  // namespace
