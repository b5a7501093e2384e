// SPDX-License-Identifier: MIT
#include "src/install/dest_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "lib/unique_fd.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-dest-dir") {}
};

// Gives dir the smallest default access control list (owner, group and
// others, each rwx) in the kernel's attribute form; false where the file
// system takes none.
bool give_default_acl(const std::string& dir) {
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    entry entries[3] = {{0x01, 7, UINT32_MAX}, {0x04, 7, UINT32_MAX}, {0x20, 7, UINT32_MAX}};
  } list;
  return setxattr(dir.c_str(), "system.posix_acl_default", &list, sizeof list, 0) == 0;
}

TEST(LearnDestDirectory, WhoMayChangeNamesAndWhetherAListIsInherited) {
  struct {
    mode_t mode;
    bool default_acl;  // the directory is given a default list
    bool shared, inherits;
  } cases[] = {
      {0755, false, false, false},
      {0700, false, false, false},
      {0755, true, false, true},
      {0775, false, true, true},   // group may write: the list is not asked about
      {0757, false, true, true},   // others may write
      {01777, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.default_acl ? " with a list" : ""));
    scratch_dir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir / "d").c_str(), c.mode), 0);
    if (c.default_acl && !give_default_acl(dir / "d"))
      GTEST_SKIP() << "no default access control lists on this file system";
    // Reached through a path handle, as the walk to a directory leaves it.
    unique_fd handle(open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(handle);
    shared_dir_memo memo;
    const shared_dir_memo& learnt =
        learn_dest_directory({.full = "d/f", .dirfd = handle.get(), .rel = "f"}, &memo);
    EXPECT_EQ(&learnt, &memo);
    EXPECT_TRUE(memo.known);
    EXPECT_EQ(memo.dirfd, handle.get());
    EXPECT_EQ(memo.shared, c.shared);
    EXPECT_EQ(memo.default_acl, c.inherits);
  }
}

TEST(LearnDestDirectory, ADirectoryOfAnotherUserIsShared) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "d").c_str(), 65534, 65534), 0);
  unique_fd handle(open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  shared_dir_memo memo;
  EXPECT_TRUE(learn_dest_directory({.full = "d/f", .dirfd = handle.get(), .rel = "f"}, &memo).shared);
}

TEST(LearnDestDirectory, LooksOncePerDescriptorAndOnlyAtPlainNames) {
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "a/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "b").c_str(), 0775), 0);
  ASSERT_EQ(chmod((dir / "b").c_str(), 0775), 0);
  unique_fd a(open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  unique_fd b(open((dir / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  shared_dir_memo memo;
  EXPECT_FALSE(learn_dest_directory({.full = "a/f", .dirfd = a.get(), .rel = "f"}, &memo).shared);
  // Learnt: a change since is not looked at for the same descriptor.
  ASSERT_EQ(chmod((dir / "a").c_str(), 0777), 0);
  EXPECT_FALSE(learn_dest_directory({.full = "a/g", .dirfd = a.get(), .rel = "g"}, &memo).shared);
  // Another descriptor is looked at afresh.
  EXPECT_TRUE(learn_dest_directory({.full = "b/f", .dirfd = b.get(), .rel = "f"}, &memo).shared);
  EXPECT_EQ(memo.dirfd, b.get());
  // A name with a directory part is in another directory: shared, and the
  // memo stays as it was.
  const shared_dir_memo& other =
      learn_dest_directory({.full = "a/sub/f", .dirfd = a.get(), .rel = "sub/f"}, &memo);
  EXPECT_NE(&other, &memo);
  EXPECT_FALSE(other.known);
  EXPECT_TRUE(other.shared);
  EXPECT_TRUE(other.default_acl);
  EXPECT_EQ(memo.dirfd, b.get());
  // A descriptor that is no directory cannot be looked at: shared.
  shared_dir_memo fresh;
  EXPECT_TRUE(learn_dest_directory({.full = "f", .dirfd = -1, .rel = "f"}, &fresh).shared);
  EXPECT_TRUE(fresh.known);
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

// With the fault shim (MARL_FAULTS=openat:*=EACCES): a directory of
// install's own that cannot be opened for reading is taken as having a
// default list, never as having none.
class DestDirShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by DestDirShim.* with the fault shim";
    shim_rerun::keep_shim_to_this_process();
  }
};

TEST_F(DestDirShimChild, AnUnreadableDirectoryMayHaveAList) {
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  unique_fd handle(open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(handle);
  shared_dir_memo memo;
  const shared_dir_memo& learnt =
      learn_dest_directory({.full = "d/f", .dirfd = handle.get(), .rel = "f"}, &memo);
  EXPECT_TRUE(learnt.known);
  EXPECT_FALSE(learnt.shared);
  EXPECT_TRUE(learnt.default_acl);
}

TEST(DestDirShim, AnUnreadableDirectory) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  EXPECT_EQ(shim_rerun::run("DestDirShimChild.*", "openat=EACCES"), 0);
}

}  // namespace
