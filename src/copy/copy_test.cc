// SPDX-License-Identifier: MIT
#include "src/copy/copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/hash_set.h"
#include "src/copy/options.h"
#include "tests/support/scratch_dir.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

// A scratch directory under /tmp, removed with its contents.
struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("copy_test") {}
};

TEST(CreatedEntryHash, NameHashThenInodeNumber) {
  struct row {
    const char* name;
    uint64_t ino;
    size_t expected;  // in a set of 79 buckets
  } rows[] = {
      {"a", 5, 23},              // 97 % 79 = 18; 18 ^ 5 = 23
      {"", 100, 21},             // 0 ^ 100 = 100; 100 % 79
      {"\xff", 0, 50},           // the byte counts as -1
      {"ab", 7, 64},             // (97 rotated left by 9, plus 98) % 79 = 71; 71 ^ 7
      {"dir/app", 123456789, 30},
      {"a", (uint64_t{1} << 40) + 5, 25},  // all 64 bits of the inode number count
  };
  for (const row& r : rows) {
    created_entry entry = {const_cast<char*>(r.name), r.ino, 1, AT_FDCWD};
    EXPECT_EQ(created_entry_hash(&entry, 79), r.expected) << r.name << " " << r.ino;
  }
}

TEST(CreatedFiles, RemembersNameInodeAndDevice) {
  copy_run_state co;
  co.created_files = new_created_files();
  ASSERT_NE(co.created_files, nullptr);
  EXPECT_EQ(co.created_files->bucket_count, 79u);

  scratch dir;
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  ASSERT_EQ(mkdir("d", 0755), 0);
  struct stat status = {};
  status.st_ino = 42;
  status.st_dev = 7;
  struct stat other_ino = status, other_dev = status;
  other_ino.st_ino = 43;
  other_dev.st_dev = 8;
  const created_file made = {true, 7, 42};

  EXPECT_FALSE(was_created(co.created_files, AT_FDCWD, "d/a", &status, nullptr));
  const created_file unknown;  // no file made: nothing remembered
  remember_created(co.created_files, AT_FDCWD, "d/a", &unknown);
  EXPECT_EQ(co.created_files->entry_count, 0u);
  remember_created(co.created_files, AT_FDCWD, "d/a", &made);
  remember_created(co.created_files, AT_FDCWD, "d/a", &made);  // kept once
  EXPECT_EQ(co.created_files->entry_count, 1u);
  EXPECT_TRUE(was_created(co.created_files, AT_FDCWD, "d/a", &status, nullptr));
  EXPECT_FALSE(was_created(co.created_files, AT_FDCWD, "d/b", &status, nullptr));
  EXPECT_FALSE(was_created(co.created_files, AT_FDCWD, "d/a", &other_ino, nullptr));
  EXPECT_FALSE(was_created(co.created_files, AT_FDCWD, "d/a", &other_dev, nullptr));

  // A null set remembers nothing.
  remember_created(nullptr, AT_FDCWD, "d/a", &made);
  EXPECT_FALSE(was_created(nullptr, AT_FDCWD, "d/a", &status, nullptr));
  hash_set_destroy(co.created_files);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(CreatedFiles, NamesAreRelativeToTheirDirectoryDescriptor) {
  copy_run_state co;
  co.created_files = new_created_files();
  scratch dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  int root_fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
  int d_fd = open((dir / "d").c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  ASSERT_GE(d_fd, 0);
  // The working directory holds no "d": the names are looked up under the
  // descriptors only.
  ASSERT_EQ(chdir("/"), 0);
  struct stat status = {};
  status.st_ino = 42;
  status.st_dev = 7;
  const created_file made = {true, 7, 42};
  remember_created(co.created_files, root_fd, "d/a", &made);
  remember_created(co.created_files, root_fd, "b", &made);
  EXPECT_TRUE(was_created(co.created_files, root_fd, "d/a", &status, nullptr));
  EXPECT_TRUE(was_created(co.created_files, root_fd, "b", &status, nullptr));
  EXPECT_FALSE(was_created(co.created_files, d_fd, "b", &status, nullptr));  // another directory's b
  hash_set_destroy(co.created_files);
  close(root_fd);
  close(d_fd);
}

TEST(SameEntry, FinalComponentAndDirectory) {
  scratch dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "link").c_str()), 0);
  int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  int d_fd = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(fchdir(root_fd), 0);
  struct row {
    int fd_a;
    const char* a;
    int fd_b;
    const char* b;
    bool expected;
  } rows[] = {
      {AT_FDCWD, "a", AT_FDCWD, "./a", true},
      {AT_FDCWD, "d/a", AT_FDCWD, "d//a/", true},   // trailing slashes do not count
      {AT_FDCWD, "d/a", d_fd, "a", true},
      {AT_FDCWD, "d/a", root_fd, "d/a", true},
      {AT_FDCWD, "a", AT_FDCWD, "b", false},
      {AT_FDCWD, "d/a", AT_FDCWD, "e/a", false},
      {AT_FDCWD, "d/a", AT_FDCWD, "d/ab", false},
      {AT_FDCWD, "link/a", AT_FDCWD, "d/a", true},  // link/a lies in the directory link leads to
      {AT_FDCWD, "link/a", AT_FDCWD, "e/a", false},
      {AT_FDCWD, "/a", AT_FDCWD, "//a", true},
      {AT_FDCWD, "/a", AT_FDCWD, "a", false},
  };
  for (const row& r : rows)
    EXPECT_EQ(same_entry(r.fd_a, r.a, r.fd_b, r.b, nullptr), r.expected) << r.a << " / " << r.b;
  ASSERT_EQ(chdir("/"), 0);
  close(root_fd);
  close(d_fd);
}

TEST(RemoveCreated, OnlyTheFileThatWasMade) {
  scratch dir;
  int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  auto make = [&](const char* name) {
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    struct stat status;
    EXPECT_EQ(fstat(fd, &status), 0);
    close(fd);
    return created_file{true, status.st_dev, status.st_ino};
  };
  auto present = [&](const char* name) {
    struct stat status;
    return fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
  };

  created_file made = make("b");
  remove_created("x/b", dir_fd, "b", &made, &at_once);
  EXPECT_FALSE(present("b"));

  // Another file renamed over the name, or a link to the file made, stays.
  made = make("b");
  make("other");
  ASSERT_EQ(renameat(dir_fd, "other", dir_fd, "b"), 0);
  remove_created("x/b", dir_fd, "b", &made, &at_once);
  EXPECT_TRUE(present("b"));
  ASSERT_EQ(unlinkat(dir_fd, "b", 0), 0);
  made = make("target");
  ASSERT_EQ(symlinkat("target", dir_fd, "b"), 0);
  remove_created("x/b", dir_fd, "b", &made, &at_once);
  EXPECT_TRUE(present("b"));
  EXPECT_TRUE(present("target"));

  // A file of another device with the same inode number stays; a name
  // already gone is nothing to do.
  made = make("c");
  created_file elsewhere = made;
  elsewhere.dev ^= 1;
  remove_created("x/c", dir_fd, "c", &elsewhere, &at_once);
  EXPECT_TRUE(present("c"));
  ASSERT_EQ(unlinkat(dir_fd, "c", 0), 0);
  testing::internal::CaptureStderr();
  remove_created("x/c", dir_fd, "c", &made, &at_once);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Without a known file nothing is removed.
  created_file unknown;
  remove_created("x/target", dir_fd, "target", &unknown, &at_once);
  EXPECT_TRUE(present("target"));
  close(dir_fd);
}

// A directory part whose status cannot be taken is a failure the caller
// reports (naming that part), on either side; it ends nothing.
TEST(SameEntry, MissingDirectoryIsAFailureNamingIt) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"/nonexistent-dir/a", "/tmp/a"},
      {"/tmp/a", "/nonexistent-dir/a"},
  };
  for (const auto& c : cases) {
    char* part = nullptr;
    errno = 0;
    EXPECT_EQ(same_entry(AT_FDCWD, c.a, AT_FDCWD, c.b, &part), -1) << c.a;
    EXPECT_EQ(errno, ENOENT) << c.a;
    ASSERT_NE(part, nullptr) << c.a;
    EXPECT_STREQ(part, "/nonexistent-dir") << c.a;
    free(part);
  }
  // Other final components: the directories are not looked at.
  char* part = nullptr;
  EXPECT_EQ(same_entry(AT_FDCWD, "/nonexistent-dir/a", AT_FDCWD, "/tmp/b", &part), 0);
  EXPECT_EQ(part, nullptr);
}

}  // namespace
