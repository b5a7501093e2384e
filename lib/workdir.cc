// SPDX-License-Identifier: MIT
#include "lib/workdir.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/check.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/unique_fd.h"

namespace {

// Closes fd unless it is -1 or was handed out to the caller; keeps errno.
void close_unless_handed_out(int fd, const int* result) {
  if (!result) close_keeping_errno(fd);
}

// Starts the child that does the directory work. In the parent the child's
// ID is stored and true returned; in the child (or when fork fails, which
// leaves wd in WD_FAILED) false is returned and the work goes on here.
bool start_child(saved_wd* wd) {
  // The child would otherwise write this process's pending output again.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    wd->state = WD_FAILED;
    wd->val.error_code = errno;
    return false;
  }
  wd->val.child = pid;
  if (pid == 0) clearerr(stdout);  // an earlier write error is the parent's to report
  return pid > 0;
}

// The saving step before a change of directory. Returns true when this is
// the parent and a child has been started to do the work.
bool savewd_save(saved_wd* wd) {
  switch (wd->state) {
    case WD_INITIAL: {
      int fd = open_above_stdio(".", O_RDONLY);
      if (fd >= 0) {
        wd->state = WD_SAVED;
        wd->val.saved_fd = fd;
        return false;
      }
      if (errno != EACCES && errno != ESTALE) {
        wd->state = WD_FAILED;
        wd->val.error_code = errno;
        return false;
      }
      wd->state = WD_CHILD;
      wd->val.child = -1;
      return start_child(wd);
    }
    case WD_CHILD:
      return wd->val.child < 0 && start_child(wd);
    default:
      return false;
  }
}

// The child's end at a restore point: its output is flushed here, since
// _exit does not, and a failure to write it fails the child.
[[noreturn]] void end_child(int status) {
  bool earlier_error = ferror(stdout);
  errno = 0;
  if (fflush(stdout) != 0 || earlier_error) {
    error(0, errno, "%s", _("write error"));
    status = 1;
  }
  _exit(status);
}

// Waits for the child of wd and takes over how it ended.
int wait_for_child(saved_wd* wd) {
  int wait_status;
  pid_t got;
  do got = waitpid(wd->val.child, &wait_status, 0);
  while (got < 0 && errno == EINTR);
  wd->val.child = -1;
  if (got < 0) {
    // Its outcome is unknown (the child-termination signal may be ignored):
    // fail like a restore that could not return.
    int saved = errno;
    wd->state = WD_FAILED;
    wd->val.error_code = saved;
    errno = saved;
    return -1;
  }
  if (WIFSIGNALED(wait_status)) {
    raise(WTERMSIG(wait_status));
    // The signal is blocked or ignored here; the child still failed, and
    // its exit-code byte (always 0 after a signal) would read as success.
    return 1;
  }
  return WEXITSTATUS(wait_status);
}

}  // namespace

int savewd_chdir(saved_wd* wd, const char* dir, int options, int result[2]) {
  int fd = -1;
  if (result || (options & CHDIR_NOFOLLOW)) {
    int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK;
    if (options & CHDIR_NOFOLLOW) flags |= O_NOFOLLOW;
    fd = open(dir, flags);
    if (result) {
      result[0] = fd;
      result[1] = errno;
    }
    // An unreadable but searchable directory is changed into by name.
    if (fd < 0 && errno != EACCES) return -1;
    if (fd >= 0 && (options & CHDIR_SKIP_IF_OPENED)) {
      close_unless_handed_out(fd, result);
      return 0;
    }
  }

  if (savewd_save(wd)) {
    if (fd >= 0) {
      close(fd);
      if (result) result[0] = -1;
    }
    return -2;
  }

  if ((fd >= 0 ? fchdir(fd) : chdir(dir)) != 0) {
    close_unless_handed_out(fd, result);
    return -1;
  }
  // Record the completed change.
  MARL_CHECK(wd->state != WD_INITIAL);  // GCOVR_EXCL_BR_LINE: unreachable, savewd_save always leaves WD_INITIAL
  if (wd->state == WD_SAVED) wd->state = WD_MOVED;
  else if (wd->state == WD_CHILD) MARL_CHECK(wd->val.child == 0);
  close_unless_handed_out(fd, result);
  return 0;
}

int savewd_fchdir(saved_wd* wd, int fd) {
  if (savewd_save(wd)) return -2;
  if (fchdir(fd) != 0) return -1;
  // Record the completed change, as savewd_chdir does.
  MARL_CHECK(wd->state != WD_INITIAL);  // GCOVR_EXCL_BR_LINE: unreachable, savewd_save always leaves WD_INITIAL
  if (wd->state == WD_SAVED) wd->state = WD_MOVED;
  else if (wd->state == WD_CHILD) MARL_CHECK(wd->val.child == 0);
  return 0;
}

int savewd_restore(saved_wd* wd, int status) {
  switch (wd->state) {
    case WD_INITIAL:
    case WD_SAVED:
      return 0;
    case WD_MOVED: {
      if (fchdir(wd->val.saved_fd) == 0) {
        wd->state = WD_SAVED;
        return 0;
      }
      int saved = errno;
      close(wd->val.saved_fd);
      wd->state = WD_FAILED;
      wd->val.error_code = saved;
      errno = saved;
      return -1;
    }
    case WD_CHILD:
      if (wd->val.child == 0) end_child(status);
      if (wd->val.child > 0) return wait_for_child(wd);
      return 0;
    case WD_FAILED:
      errno = wd->val.error_code;
      return -1;
    case WD_FINISHED:
      break;
  }
  MARL_CHECK(wd->state != WD_FINISHED);
  return -1;
}

void savewd_finish(saved_wd* wd) {
  switch (wd->state) {
    case WD_SAVED:
    case WD_MOVED:
      close(wd->val.saved_fd);
      break;
    case WD_CHILD:
      MARL_CHECK(wd->val.child < 0);
      break;
    case WD_FINISHED:
      MARL_CHECK(wd->state != WD_FINISHED);  // GCOVR_EXCL_BR_LINE: always fails in this state
      break;  // LCOV_EXCL_LINE: unreachable, the check above has aborted
    default:
      break;
  }
  wd->state = WD_FINISHED;
}

int for_each_dir_operand(int count, char* const* operands, dir_operand_fn action, void* arg) {
  saved_wd wd;
  savewd_init(&wd);
  int status = 0;
  auto raise_status = [&status](int result) {
    if (result > status) status = result;
  };

  // Operands from the last relative one on need no return to the start.
  int last_relative = 0;
  for (int i = count - 1; i > 0; --i) {
    if (operands[i][0] != '/') {
      last_relative = i;
      break;
    }
  }

  for (int i = 0; i < last_relative; ++i) {
    bool child_at_work = wd.state == WD_CHILD && wd.val.child > 0;
    if (!child_at_work) raise_status(action(operands[i], &wd, arg));
    if (operands[i + 1][0] != '/') raise_status(savewd_restore(&wd, status));
  }
  savewd_finish(&wd);
  for (int i = last_relative; i < count; ++i) raise_status(action(operands[i], &wd, arg));
  return status;
}
