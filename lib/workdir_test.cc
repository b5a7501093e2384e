// SPDX-License-Identifier: MIT
#include "lib/workdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// Tests the saved working-directory record and the operand loop built on it, in real processes
// rather than mocks. Apart from the precondition checks at the end, a scenario runs as a lambda in
// a forked child, so its changes of directory, user, limits and signal handling never touch the
// test runner. The child reports through its exit status and captured standard error, and the
// parent then looks at the files it left behind. The operand tests share one action that drops a
// marker file named after its process, which shows afterwards which process did the work and where
// it came from.
const uid_t nobody_id = 65534;

// A check inside a forked child: prints the failed condition and fails it.
#define CHILD_CHECK(condition)                                                     \
  do {                                                                             \
    if (!(condition)) {                                                            \
      fprintf(stderr, "%s:%d: failed: %s (errno %d)\n", __FILE__, __LINE__, #condition, \
              errno);                                                              \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& name) {
  FILE* file = fopen(name.c_str(), "r");
  return file ? child_process::read_all(file) : std::string();
}

// The "?" given on failure equals no absolute path, so a comparison with an expected directory
// then fails.
std::string current_dir() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : "?";
}

// Scratch directories here are ones that everyone may enter.
using test_support::scratch_dir;

// wait_status is the raw value from waitpid and has to be decoded with WIFEXITED, WTERMSIG and the
// like. The pid lets a test tell work done by the forked process itself from work done by children
// of its own.
struct child_outcome {
  int wait_status;
  pid_t pid;
  std::string out, err;
};

// Runs body in a forked child whose standard output and error go to files
// (stdout_name, when given, replaces the output file). With unreadable_dir,
// the child runs there without read permission on it: as nobody when this
// process is root, else by removing the read bits.
child_outcome run_forked(const scratch_dir& dir, const std::function<int()>& body,
                         const char* start = nullptr, const char* stdout_name = nullptr) {
  std::string out_name = dir / "stdout", err_name = dir / "stderr";
  // Text still buffered at the fork would be copied into the child and written a second time when
  // the child flushes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Both files are opened before any change of user or directory, while the child still has the
    // rights of the test process.
    int out = open(stdout_name ? stdout_name : out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (start) {
      std::string start_dir = dir / start;
      if (geteuid() == 0) {
        // The order matters: chown needs root, and the group must change while the process is
        // still root, because setresuid gives up the right to do so. Owning the directory is what
        // lets nobody run the chmod below.
        if (chown(start_dir.c_str(), nobody_id, nobody_id) != 0 ||
            setresgid(nobody_id, nobody_id, nobody_id) != 0 ||
            setresuid(nobody_id, nobody_id, nobody_id) != 0)
          _exit(120);
      }
      // Mode 0300 leaves write and search permission, so the child can enter the directory and
      // create entries but cannot open it for reading. Statuses 120 to 122 mark a failed setup,
      // apart from the small numbers that the bodies return.
      if (chmod(start_dir.c_str(), 0300) != 0 || chdir(start_dir.c_str()) != 0) _exit(121);
    } else if (chdir(dir.path.c_str()) != 0) {
      _exit(122);
    }
    int status = body();
    // _exit does not flush stdio buffers, so output the body left in stdout would be lost without
    // this.
    fflush(stdout);
    _exit(status);
  }
  child_outcome outcome{};
  outcome.pid = pid;
  waitpid(pid, &outcome.wait_status, 0);
  // A replaced output is not read back, and out stays empty; reading /dev/full, for one, yields
  // null bytes without end.
  if (!stdout_name) outcome.out = read_file(out_name);
  outcome.err = read_file(err_name);
  return outcome;
}

// Adds the child's standard error to a failure, so the condition printed by CHILD_CHECK shows up
// in the test report.
#define EXPECT_EXITED(outcome, status)                                  \
  do {                                                                  \
    EXPECT_TRUE(WIFEXITED((outcome).wait_status)) << (outcome).err;     \
    EXPECT_EQ(WEXITSTATUS((outcome).wait_status), status) << (outcome).err; \
  } while (0)

TEST(SaveWd, ChangeAndRestore) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "a").c_str(), 0755);
  mkdir((dir / "a/b").c_str(), 0755);
  auto outcome = run_forked(dir, [&] {
    saved_wd wd;
    savewd_init(&wd);
    // Restoring before any move succeeds and leaves the record in its initial state.
    CHILD_CHECK(savewd_restore(&wd, 0) == 0 && wd.state == WD_INITIAL);
    CHILD_CHECK(savewd_chdir(&wd, "a", 0, nullptr) == 0);
    CHILD_CHECK(wd.state == WD_MOVED && wd.val.saved_fd > 2);
    // Kept aside because the number is needed after savewd_finish, to show that the descriptor was
    // closed.
    int saved_fd = wd.val.saved_fd;
    // A second move keeps the first saved directory: the single restore below leads from a/b
    // straight back to the top, not to a.
    CHILD_CHECK(savewd_chdir(&wd, "b", CHDIR_NOFOLLOW, nullptr) == 0);
    CHILD_CHECK(current_dir() == dir / "a/b" && wd.state == WD_MOVED);
    CHILD_CHECK(savewd_restore(&wd, 0) == 0);
    CHILD_CHECK(wd.state == WD_SAVED && current_dir() == dir.path);
    // Restoring again with no move in between is harmless and changes no state.
    CHILD_CHECK(savewd_restore(&wd, 0) == 0 && wd.state == WD_SAVED);
    savewd_finish(&wd);
    CHILD_CHECK(wd.state == WD_FINISHED);
    CHILD_CHECK(fcntl(saved_fd, F_GETFD) == -1 && errno == EBADF);
    return 0;
  });
  EXPECT_EXITED(outcome, 0);
}

// With 0, 1 and 2 closed, a plain open would return one of them, and later standard output could
// land in the saved directory's descriptor. The body returns distinct numbers instead of using
// CHILD_CHECK, since standard error is closed too.
TEST(SaveWd, SavedDescriptorIsNeverStandard) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "a").c_str(), 0755);
  auto outcome = run_forked(dir, [&] {
    close(0);
    close(1);
    close(2);
    saved_wd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "a", 0, nullptr) != 0) return 2;
    if (wd.state != WD_MOVED || wd.val.saved_fd <= 2) return 3;
    if (fcntl(0, F_GETFD) != -1) return 4;  // nothing left open at 0
    return 0;
  });
  EXPECT_EXITED(outcome, 0);
}

// The two-element array receives the descriptor opened for the target, or -1, and then the error
// number of a failed open. A descriptor handed out belongs to the caller, hence the close calls
// here. Inode numbers are compared to prove that it refers to the directory "a".
TEST(SaveWd, ResultArrayAndOptionBits) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "a").c_str(), 0755);
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  auto outcome = run_forked(dir, [&] {
    saved_wd wd;
    savewd_init(&wd);
    struct stat a_status, fd_status;
    CHILD_CHECK(stat("a", &a_status) == 0);
    // Opened and kept: no change of directory, nothing saved.
    int result[2] = {-7, -7};
    CHILD_CHECK(savewd_chdir(&wd, "a", CHDIR_NOFOLLOW | CHDIR_SKIP_IF_OPENED, result) == 0);
    CHILD_CHECK(wd.state == WD_INITIAL && current_dir() == dir.path);
    CHILD_CHECK(fstat(result[0], &fd_status) == 0 && fd_status.st_ino == a_status.st_ino);
    close(result[0]);
    // A symlink is refused under CHDIR_NOFOLLOW, followed without it.
    errno = 0;
    CHILD_CHECK(savewd_chdir(&wd, "link", CHDIR_NOFOLLOW, result) == -1);
    // Either error is accepted because the kernel's answer for a symlink depends on the flags used
    // to open it.
    CHILD_CHECK(result[0] == -1 && result[1] == errno && (errno == ENOTDIR || errno == ELOOP));
    CHILD_CHECK(wd.state == WD_INITIAL && current_dir() == dir.path);
    CHILD_CHECK(savewd_chdir(&wd, "link", 0, result) == 0);
    CHILD_CHECK(current_dir() == dir / "a" && wd.state == WD_MOVED);
    CHILD_CHECK(fstat(result[0], &fd_status) == 0 && fd_status.st_ino == a_status.st_ino);
    close(result[0]);
    CHILD_CHECK(savewd_restore(&wd, 0) == 0 && current_dir() == dir.path);
    // Missing directory: -1 with the open's error.
    CHILD_CHECK(savewd_chdir(&wd, "missing", 0, result) == -1 && errno == ENOENT);
    CHILD_CHECK(result[0] == -1 && result[1] == ENOENT);
    CHILD_CHECK(savewd_chdir(&wd, "missing", 0, nullptr) == -1 && errno == ENOENT);
    // Failed moves leave the record as the last restore left it, so there is nothing new to undo.
    CHILD_CHECK(wd.state == WD_SAVED);
    savewd_finish(&wd);
    return 0;
  });
  EXPECT_EXITED(outcome, 0);
}

// Mode 0111 grants search but not read permission, so opening "d" fails with EACCES while chdir by
// name works. As no descriptor was obtained, CHDIR_SKIP_IF_OPENED does not prevent the change of
// directory.
TEST(SaveWd, UnreadableTargetIsEnteredByName) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  mkdir((dir / "start/d").c_str(), 0111);
  auto outcome = run_forked(dir, [&] {
    if (getuid() == 0) return 0;  // cannot happen: the child is not root
    saved_wd wd;
    savewd_init(&wd);
    // The starting directory has to be readable here so that it can be saved by descriptor;
    // otherwise the move would take the path tested with unreadable starts.
    chmod((dir / "start").c_str(), 0700);  // make the start readable again
    int result[2];
    CHILD_CHECK(savewd_chdir(&wd, "d", CHDIR_SKIP_IF_OPENED, result) == 0);
    CHILD_CHECK(result[0] == -1 && result[1] == EACCES);
    CHILD_CHECK(wd.state == WD_MOVED && current_dir() == dir / "start/d");
    CHILD_CHECK(savewd_restore(&wd, 0) == 0 && current_dir() == dir / "start");
    savewd_finish(&wd);
    return 0;
  }, "start");
  EXPECT_EXITED(outcome, 0);
}

TEST(SaveWd, FailedSaveAndFailedRestore) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "a").c_str(), 0755);
  mkdir((dir / "start").c_str(), 0755);
  mkdir((dir / "start/s").c_str(), 0755);
  // No descriptor left to save the starting directory with.
  auto outcome = run_forked(dir, [&] {
    // Allows descriptors 0 to 15; the dup loop then uses up the free ones until it fails.
    struct rlimit limit = {16, 16};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
    while (dup(0) >= 0) {
    }
    saved_wd wd;
    savewd_init(&wd);
    CHILD_CHECK(savewd_chdir(&wd, "a", 0, nullptr) == 0);
    // The move itself succeeds although the save failed. The error is stored in the record and
    // comes back from the later restore.
    CHILD_CHECK(wd.state == WD_FAILED && wd.val.error_code == EMFILE);
    CHILD_CHECK(current_dir() == dir / "a");
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EMFILE);
    savewd_finish(&wd);
    CHILD_CHECK(wd.state == WD_FINISHED);
    close(15);  // room for a coverage build to write its counts at the end
    return 0;
  });
  EXPECT_EXITED(outcome, 0);
  // The starting directory cannot be entered again.
  outcome = run_forked(dir, [&] {
    saved_wd wd;
    savewd_init(&wd);
    CHILD_CHECK(chmod((dir / "start").c_str(), 0700) == 0);
    CHILD_CHECK(savewd_chdir(&wd, "s", 0, nullptr) == 0 && wd.state == WD_MOVED);
    // Takes away search permission after the directory was saved. The open descriptor stays valid,
    // but changing to it is refused with EACCES. This works because the child is not root, which
    // would pass the permission check.
    CHILD_CHECK(chmod((dir / "start").c_str(), 0600) == 0);
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    CHILD_CHECK(wd.state == WD_FAILED && wd.val.error_code == EACCES);
    errno = 0;
    // The stored error is reported again on a repeated restore, and the process stays where it
    // was.
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    CHILD_CHECK(current_dir() == dir / "start/s");
    savewd_finish(&wd);
    return 0;
  }, "start");
  EXPECT_EXITED(outcome, 0);
}

// The for_each_dir_operand action of these tests: makes the operand, enters it and leaves a file "by-<pid>" with the directory it
// was entered from. A name ending in a digit returns that digit; "kill"
// dies from SIGUSR1; "print" writes its name to standard output; "slow..."
// takes 0.3 seconds.
int marker_action(char* operand, saved_wd* wd, void*) {
  // Has to be read before the move, since it becomes the marker's content.
  std::string entered_from = current_dir();
  // The result is ignored because the directory may exist already, made by the test or by an
  // earlier run.
  mkdir(operand, 0700);
  int moved = savewd_chdir(wd, operand, 0, nullptr);
  // -2 means that a child has taken over this operand. The parent has nothing to do, and the
  // child's own return value carries the result.
  if (moved == -2) return 0;
  if (moved != 0) return 9;
  std::string marker = "by-" + std::to_string(getpid());
  FILE* f = fopen(marker.c_str(), "w");
  if (!f) return 8;
  fputs(entered_from.c_str(), f);
  // Closed before the signal below can end the process, so that the marker's text is already
  // written out.
  fclose(f);
  std::string name = operand;
  if (name.ends_with("kill")) {
    // An ignored signal stays ignored across fork, so the default action is put back to make sure
    // that the process dies.
    signal(SIGUSR1, SIG_DFL);
    raise(SIGUSR1);
  }
  if (name.ends_with("print")) printf("%s\n", operand);
  if (name.starts_with("slow")) usleep(300000);
  // Examples: "b2" gives 2 and "slow3" gives 3, while "1print" ends in a letter and gives 0. The
  // operand must not be empty.
  char last = name.back();
  return last >= '0' && last <= '9' ? last - '0' : 0;
}

// The markers left in directory name: pid -> directory it was entered from.
std::map<pid_t, std::string> markers(const std::string& name) {
  std::map<pid_t, std::string> found;
  DIR* d = opendir(name.c_str());
  if (!d) return found;
  while (dirent* entry = readdir(d)) {
    if (strncmp(entry->d_name, "by-", 3) == 0)
      found[atoi(entry->d_name + 3)] = read_file(name + "/" + entry->d_name);
  }
  closedir(d);
  return found;
}

// Takes the names by value because the operand array points into these strings, which must stay
// alive and unchanged in place during the call.
int run_operands(std::vector<std::string> names) {
  std::vector<char*> operands;
  for (auto& name : names) operands.push_back(name.data());
  return for_each_dir_operand(static_cast<int>(operands.size()), operands.data(), marker_action,
                              nullptr);
}

TEST(ForEachDirOperand, RestorePointsInThisProcess) {
  scratch_dir dir{"marl-workdir", 0755};
  auto outcome = run_forked(dir, [&] {
    return run_operands({"a", "b2", dir / "abs1", "c1", dir / "abs2"});
  });
  // The actions return 0, 2, 1, 1 and 2 in turn; the exit status is the largest of them, not their
  // sum.
  EXPECT_EXITED(outcome, 2);
  const pid_t pid = outcome.pid;
  using entry = std::map<pid_t, std::string>;
  EXPECT_EQ(markers(dir / "a"), (entry{{pid, dir.path}}));
  EXPECT_EQ(markers(dir / "b2"), (entry{{pid, dir.path}}));
  // No return before an absolute operand, nor after the last relative one.
  EXPECT_EQ(markers(dir / "abs1"), (entry{{pid, dir / "b2"}}));
  EXPECT_EQ(markers(dir / "c1"), (entry{{pid, dir.path}}));
  EXPECT_EQ(markers(dir / "abs2"), (entry{{pid, dir / "c1"}}));
}

TEST(ForEachDirOperand, OnlyAbsoluteOrSingleOperands) {
  scratch_dir dir{"marl-workdir", 0755};
  auto outcome = run_forked(dir, [&] { return run_operands({dir / "x", dir / "y3"}); });
  EXPECT_EXITED(outcome, 3);
  // With absolute operands alone there is no return in between, so the second one is entered from
  // the first.
  EXPECT_EQ(markers(dir / "y3").begin()->second, dir / "x");
  outcome = run_forked(dir, [&] { return run_operands({"one"}); });
  EXPECT_EXITED(outcome, 0);
  EXPECT_EQ(markers(dir / "one").size(), 1u);
}

TEST(ForEachDirOperand, UnreadableStartMovesWorkIntoChildren) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  mkdir((dir / "abs").c_str(), 0755);
  // The umask may have removed write bits from the mode given to mkdir; chmod is not subject to
  // it. The worker may run as nobody and must be able to create its marker here.
  chmod((dir / "abs").c_str(), 0777);
  auto outcome = run_forked(dir, [&] {
    return run_operands({"a", "b1", dir / "abs", "c", "d"});
  }, "start");
  // The 1 comes from "b1", which ran in a child, so it reached this process through the child's
  // exit status.
  EXPECT_EXITED(outcome, 1);
  std::string start = dir / "start";
  auto a = markers(start + "/a"), b = markers(start + "/b1"), abs = markers(dir / "abs"),
       c = markers(start + "/c"), d = markers(start + "/d");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(abs.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(d.size(), 1u);
  // One child per run of operands up to a restore point; the last relative
  // operand is handled by this process itself.
  std::set<pid_t> workers = {a.begin()->first, b.begin()->first, c.begin()->first};
  EXPECT_EQ(workers.size(), 3u);
  EXPECT_EQ(workers.count(outcome.pid), 0u);
  // The absolute operand needs no return to the start, so the worker that handled "b1" goes on
  // with it from inside that directory.
  EXPECT_EQ(abs.begin()->first, b.begin()->first);
  EXPECT_EQ(abs.begin()->second, start + "/b1");
  EXPECT_EQ(d.begin()->first, outcome.pid);
  for (auto* m : {&a, &b, &c, &d}) EXPECT_EQ(m->begin()->second, start);
}

TEST(ForEachDirOperand, ChildKilledBySignalKillsThisProcess) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  auto outcome = run_forked(dir, [&] { return run_operands({"kill", "b"}); }, "start");
  ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WTERMSIG(outcome.wait_status), SIGUSR1);
  // This process died from the same signal before it got to "b", so that directory was never made.
  EXPECT_TRUE(markers(dir / "start/b").empty());
  // When this process ignores that signal, the killed child still fails.
  outcome = run_forked(dir, [&] {
    signal(SIGUSR1, SIG_IGN);
    return run_operands({"kill", "b"});
  }, "start");
  // Both actions would give 0 at most; the 1 stands for the killed child, and the loop still goes
  // on to "b".
  EXPECT_EXITED(outcome, 1);
  EXPECT_EQ(markers(dir / "start/b").size(), 1u);
}

// Must be a real handler although it does nothing: an ignored signal would not interrupt the wait,
// and the default action would end the process.
void note_alarm(int) {}

TEST(ForEachDirOperand, WaitingIsRetriedWhenInterrupted) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  auto outcome = run_forked(dir, [&] {
    struct sigaction action = {};
    action.sa_handler = note_alarm;  // no SA_RESTART: the wait is interrupted
    sigaction(SIGALRM, &action, nullptr);
    // Fires every 20 milliseconds while the worker sleeps for 300, so the wait is interrupted many
    // times. Interval timers are not inherited across fork, so the worker's sleep is not
    // disturbed.
    struct itimerval timer = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    return run_operands({"slow3", "b"});
  }, "start");
  EXPECT_EXITED(outcome, 3);
}

TEST(ForEachDirOperand, ChildOutputIsWrittenOnce) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  auto outcome = run_forked(dir, [&] {
    printf("pending\n");  // buffered when the children are started
    return run_operands({"1print", "2print", "3print"});
  }, "start");
  EXPECT_EXITED(outcome, 0);
  // "pending" appears once although two children were forked after it was printed, and the lines
  // keep the operand order across the three processes.
  EXPECT_EQ(outcome.out, "pending\n1print\n2print\n3print\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(ForEachDirOperand, ChildOutputWriteErrorFailsTheChild) {
  scratch_dir dir{"marl-workdir", 0755};
  mkdir((dir / "start").c_str(), 0755);
  auto outcome = run_forked(dir, [&] {
    return run_operands({"1print", "2"});
  }, "start", "/dev/full");
  // Writing to /dev/full fails with ENOSPC. The 2 comes from the second operand and outranks the
  // failed child's status, which the second run below isolates.
  EXPECT_EXITED(outcome, 2);
  EXPECT_TRUE(outcome.err.ends_with(": write error: No space left on device\n")) << outcome.err;
  // One line means that the failure was reported once, by the child that printed, and not again by
  // this process.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1);
  // Both names give 0 by themselves, so the status 1 can come only from the failed write.
  outcome = run_forked(dir, [&] { return run_operands({"print", "x"}); }, "start", "/dev/full");
  EXPECT_EXITED(outcome, 1);
}

TEST(SaveWdDeathTest, BrokenPreconditionsNameOperationAndCondition) {
  // Runs each death check in a freshly executed test process instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  saved_wd wd;
  // States are set by hand, as the checks need records that a correct sequence of calls would not
  // pass in.
  wd.state = WD_FINISHED;
  EXPECT_DEATH(savewd_restore(&wd, 0), "savewd_restore: Assertion `wd->state != WD_FINISHED' failed");
  EXPECT_DEATH(savewd_finish(&wd), "savewd_finish: Assertion `wd->state != WD_FINISHED' failed");
  wd.state = WD_CHILD;
  // In state WD_CHILD, 0 marks the worker itself and a positive number a child that the parent has
  // yet to wait for. Finishing is allowed with neither, only with a negative value.
  wd.val.child = 0;
  EXPECT_DEATH(savewd_finish(&wd), "savewd_finish: Assertion `wd->val.child < 0' failed");
  // A positive number makes this look like a parent whose child is still at work; it has to
  // restore before it may move again.
  wd.val.child = getpid();
  EXPECT_DEATH(savewd_chdir(&wd, "/", 0, nullptr),
               "savewd_chdir: Assertion `wd->val.child == 0' failed");
}

}  // namespace
