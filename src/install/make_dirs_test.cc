// SPDX-License-Identifier: MIT
#include "src/install/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "src/install/settings.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(LastComponentOffset, LeadingSlashesBelongToTheFirstComponent) {
  struct { const char* name; size_t offset; } cases[] = {
      {"", 0}, {"a", 0}, {"/a", 0}, {"///", 0}, {"a/b", 2}, {"a//b", 3},
      {"a/b/", 2}, {"a/b//", 2}, {"/usr/lib/x", 9}, {"//x/y", 4}, {"./x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component_offset(c.name), c.offset) << c.name;
}

// A scratch directory the test changes into; the old working directory is
// restored and the scratch tree removed afterwards.
struct in_scratch_dir : test_support::scratch_dir {
  int old_cwd;
  in_scratch_dir() : test_support::scratch_dir("marl-mkdirs") {
    old_cwd = open(".", O_RDONLY);
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~in_scratch_dir() {
    EXPECT_EQ(fchdir(old_cwd), 0);
    close(old_cwd);
  }
};

// Every call of the recording maker: the name so far and the component.
std::vector<std::string> maker_calls;
// The error the recording maker fails with when the directory exists.
int maker_result(const char* dir_so_far, const char* component, const copy_options*, metalog*) {
  maker_calls.push_back(std::string(dir_so_far) + "|" + component);
  return mkdir(component, 0755);
}

std::string cwd_below(const std::string& top) {
  char buffer[4096];
  std::string cwd = getcwd(buffer, sizeof buffer);
  return cwd.size() >= top.size() ? cwd.substr(top.size()) : cwd;
}

TEST(MakeLeadingDirs, MakesAndEntersEveryLeadingComponent) {
  struct {
    const char* name;
    ptrdiff_t offset;
    std::vector<std::string> calls;
    const char* cwd;  // below the scratch directory
  } cases[] = {
      {"a", 0, {}, ""},
      {"a/b/c", 4, {"a|a", "a/b|b"}, "/a/b"},
      {"a//b///c//", 7, {"a|a", "a//b|b"}, "/a/b"},
      {"./x/./y/z", 8, {"./x|x", "./x/./y|y"}, "/x/y"},
      {"p/../q/r", 7, {"p|p", "p/../q|q"}, "/q"},
  };
  for (const auto& c : cases) {
    in_scratch_dir scratch;
    copy_options options{};
    saved_wd wd;
    savewd_init(&wd);
    maker_calls.clear();
    std::string name = c.name;
    EXPECT_EQ(make_leading_dirs(name.data(), &wd, maker_result, &options), c.offset) << c.name;
    EXPECT_EQ(name, c.name) << "the name is put back";
    EXPECT_EQ(maker_calls, c.calls) << c.name;
    EXPECT_EQ(cwd_below(scratch.path), c.cwd) << c.name;
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
  }
}

TEST(MakeLeadingDirs, ExistingComponentsAreEnteredAndFailuresReported) {
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("old", 0755), 0);
  ASSERT_EQ(symlink("old", "link"), 0);
  copy_options options{};
  saved_wd wd;
  savewd_init(&wd);

  std::string existing = "link/new/leaf";
  EXPECT_EQ(make_leading_dirs(existing.data(), &wd, maker_result, &options), 9);
  EXPECT_EQ(cwd_below(scratch.path), "/old/new");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // A component that cannot be made: the make's error, not ENOENT.
  auto refusing = [](const char*, const char*, const copy_options*, metalog*) -> int {
    errno = EROFS;
    return -1;
  };
  std::string missing = "old/missing/leaf";
  errno = 0;
  EXPECT_EQ(make_leading_dirs(missing.data(), &wd, refusing, &options), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  savewd_finish(&wd);
}

mode_t mode_of(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 ? status.st_mode & 07777 : 0xffff;
}

TEST(AdjustDirOwnerMode, ChangesOnlyTheSelectedBits) {
  in_scratch_dir scratch;
  umask(0);
  struct { mode_t old_mode; mode_t mode; mode_t bits; mode_t expected; } cases[] = {
      {02755, 0755, 01777, 02755},  // four-digit octal keeps set-group-ID
      {02755, 0755, 07777, 0755},
      {02700, 0755, 01777, 02755},
      {0700, 0100, 0100, 0700},     // u+x: only the user execute bit counts
      {0600, 0100, 0100, 0700},
  };
  for (const auto& c : cases) {
    rmdir("d");
    ASSERT_EQ(mkdir("d", 0700), 0);
    ASSERT_EQ(chmod("d", c.old_mode), 0);
    const dir_attributes wanted = {c.mode, c.bits, keep_id, keep_id};
    EXPECT_EQ(adjust_dir_owner_mode(-1, "d", existed_before, wanted), 0);
    EXPECT_EQ(mode_of("d"), c.expected) << std::oct << c.old_mode << " " << c.mode;
  }
}

TEST(AdjustDirOwnerMode, DescriptorIsClosedAndNonDirectoriesRefused) {
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("d", 0700), 0);
  int fd = open("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const dir_attributes wanted = {0755, 07777, keep_id, keep_id};
  EXPECT_EQ(adjust_dir_owner_mode(fd, "d", 0700, wanted), 0);
  EXPECT_EQ(mode_of("d"), 0755u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  ASSERT_EQ(close(open("f", O_CREAT | O_WRONLY, 0644)), 0);
  fd = open("f", O_RDONLY);
  errno = 0;
  EXPECT_EQ(adjust_dir_owner_mode(fd, "f", 0700, wanted), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(adjust_dir_owner_mode(-1, "missing", 0700, wanted), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(AdjustDirOwnerMode, OwnerAndGroupAreGivenByName) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  in_scratch_dir scratch;
  umask(0);
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(chmod("d", 02755), 0);
  const dir_attributes wanted = {02755, 01777, 65534, 65534};
  EXPECT_EQ(adjust_dir_owner_mode(-1, "d", existed_before, wanted), 0);
  struct stat status;
  ASSERT_EQ(stat("d", &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 02755u);
}

TEST(SayVerbose, ProgramNameMessageAndNewline) {
  record_program_name("prog");
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  say_verbose(stream, "made %s and %d", "x", 7);
  fclose(stream);
  EXPECT_STREQ(text, "prog: made x and 7\n");
  free(text);
}

}  // namespace
