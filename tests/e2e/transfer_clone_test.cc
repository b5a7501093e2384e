// SPDX-License-Identifier: MIT
// Cloning end to end on a loop-mounted XFS file system with reflink support
// that the test makes itself: the copy shares the source's extents and no
// data is read or written; in one install run a refusal from another file
// system does not keep the following files from being cloned.

#include <gtest/gtest.h>

#include "tests/e2e/install_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using transfer::all_extents_shared;
using transfer::calls;
using transfer::run_driver;

// The driver runs with -p, so one run shows both that the clone carries the data and that the
// source's times reach the copy.
TEST(TransferClone, SameFileSystemIsClonedWithoutMovingData) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  std::string data = transfer::pattern(4 << 20);
  e2e::write_file(xfs / "a", data, 0644);
  // The first entry is the access time and the second the modification time, so the copy's mtime
  // is expected to be 1100000000 s and 222 ns.
  struct timespec times[2] = {{1000000000, 111}, {1100000000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, (xfs / "a").c_str(), times, 0), 0);

  transfer::outcome out = run_driver(xfs.path, {"-p", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(xfs / "b"), data);
  std::vector<std::string> clones = calls(out, "ioctl:FICLONE");
  ASSERT_EQ(clones.size(), 1u);
  // A trace line ends with the call's result. The substring keeps the last space, so " 0" matches
  // a result of 0 but not one of 10.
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
  // The source was created 0644, so 0600 shows that the driver leaves the interim mode in place,
  // even with -p.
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
    // The driver refuses an existing destination with "File exists", so the copy from the previous
    // round has to go. In the first round there is nothing to remove and the failed unlink is
    // ignored.
    unlink((xfs / "b").c_str());
    transfer::outcome out = run_driver(xfs.path, {"a", "b"}, fault);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(e2e::read_file(xfs / "b"), data);
    // The full 1048576 bytes go through the in-kernel copy, so a refused clone does not drop
    // straight to the read loop.
    EXPECT_EQ(transfer::bytes_of(out, "copy_file_range"), (long long)data.size());
  }
}

TEST(TransferClone, OtherFileSystemIsCopied) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  e2e::temp_dir local;
  std::string data = transfer::pattern(2 << 20, 8);
  e2e::write_file(local / "a", data);
  // Here the refusal comes from the kernel and not from an injected fault: the source lies in a
  // temporary directory outside the mount.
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

TEST(TransferClone, InstallClonesEveryFileAfterARefusalElsewhere) {
  transfer::xfs_mount xfs;
  if (!xfs.mounted) GTEST_SKIP() << xfs.why;
  // The first source lies on another file system: its refusal is remembered
  // for that pair of devices only.
  e2e::temp_dir local;
  e2e::write_file(local / "s0", transfer::pattern(1 << 20, 9));
  // s0 comes first so that its refusal precedes the other clones. This order also makes clones[0]
  // belong to s0 and clones[i] to si below.
  std::vector<std::string> args = {"-t", "dest", local / "s0"};
  for (int i = 1; i <= 3; ++i) {
    // The seeds 1 to 3 differ from each other and from the 9 of s0, so files mixed up by the
    // install would fail the content comparison.
    e2e::write_file(xfs / ("s" + std::to_string(i)), transfer::pattern(1 << 20, i));
    args.push_back("s" + std::to_string(i));
  }
  mkdir((xfs / "dest").c_str(), 0755);
  std::string trace = xfs / ".trace";
  e2e::run_options options;
  options.preload = e2e::fake("fault_shim");
  options.env = {"MARL_FAULTS=", "MARL_FAULTS_TRACE=" + trace};
  e2e::run_result result = install_e2e::run_in(xfs.path, args, options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // This run bypasses run_driver, so an outcome is filled in by hand with just the trace, which is
  // what calls() is given to filter.
  transfer::outcome out;
  out.trace = driver_e2e::lines_of(e2e::read_file(trace));
  std::vector<std::string> clones = calls(out, "ioctl:FICLONE");
  // One attempt per source, the refused one included. The assertion also guards the indexing up to
  // clones[3] below.
  ASSERT_EQ(clones.size(), 4u);
  EXPECT_NE(clones[0].find("errno="), std::string::npos) << clones[0];
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    std::string name = "s" + std::to_string(i);
    EXPECT_EQ(clones[i].substr(clones[i].rfind(' ')), " 0");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 1 MiB.
    EXPECT_TRUE(e2e::read_file(xfs / ("dest/" + name)) == e2e::read_file(xfs / name));
    int count = 0;
    EXPECT_TRUE(all_extents_shared(xfs / ("dest/" + name), &count)) << count << " extents";
  }
  EXPECT_TRUE(e2e::read_file(xfs / "dest/s0") == e2e::read_file(local / "s0"));
  EXPECT_FALSE(all_extents_shared(xfs / "dest/s0", nullptr));
}

}  // namespace
