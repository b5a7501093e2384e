// SPDX-License-Identifier: MIT
#include "src/install/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-atomic") {}
};

TEST(AtomicNameUsable, PlainFinalComponentsOnly) {
  struct {
    const char* rel;
    bool usable;
  } cases[] = {
      {"f", true},     {"d/f", true},  {"/abs/d/f", true}, {".hidden", true}, {"-dash", true},
      {"f/", false},   {".", false},   {"..", false},      {"d/..", false},   {"", false},
      {"d/.", false},  {"/", false},
  };
  for (const auto& c : cases) {
    const destination dest = {.full = c.rel, .dirfd = AT_FDCWD, .rel = c.rel};
    EXPECT_EQ(atomic_name_usable(dest), c.usable) << c.rel;
  }
}

TEST(OpenDestDirectory, TheDirectoryPartThroughTheDescriptor) {
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  int top = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
  struct {
    const char* rel;
    const char* base;
    std::string expected;  // the directory opened
  } cases[] = {
      {"f", "f", dir.path},
      {"sub/f", "f", dir / "sub"},
      {"sub//f", "f", dir / "sub"},
  };
  for (const auto& c : cases) {
    const destination dest = {.full = c.rel, .dirfd = top, .rel = c.rel};
    const char* base = nullptr;
    int fd = open_dest_directory(dest, &base);
    ASSERT_GE(fd, 0) << c.rel;
    EXPECT_STREQ(base, c.base) << c.rel;
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(c.expected.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino) << c.rel;
    close(fd);
  }
  const destination missing = {.full = "none/f", .dirfd = top, .rel = "none/f"};
  const char* base;
  EXPECT_EQ(open_dest_directory(missing, &base), -1);
  EXPECT_EQ(errno, ENOENT);
  close(top);
}

TEST(CloseStaging, RemovesThePrivateDirectoryWithWhatWasLeftInIt) {
  scratch_dir dir;
  staging_area area;
  area.dir.reset(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  strcpy(area.name, ".install-abcdef");
  ASSERT_EQ(mkdir((dir / area.name).c_str(), 0700), 0);
  area.private_dir.reset(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
  int fd = open((dir / ".install-abcdef/leftover").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(close_staging(&area));
  struct stat st;
  EXPECT_NE(lstat((dir / ".install-abcdef").c_str(), &st), 0);
  EXPECT_FALSE(area.private_dir);
  EXPECT_FALSE(area.dir);
  EXPECT_TRUE(close_staging(&area));  // again: nothing to do
}

}  // namespace
