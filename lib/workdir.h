// SPDX-License-Identifier: MIT
// Saving and restoring the working directory while directories are made one
// component at a time: changes of directory go through savewd_chdir, which
// remembers the starting directory the first time it is left; savewd_restore
// returns there. When the starting directory cannot be reopened, the work is
// moved into a child process so that this process never leaves it.
#pragma once

#include <sys/types.h>

// Where a saved_wd record stands.
enum saved_wd_state : int {
  WD_INITIAL = 0,   // nothing saved
  WD_SAVED = 1,     // descriptor held, process still in the starting directory
  WD_MOVED = 2,     // descriptor held, process has moved
  WD_CHILD = 3,     // directory changes happen in a child process
  WD_FAILED = 4,    // saving or restoring failed
  WD_FINISHED = 5,  // nothing will be undone any more
};

// The working-directory record; one per run of directory work, on the
// caller's frame.
struct saved_wd {
  saved_wd_state state;
  union {
    int saved_fd;    // WD_SAVED, WD_MOVED: descriptor of the starting directory
    int error_code;  // WD_FAILED: the error number
    pid_t child;     // WD_CHILD: child's ID; 0 inside the child, -1 for none
  } val;
};

// Option bits of savewd_chdir.
enum : int {
  CHDIR_NOFOLLOW = 1,        // open the directory with O_NOFOLLOW
  CHDIR_SKIP_IF_OPENED = 2,  // when it can be opened, stay and keep it open
};

// Puts wd into its initial state.
inline void savewd_init(saved_wd* wd) {
  wd->state = WD_INITIAL;
  wd->val.child = -1;
}

// Changes into dir (saving the starting directory first). When result is
// given, result[0] receives the descriptor opened for dir (or -1) and
// result[1] the errno after that open. Returns 0, -1 with errno, or -2 in
// the parent when a child process has been started to do the work.
int savewd_chdir(saved_wd* wd, const char* dir, int options, int result[2]);

// Changes into the directory open as fd (any descriptor fchdir takes,
// O_PATH included), saving the starting directory first; fd stays the
// caller's. Returns as savewd_chdir does.
int savewd_fchdir(saved_wd* wd, int fd);

// Returns to the starting directory. Returns 0, -1 with errno, or the exit
// status of a child that has finished; inside the child it ends the process
// with status instead of returning.
int savewd_restore(saved_wd* wd, int status);

// Ends the use of wd (closing the saved descriptor); wd becomes WD_FINISHED.
void savewd_finish(saved_wd* wd);

// Action run for one operand by for_each_dir_operand; returns an exit status.
using dir_operand_fn = int (*)(char* operand, saved_wd* wd, void* arg);

// Runs action over the count operands, returning to the starting directory
// between them where a later relative operand needs it. Returns the largest
// action (or child) result.
int for_each_dir_operand(int count, char* const* operands, dir_operand_fn action, void* arg);
