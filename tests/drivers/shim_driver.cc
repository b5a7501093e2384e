// SPDX-License-Identifier: MIT
// Test driver for the fault shim's name swaps: runs a list of steps, each one
// plain library call on a name, and prints one line per step, "<step> 0" or
// "<step> -1 errno=N", so a test can see which steps a swap made follow or
// refuse a link.
//
//   shim_driver STEP...
//
//   create NAME            open NAME O_WRONLY|O_CREAT|O_EXCL, write "created"
//   write NAME             open NAME O_WRONLY|O_TRUNC, write "written"
//   write-nofollow NAME    the same with O_NOFOLLOW
//   create-at DIR NAME     open DIR as a descriptor, then openat it for NAME
//                          O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, write "created"
//   chmod NAME MODE        fchmodat(AT_FDCWD, NAME, MODE, 0) (MODE in octal)
//   chmod-nofollow NAME MODE   the same with AT_SYMLINK_NOFOLLOW
//   chmod-at DIR NAME MODE fchmodat on a descriptor of DIR
//   mkdir NAME             mkdir NAME 0755
//   run PROGRAM ARG        fork, then execlp PROGRAM ARG in the child; the
//                          step fails with errno set to the child's status
//
// Exit status 0 after every step ran, 2 for an unknown step.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/unique_fd.h"

namespace {

// Writes text to a descriptor just opened (fd may be -1: the open failed).
int write_text(int fd, const char* text) {
  if (fd < 0) return -1;
  unique_fd owned(fd);
  size_t length = strlen(text);
  return write(fd, text, length) == static_cast<ssize_t>(length) ? 0 : -1;
}

mode_t mode_of(const char* text) { return static_cast<mode_t>(strtoul(text, nullptr, 8)); }

// Runs program with one argument in a child; 0 when it exited with 0.
int run_program(const char* program, const char* argument) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp(program, program, argument, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  errno = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return -1;
}

// Runs the step at argv[*at], moving *at past it; false for an unknown step
// or missing operands.
bool run_step(int argc, char** argv, int* at) {
  const char* step = argv[*at];
  auto operand = [&](int k) { return *at + k < argc ? argv[*at + k] : nullptr; };
  int operands;
  int result;
  errno = 0;
  if (strcmp(step, "create") == 0 && operand(1)) {
    operands = 1;
    result = write_text(open(operand(1), O_WRONLY | O_CREAT | O_EXCL, 0644), "created");
  } else if ((strcmp(step, "write") == 0 || strcmp(step, "write-nofollow") == 0) && operand(1)) {
    operands = 1;
    int flags = O_WRONLY | O_TRUNC | (step[5] ? O_NOFOLLOW : 0);
    result = write_text(open(operand(1), flags), "written");
  } else if (strcmp(step, "create-at") == 0 && operand(2)) {
    operands = 2;
    unique_fd dir(open(operand(1), O_PATH | O_DIRECTORY));
    result = !dir ? -1
                  : write_text(openat(dir.get(), operand(2),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644),
                               "created");
  } else if ((strcmp(step, "chmod") == 0 || strcmp(step, "chmod-nofollow") == 0) && operand(2)) {
    operands = 2;
    result = fchmodat(AT_FDCWD, operand(1), mode_of(operand(2)),
                      step[5] ? AT_SYMLINK_NOFOLLOW : 0);
  } else if (strcmp(step, "chmod-at") == 0 && operand(3)) {
    operands = 3;
    unique_fd dir(open(operand(1), O_PATH | O_DIRECTORY));
    result = !dir ? -1 : fchmodat(dir.get(), operand(2), mode_of(operand(3)), 0);
  } else if (strcmp(step, "mkdir") == 0 && operand(1)) {
    operands = 1;
    result = mkdir(operand(1), 0755);
  } else if (strcmp(step, "run") == 0 && operand(2)) {
    operands = 2;
    result = run_program(operand(1), operand(2));
  } else {
    fprintf(stderr, "shim_driver: unknown step or missing operand: %s\n", step);
    return false;
  }
  if (result == 0) printf("%s 0\n", step);
  else printf("%s -1 errno=%d\n", step, errno);
  *at += 1 + operands;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  while (at < argc)
    if (!run_step(argc, argv, &at)) return 2;
  return fflush(stdout) == 0 ? 0 : 1;
}
