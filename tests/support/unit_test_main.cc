// SPDX-License-Identifier: MIT
// The main function of every unit-test program. The locale counts as set up
// from the start: the programs set up the environment's locale on first
// need, but a unit test runs in the C locale the C library starts in, as
// ever, or in the one it selects itself with setlocale, whatever locale the
// test run's environment names. A test of the setup itself clears the flag
// in a child process.
#include <gtest/gtest.h>

#include "lib/i18n.h"

int main(int argc, char** argv) {
  locale_ready = true;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
