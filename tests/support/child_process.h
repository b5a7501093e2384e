// SPDX-License-Identifier: MIT
// Running a piece of a unit test in a forked child process with the child's
// standard output and error captured: for code that exits, changes
// process-wide state, or writes diagnostics the test then checks.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#ifdef MARL_COVERAGE
// The coverage runtime's call that writes the counts gathered so far; a
// child ending with _exit would otherwise leave its counts unwritten.
extern "C" void __gcov_dump(void);
#endif

namespace child_process {

// How a child ended and what it wrote.
struct captured {
  int status;  // exit status, or 128 + signal; -1 when no child could be run
  std::string out, err;
};

// The whole contents of file, read from its start; closes file.
inline std::string read_all(FILE* file) {
  std::string text;
  rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

// The exit status in a waitpid status, or 128 + the signal that ended the process.
inline int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs body in a forked child whose standard output and error go to temporary
// files. The child exits with what body returns, or with end_status when body
// returns nothing.
template <typename Body>
captured run(Body body, int end_status = 0) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (!out || !err) {
    if (out) fclose(out);
    if (err) fclose(err);
    return {-1, "", "cannot create a capture file"};
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int status = end_status;
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>)
      body();
    else
      status = body();
    fflush(stdout);
    fflush(stderr);
#ifdef MARL_COVERAGE
    __gcov_dump();
#endif
    _exit(status);
  }
  int wait_status = 0;
  int status = pid > 0 && waitpid(pid, &wait_status, 0) == pid ? exit_code(wait_status) : -1;
  return {status, read_all(out), read_all(err)};
}

}  // namespace child_process
