// SPDX-License-Identifier: MIT
// A forked child that behaves as a small program for unit tests: it names
// itself "prog" and fails with status 5, so its messages and status can be
// compared.
#pragma once

#include "lib/diagnostics.h"
#include "tests/support/child_process.h"

namespace test_support {

// Runs body in a forked child named "prog" with failure status 5, its
// standard output and error captured; the child ends through body or with
// status 100.
template <typename Body>
child_process::captured run_child(Body body) {
  return child_process::run(
      [&] {
        record_program_name("prog");
        failure_status = 5;
        body();
      },
      100);
}

}  // namespace test_support
