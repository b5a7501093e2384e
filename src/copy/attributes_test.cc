// SPDX-License-Identifier: MIT
#include "src/copy/attributes.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

struct scratch_file {
  test_support::scratch_dir dir{"attributes-test"};
  std::string path = dir / "f";
  scratch_file() { close(open(path.c_str(), O_WRONLY | O_CREAT, 0644)); }
};

const struct timespec kTimes[2] = {{1000000000, 1}, {1100000000, 999999999}};

void expect_times(const std::string& path, bool set) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec == kTimes[0].tv_sec && st.st_atim.tv_nsec == kTimes[0].tv_nsec,
            set);
  EXPECT_EQ(st.st_mtim.tv_sec == kTimes[1].tv_sec && st.st_mtim.tv_nsec == kTimes[1].tv_nsec,
            set);
}

TEST(SetFileTimes, ByDescriptor) {
  scratch_file f;
  int fd = open(f.path.c_str(), O_RDONLY);
  EXPECT_EQ(set_file_times(fd, AT_FDCWD, nullptr, kTimes, 0), 0);
  close(fd);
  expect_times(f.path, true);
}

TEST(SetFileTimes, ByNameWithoutDescriptor) {
  scratch_file f;
  int dirfd = open(f.dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(set_file_times(-1, dirfd, "f", kTimes, 0), 0);
  close(dirfd);
  expect_times(f.path, true);
}

TEST(SetFileTimes, NoDescriptorNoName) {
  errno = 0;
  EXPECT_EQ(set_file_times(-1, AT_FDCWD, nullptr, kTimes, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SetFileTimes, DescriptorFailureOtherThanEnosysIsFinal) {
  scratch_file f;
  int fd = open(f.path.c_str(), O_RDONLY);
  close(fd);  // now a bad descriptor: EBADF, so no retry by name
  errno = 0;
  EXPECT_EQ(set_file_times(fd, AT_FDCWD, f.path.c_str(), kTimes, 0), -1);
  EXPECT_EQ(errno, EBADF);
  expect_times(f.path, false);
}

TEST(SetFileTimes, DescriptorFailureWithoutNameIsFinal) {
  scratch_file f;
  int fd = open(f.path.c_str(), O_RDONLY);
  close(fd);
  errno = 0;
  EXPECT_EQ(set_file_times(fd, AT_FDCWD, nullptr, kTimes, 0), -1);
  EXPECT_EQ(errno, EBADF);
  expect_times(f.path, false);
}

TEST(AclUnsupportedError, ExactlyFourNumbers) {
  for (int e : {EBUSY, EINVAL, ENOSYS, EOPNOTSUPP, ENOTSUP}) EXPECT_TRUE(acl_unsupported_error(e)) << e;
  for (int e : {0, EPERM, EIO, EACCES, ENOSPC, EROFS, ENOMEM, ENODATA})
    EXPECT_FALSE(acl_unsupported_error(e)) << e;
}

TEST(SetFilePermissions, GivesExactlyTheBits) {
  scratch_file f;
  ASSERT_EQ(chmod(f.path.c_str(), 0777), 0);
  int fd = open(f.path.c_str(), O_RDONLY);
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_file_permissions(f.path.c_str(), fd, 0640, &at_once), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SetFilePermissions, FailureIsReportedWithTheName) {
  // A descriptor that is not open: the list cannot be installed (EBADF is a
  // real error) and the message names the file.
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_file_permissions("some file", 12345, 0600, &at_once), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": setting permissions for 'some file': Bad file descriptor\n"),
            std::string::npos)
      << err;
}

TEST(SetNewFilePermissions, TrustsTheStatusOnlyForAFileWithoutAList) {
  // The file is 0644 on disk; the status handed in says otherwise. A status
  // with exactly the wanted bits leaves the file alone; other bits, special
  // bits (which a write may clear) or no status at all set the bits (with
  // special bits through the list, as set_file_permissions: the list holds
  // the nine permission bits only).
  struct status_case {
    bool given;
    mode_t claimed;
    mode_t wanted;
    mode_t left;
  };
  const status_case table[] = {
      {true, 0600, 0600, 0644},
      {true, 0640, 0600, 0600},
      {false, 0, 0600, 0600},
      {true, 04600, 04600, 0600},
  };
  for (const status_case& c : table) {
    SCOPED_TRACE(c.claimed);
    scratch_file f;
    int fd = open(f.path.c_str(), O_RDONLY);
    struct stat status = {};
    status.st_mode = S_IFREG | c.claimed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_new_file_permissions(f.path.c_str(), fd, c.wanted, c.given ? &status : nullptr,
                                       &at_once),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.left);
  }
}

}  // namespace
