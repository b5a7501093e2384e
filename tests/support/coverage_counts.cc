// SPDX-License-Identifier: MIT
// Linked into every unit-test program: keeps the coverage counts of test
// children that do not end through exit(). In a coverage build (--coverage)
// the counts are written only by exit(), so a forked child that ends in
// _exit() (the library's own child and stream-closing paths, the tests' forked
// helpers) or in abort() (precondition checks, death tests) would leave none
// and its code would read as never run. Here _exit() and SIGABRT write them
// first. Outside a coverage build nothing is written and _exit() is the C
// library's.
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
struct gcov_root;
// The coverage runtime's writer and its list of counters: present only in a
// coverage build (weak, so other builds link without them).
void __gcov_dump_one(gcov_root* root) __attribute__((weak));
extern gcov_root __gcov_root __attribute__((weak));
}

namespace {

// Writes this process's counts when the coverage runtime is linked in.
void write_counts() {
  if (&__gcov_dump_one != nullptr && &__gcov_root != nullptr) __gcov_dump_one(&__gcov_root);
}

// SIGABRT handler: writes the counts; abort() then ends the process as before.
void write_counts_on_abort(int) { write_counts(); }

// Installs the SIGABRT handler in coverage builds only.
bool install_abort_handler() {
  if (&__gcov_dump_one == nullptr) return false;
  struct sigaction action = {};
  action.sa_handler = write_counts_on_abort;
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGABRT, &action, nullptr);
  return true;
}

// A global of test code, set up before main: the handler is there in every
// test child, forked or started again by a death test.
[[maybe_unused]] const bool abort_handler_installed = install_abort_handler();

}  // namespace

// _exit of the test program: writes the counts, then the next _exit in line
// (the C library's, or a sanitizer's).
extern "C" void _exit(int status) {
  write_counts();
  using exit_function = void (*)(int);
  static exit_function next_exit = reinterpret_cast<exit_function>(dlsym(RTLD_NEXT, "_exit"));
  if (next_exit) next_exit(status);
  for (;;) syscall(SYS_exit_group, status);
}
