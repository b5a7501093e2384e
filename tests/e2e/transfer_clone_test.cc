// Cloning end to end on a loop-mounted XFS file system with reflink support
// that the test makes itself: the copy shares the source's extents and no
// data is read or written.

#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "tests/e2e/transfer_util.h"

namespace {

using transfer::calls;
using transfer::run_driver;

// Whether every mapped extent of path is marked shared (FIEMAP), and how
// many there are.
bool all_extents_shared(const std::string& path, int* count) {
  *count = 0;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  constexpr int kMax = 64;
  std::vector<char> storage(sizeof(fiemap) + kMax * sizeof(fiemap_extent));
  fiemap* map = reinterpret_cast<fiemap*>(storage.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kMax;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0;
  close(fd);
  if (!ok) return false;
  *count = map->fm_mapped_extents;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  return map->fm_mapped_extents > 0;
}

TEST(TransferClone, SameFileSystemIsClonedWithoutMovingData) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  std::string data = transfer::pattern(4 << 20);
  e2e::write_file(xfs / "a", data, 0644);
  struct timespec times[2] = {{1000000000, 111}, {1100000000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, (xfs / "a").c_str(), times, 0), 0);

  transfer::outcome out = run_driver(xfs.path, {"-p", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(xfs / "b"), data);
  std::vector<std::string> clones = calls(out, "ioctl:FICLONE");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0].substr(clones[0].rfind(' ')), " 0");
  EXPECT_TRUE(calls(out, "read").empty());
  EXPECT_TRUE(calls(out, "write").empty());
  EXPECT_TRUE(calls(out, "copy_file_range").empty());
  int count = 0;
  EXPECT_TRUE(all_extents_shared(xfs / "b", &count)) << count << " extents";
  // Times and interim permission bits are still applied after a clone.
  struct stat st = transfer::status_of(xfs / "b");
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TransferClone, FailedCloneFallsBackToCopying) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  std::string data = transfer::pattern(1 << 20, 4);
  e2e::write_file(xfs / "a", data);
  const char* faults[] = {"ioctl:FICLONE=EOPNOTSUPP", "ioctl:FICLONE=EXDEV",
                          "ioctl:FICLONE=EINVAL"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    unlink((xfs / "b").c_str());
    transfer::outcome out = run_driver(xfs.path, {"a", "b"}, fault);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(e2e::read_file(xfs / "b"), data);
    EXPECT_EQ(transfer::bytes_of(out, "copy_file_range"), (long long)data.size());
  }
}

TEST(TransferClone, OtherFileSystemIsCopied) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  e2e::temp_dir local;
  std::string data = transfer::pattern(2 << 20, 8);
  e2e::write_file(local / "a", data);
  transfer::outcome out = run_driver(xfs.path, {local / "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(xfs / "b"), data);
  std::vector<std::string> clones = calls(out, "ioctl:FICLONE");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_NE(clones[0].find("errno="), std::string::npos);
  int count = 0;
  EXPECT_FALSE(all_extents_shared(xfs / "b", &count));
}

}  // namespace
