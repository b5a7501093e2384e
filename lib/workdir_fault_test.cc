// SPDX-License-Identifier: MIT
// Failures of the working-directory facility that need a hostile process
// state: a child that cannot be started, a child whose end cannot be waited
// for, and records in states that no normal use leaves them in.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/workdir.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

const uid_t nobody_id = 65534;

std::string current_dir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "?";
}

// A scratch directory with an empty subdirectory "start" (and "start/a")
// that a test child enters without read permission on it.
struct unreadable_start {
  test_support::scratch_dir dir{"marl-workdir-fault"};
  std::string start = dir / "start";
  unreadable_start() {
    chmod(dir.path.c_str(), 0755);
    mkdir(start.c_str(), 0755);
    mkdir((start + "/a").c_str(), 0777);
  }
  // In a forked child: becomes nobody when root (root reads any directory),
  // then enters start with its read bit removed. False when that fails.
  bool enter() const {
    if (geteuid() == 0) {
      if (chown(start.c_str(), nobody_id, nobody_id) != 0 ||
          setresgid(nobody_id, nobody_id, nobody_id) != 0 ||
          setresuid(nobody_id, nobody_id, nobody_id) != 0)
        return false;
    }
    return chmod(start.c_str(), 0300) == 0 && chdir(start.c_str()) == 0;
  }
};

// A check inside a forked child: names the failed condition on standard
// error and ends the child with status 1.
#define CHILD_CHECK(condition)                                               \
  do {                                                                       \
    if (!(condition)) {                                                      \
      fprintf(stderr, "line %d: failed: %s (errno %d)\n", __LINE__, #condition, errno); \
      return 1;                                                              \
    }                                                                        \
  } while (0)

TEST(SaveWdFault, ChildThatCannotBeStartedLeavesTheWorkHere) {
  unreadable_start s;
  auto r = child_process::run([&] {
    CHILD_CHECK(s.enter());
    // No process may be added for this user: the fork fails with EAGAIN.
    struct rlimit none = {0, 0};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &none) == 0);
    saved_wd wd;
    savewd_init(&wd);
    CHILD_CHECK(savewd_chdir(&wd, "a", 0, nullptr) == 0);
    CHILD_CHECK(wd.state == WD_FAILED && wd.val.error_code == EAGAIN);
    CHILD_CHECK(current_dir() == s.start + "/a");
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EAGAIN);
    savewd_finish(&wd);
    CHILD_CHECK(wd.state == WD_FINISHED);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SaveWdFault, ChildThatCannotBeWaitedForFailsTheRestore) {
  unreadable_start s;
  auto r = child_process::run([&] {
    CHILD_CHECK(s.enter());
    // Ended children are reaped at once: waitpid finds none (ECHILD).
    signal(SIGCHLD, SIG_IGN);
    saved_wd wd;
    savewd_init(&wd);
    int changed = savewd_chdir(&wd, "a", 0, nullptr);
    // The worker is in "a"; its status never reaches the parent.
    if (changed == 0 && wd.val.child == 0) savewd_restore(&wd, 4);
    CHILD_CHECK(changed == -2 && wd.state == WD_CHILD && wd.val.child > 0);
    CHILD_CHECK(current_dir() == s.start);
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == ECHILD);
    CHILD_CHECK(wd.state == WD_FAILED && wd.val.error_code == ECHILD);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SaveWdFault, DescriptorOpenedForTheTargetIsNotHandedOutWhenAChildWorks) {
  unreadable_start s;
  auto r = child_process::run([&] {
    CHILD_CHECK(s.enter());
    saved_wd wd;
    savewd_init(&wd);
    int opened[2] = {-7, -7};
    int changed = savewd_chdir(&wd, "a", 0, opened);
    // The worker gets the descriptor opened for "a" ...
    if (changed == 0 && wd.val.child == 0) savewd_restore(&wd, opened[0] >= 0 ? 6 : 7);
    // ... the parent has closed its copy and hands out none.
    CHILD_CHECK(changed == -2 && opened[0] == -1);
    CHILD_CHECK(savewd_restore(&wd, 0) == 6);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SaveWdFault, WorkerWhoseOutputFailedEarlierFailsWithoutSystemText) {
  unreadable_start s;
  auto r = child_process::run([&] {
    CHILD_CHECK(s.enter());
    int full = open("/dev/full", O_WRONLY);
    CHILD_CHECK(full >= 0 && dup2(full, 1) == 1);
    close(full);
    saved_wd wd;
    savewd_init(&wd);
    int changed = savewd_chdir(&wd, "a", 0, nullptr);
    if (changed == 0 && wd.val.child == 0) {
      // Unbuffered: the write fails at once and leaves nothing to flush.
      setvbuf(stdout, nullptr, _IONBF, 0);
      fputs("lost", stdout);
      savewd_restore(&wd, 0);
    }
    CHILD_CHECK(changed == -2);
    int status = savewd_restore(&wd, 0);
    savewd_finish(&wd);
    return status;
  });
  EXPECT_EQ(r.status, 1);
  // The worker's message, naming no system error.
  EXPECT_TRUE(r.err.ends_with(": write error\n")) << r.err;
  EXPECT_EQ(r.err.find("No space"), std::string::npos) << r.err;
}

TEST(SaveWdFault, RecordInNoKnownStateIsNotRestored) {
  saved_wd wd;
  savewd_init(&wd);
  wd.state = static_cast<saved_wd_state>(9);
  EXPECT_EQ(savewd_restore(&wd, 0), -1);
}

}  // namespace
