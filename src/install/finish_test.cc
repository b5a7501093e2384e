// SPDX-License-Identifier: MIT
#include "src/install/finish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "tests/support/scratch_dir.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-finish") {}
};

void write_file(const std::string& name, const std::string& data, mode_t mode) {
  unlink(name.c_str());
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

TEST(RunStrip, PassesTheFullNameAndReportsFailures) {
  scratch_dir dir;
  record_program_name("install");
  const std::string log = dir / "log";
  const std::string script = dir / "fake-strip";
  write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + log + "'\nexit ${STRIP_STATUS:-0}\n",
             0755);
  const char* command = script.c_str();

  EXPECT_TRUE(run_strip(command, "dir/file"));
  EXPECT_TRUE(run_strip(command, "-v"));
  int fd = open(log.c_str(), O_RDONLY);
  char buffer[256] = {};
  ASSERT_GT(read(fd, buffer, sizeof buffer - 1), 0);
  close(fd);
  EXPECT_STREQ(buffer, "dir/file|./-v|");

  setenv("STRIP_STATUS", "3", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_strip(command, "x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: strip process terminated abnormally\n");
  unsetenv("STRIP_STATUS");

  const std::string missing = dir / "no-such-strip";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_strip(missing.c_str(), "x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: cannot run '" + missing + "': No such file or directory\n"
            "install: strip process terminated abnormally\n");
}

}  // namespace
