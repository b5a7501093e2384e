// SPDX-License-Identifier: MIT
#include "src/install/finish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"

namespace {

using test_support::write_file;

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-finish") {}
};

TEST(RunStrip, PassesTheFullNameAndReportsFailures) {
  scratch_dir dir;
  record_program_name("install");
  const std::string log = dir / "log";
  const std::string script = dir / "fake-strip";
  write_file(script,
             "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log + "'\n"
             "[ -z \"$STRIP_SIGNAL\" ] || kill -\"$STRIP_SIGNAL\" $$\nexit ${STRIP_STATUS:-0}\n",
             0755);
  const char* command = script.c_str();

  reporter at_once;
  EXPECT_TRUE(run_strip(command, "dir/file", "dir/file", &at_once));
  EXPECT_TRUE(run_strip(command, "-v", "-v", &at_once));
  int fd = open(log.c_str(), O_RDONLY);
  char buffer[256] = {};
  ASSERT_GT(read(fd, buffer, sizeof buffer - 1), 0);
  close(fd);
  EXPECT_STREQ(buffer, "dir/file|./-v|");

  // The file named is the one the user knows, not the operand the program got.
  struct {
    const char* variable;
    const char* value;
    std::string err;
  } failures[] = {
      {"STRIP_STATUS", "1", "install: strip program failed for 'shown': exit status 1\n"},
      {"STRIP_STATUS", "3", "install: strip program failed for 'shown': exit status 3\n"},
      {"STRIP_SIGNAL", "9",
       "install: strip program failed for 'shown': killed by signal 9 (Killed)\n"},
      {"STRIP_SIGNAL", "15",
       "install: strip program failed for 'shown': killed by signal 15 (Terminated)\n"},
  };
  // Printed at once, or recorded (as a worker's reporter does) and printed
  // later: the same text.
  report_log recorded;
  reporter recording{&recorded};
  for (reporter* to : {&at_once, &recording}) {
    for (const auto& f : failures) {
      setenv(f.variable, f.value, 1);
      testing::internal::CaptureStderr();
      EXPECT_FALSE(run_strip(command, "x", "shown", to));
      print_report_log(&recorded);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), f.err);
      unsetenv(f.variable);
    }

    const std::string missing = dir / "no-such-strip";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_strip(missing.c_str(), "x", "x", to));
    print_report_log(&recorded);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "install: cannot run '" + missing + "': No such file or directory\n"
              "install: strip program failed for 'x': exit status 1\n");
  }
}

}  // namespace
