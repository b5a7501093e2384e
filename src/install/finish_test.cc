// SPDX-License-Identifier: MIT
#include "src/install/finish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "tests/support/scratch_cwd.h"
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
  EXPECT_TRUE(run_strip(command, "dir/file", "dir/file", -1, &at_once));
  EXPECT_TRUE(run_strip(command, "-v", "-v", -1, &at_once));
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
      EXPECT_FALSE(run_strip(command, "x", "shown", -1, to));
      print_report_log(&recorded);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), f.err);
      unsetenv(f.variable);
    }

    const std::string missing = dir / "no-such-strip";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_strip(missing.c_str(), "x", "x", -1, to));
    print_report_log(&recorded);
    // Told once: by the parent, which learns why from the child.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "install: cannot run '" + missing + "': No such file or directory\n");
  }
}

// The text of the file at path ("" when there is none).
std::string text_of(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buffer[512];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fd);
  return text;
}

TEST(RunStrip, WorksInTheDirectoryItIsGivenFoundFromTheStartDirectory) {
  // The program runs in the private directory (entered by its descriptor in
  // the child; this process stays where it is), given the plain name; a
  // program named relative to the start directory, or found through a
  // relative PATH entry (an empty one is the start directory), still runs.
  test_support::scratch_cwd cwd("marl-install-strip-dir");
  cwd.enter();
  record_program_name("install");
  reporter at_once;
  ASSERT_EQ(mkdir("tools", 0755), 0);
  ASSERT_EQ(mkdir("private", 0700), 0);
  const std::string log = cwd.path + "/log";
  write_file("tools/strip", "#!/bin/sh\nprintf '%s %s\\n' \"$(pwd)\" \"$1\" >> '" + log + "'\n",
             0755);
  int private_dir = open("private", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(private_dir, 0);
  const char* saved_path = getenv("PATH");
  const std::string old_path = saved_path ? saved_path : "";
  struct {
    const char* command;
    const char* path;  // PATH while it runs (null: as it is)
  } cases[] = {
      {"./tools/strip", nullptr},
      {"tools/strip", nullptr},
      {"strip", "/nonexistent:tools"},
      {"tools/strip", "/nonexistent"},
  };
  std::string expected;
  for (const auto& c : cases) {
    if (c.path) setenv("PATH", c.path, 1);
    EXPECT_TRUE(run_strip(c.command, "f", "shown", private_dir, &at_once)) << c.command;
    EXPECT_TRUE(run_strip(c.command, "-f", "shown", private_dir, &at_once)) << c.command;
    expected += cwd.path + "/private f\n" + cwd.path + "/private ./-f\n";
    setenv("PATH", old_path.c_str(), 1);
  }
  EXPECT_EQ(text_of(log), expected);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(std::string(here), cwd.path) << "the working directory stayed";

  // An empty entry is the start directory; a program nowhere is told once.
  ASSERT_EQ(rename("tools/strip", "strip"), 0);
  setenv("PATH", "/nonexistent::/also-nonexistent", 1);
  EXPECT_TRUE(run_strip("strip", "f", "shown", private_dir, &at_once));
  // Entries that cannot hold the program are passed over as missing ones
  // are: under a file, through a loop of links, or a name too long.
  ASSERT_EQ(symlink("loop", "loop"), 0);
  const std::string too_long(300, 'n');
  const std::string passed_over[] = {"log", "loop", too_long};
  for (const std::string& entry : passed_over) {
    setenv("PATH", (entry + ":").c_str(), 1);
    EXPECT_TRUE(run_strip("strip", "f", "shown", private_dir, &at_once)) << entry.size();
  }
  write_file("garbage", std::string("\x7f" "ELF garbage"), 0755);
  // Without PATH the search goes through /bin and /usr/bin only.
  ASSERT_EQ(link("strip", "marl-strip-here"), 0);
  unsetenv("PATH");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_strip("marl-strip-here", "f", "shown", private_dir, &at_once));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: cannot run 'marl-strip-here': No such file or directory\n");
  setenv("PATH", old_path.c_str(), 1);
  struct {
    const char* command;
    const char* path;
    std::string err;
  } failures[] = {
      {"no-such-strip", "/nonexistent:tools",
       "install: cannot run 'no-such-strip': No such file or directory\n"},
      {"./no-such-strip", nullptr,
       "install: cannot run './no-such-strip': No such file or directory\n"},
      // Found but not to be run: the search goes on, and says so at the end.
      {"log", ".", "install: cannot run 'log': Permission denied\n"},
      // Found and not a program: the search ends there.
      {"garbage", "/nonexistent:.:/bin", "install: cannot run 'garbage': Exec format error\n"},
  };
  for (const auto& f : failures) {
    if (f.path) setenv("PATH", f.path, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_strip(f.command, "f", "shown", private_dir, &at_once)) << f.command;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.err);
    setenv("PATH", old_path.c_str(), 1);
  }
  // A directory that cannot be entered: the child says why.
  int not_a_dir = open("log", O_RDONLY | O_CLOEXEC);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run_strip("strip", "f", "shown", not_a_dir, &at_once));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: cannot run 'strip': Not a directory\n");
  close(not_a_dir);
  close(private_dir);
  cwd.leave();
}

}  // namespace
