// SPDX-License-Identifier: MIT
// Death tests and coverage: a process that ends by abort() never writes the
// coverage counters of a --coverage build, so the checks a death test
// reaches would not count. dump_coverage_on_abort() makes them count; in
// other builds it does nothing.
#pragma once

#include <signal.h>

// The coverage runtime's writer, run at exit; linked only into --coverage
// builds (its archive member is the one every instrumented object pulls in).
extern "C" void __gcov_exit(void) __attribute__((weak));

namespace test_support {

// Writes the coverage counters when this process aborts (call it inside the
// death test's statement, in the child that is to die).
inline void dump_coverage_on_abort() {
  if (!__gcov_exit) return;
  // abort() ends the process after the handler returns.
  signal(SIGABRT, [](int) { __gcov_exit(); });
}

}  // namespace test_support
