// SPDX-License-Identifier: MIT
#include "src/install/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/unique_fd.h"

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

// A lock on path held by a descriptor of this process, as a live run holds
// its entries (flock locks of two opens conflict within one process too).
unique_fd held_locked(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW));
  EXPECT_TRUE(fd) << path;
  EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

bool present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(RemoveEndedLeftovers, OnlyUnlockedPrivateEntriesOfTheUser) {
  scratch_dir dir;
  enum kind { directory, file, symlink_to };
  struct {
    const char* name;
    kind what;
    mode_t mode;
    bool locked;
    bool removed;
  } cases[] = {
      {".install-Ab3dE9", directory, 0700, false, true},
      {".install-Qq1111", file, 0600, false, true},
      {".install-000000", file, 0755, false, true},
      {".install-Zz0000", directory, 0700, true, false},
      {".install-Ww2222", file, 0600, true, false},
      {".install-Mm4444", directory, 0755, false, false},   // not a private directory's mode
      {".install-Ss5555", symlink_to, 0, false, false},      // a link is never followed
      {".install-Ab3dE", directory, 0700, false, false},     // five characters
      {".install-Ab3dE90", directory, 0700, false, false},   // seven
      {".install-ab_cde", directory, 0700, false, false},    // not a letter or digit
      {"install-Ab3dE9", directory, 0700, false, false},
      {".Install-Ab3dE9", file, 0600, false, false},
  };
  std::vector<unique_fd> locks;
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (c.what == directory) {
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0) << c.name;
      // What a killed run left in it.
      int fd = open((path + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    } else if (c.what == file) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT, c.mode);
      ASSERT_GE(fd, 0);
      close(fd);
    } else {
      ASSERT_EQ(symlink(".install-Ab3dE9", path.c_str()), 0);
    }
    if (c.locked) locks.push_back(held_locked(path));
  }
  // A temporary name that is also another name of the file stays.
  int fd = open((dir / ".install-Rr3333").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(link((dir / ".install-Rr3333").c_str(), (dir / "kept").c_str()), 0);

  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  remove_ended_leftovers(top.get());
  for (const auto& c : cases) EXPECT_EQ(present(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(present(dir / ".install-Rr3333"));
  EXPECT_TRUE(present(dir / ".install-Zz0000/f")) << "a live run's file is left alone";
}

TEST(RemoveEndedLeftovers, NotAnotherUsersEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an entry to another user";
  scratch_dir dir;
  const std::string path = dir / ".install-Oo6666";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  remove_ended_leftovers(top.get());
  EXPECT_TRUE(present(path));
}

TEST(PrepareStaging, ThePrivateDirectoryIsLockedWhileItServes) {
  scratch_dir dir;
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  // A leftover of an ended run goes when the area is set up.
  ASSERT_EQ(mkdir((dir / ".install-Ended0").c_str(), 0700), 0);
  std::string name = dir / "f";
  const destination dest = {.full = name.c_str(), .dirfd = AT_FDCWD, .rel = name.c_str()};
  for (bool named : {true, false}) {
    staging_area area;
    destination staged;
    ASSERT_TRUE(prepare_staging("src", dest, false, named, false, &area, &staged)) << named;
    EXPECT_FALSE(present(dir / ".install-Ended0"));
    EXPECT_STREQ(staged.rel, "f");
    // Unnamed files where the file system makes them: then no private
    // directory without a strip program or a backup.
    unique_fd probe(openat(top.get(), ".", O_TMPFILE | O_RDWR, 0600));
    EXPECT_EQ(area.unnamed, !named && probe) << named;
    EXPECT_EQ(static_cast<bool>(area.private_dir), !area.unnamed) << named;
    if (named) {
      unique_fd other(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(other);
      EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
      EXPECT_EQ(errno, EWOULDBLOCK);
      // A later run's look for leftovers leaves it.
      remove_ended_leftovers(top.get());
      EXPECT_TRUE(present(dir / area.name));
    }
    std::string made = area.private_dir ? dir / area.name : "";
    EXPECT_TRUE(close_staging(&area));
    if (!made.empty()) {
      EXPECT_FALSE(present(made));
    }
  }
}

}  // namespace
