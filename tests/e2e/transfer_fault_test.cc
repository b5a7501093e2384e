// SPDX-License-Identifier: MIT
// Failures of the data path end to end, injected with the fault shim (and
// a tmpfs that really fills up): for each, the exact message, the exit
// status of the driver (copy_regular's result) and what is left on disk.

#include <gtest/gtest.h>

#include "tests/e2e/transfer_util.h"

namespace {

using transfer::calls;
using transfer::run_driver;
using transfer::status_of;

constexpr off_t MiB = 1 << 20;
constexpr size_t kChunk = 131072;  // buffer of the read loop on these files

enum class left { complete, empty, prefix, none };

struct fault_case {
  const char* faults;
  bool sparse_source;  // 8 MiB with data at 1 MiB and 5 MiB, else 1 MiB dense
  int status;
  const char* message;
  left dest;
  size_t prefix = 0;  // for left::prefix: bytes of the source the copy holds
};

const fault_case cases[] = {
    // The in-kernel copy is not usable: the read loop copies everything.
    {"copy_file_range=EXDEV", false, 0, "", left::complete},
    {"copy_file_range=ENOSYS", false, 0, "", left::complete},
    {"copy_file_range=EOPNOTSUPP", false, 0, "", left::complete},
    {"copy_file_range=EINVAL", false, 0, "", left::complete},
    {"copy_file_range=EBADF", false, 0, "", left::complete},
    {"copy_file_range=ETXTBSY", false, 0, "", left::complete},
    {"copy_file_range=EPERM", false, 0, "", left::complete},
    {"copy_file_range=EINTR*2", false, 0, "", left::complete},
    // After data, EXDEV lets the loop go on from the offsets reached...
    {"copy_file_range=EXDEV@1", false, 0, "", left::complete},
    // ...but EPERM after data, like any other error, fails the copy.
    {"copy_file_range=EPERM@1", false, 1,
     "transfer_driver: error copying 'a' to 'b': Operation not permitted\n", left::complete},
    {"copy_file_range=EIO", false, 1,
     "transfer_driver: error copying 'a' to 'b': Input/output error\n", left::empty},
    {"copy_file_range=ENOSPC", false, 1,
     "transfer_driver: error copying 'a' to 'b': No space left on device\n", left::empty},
    // The read loop.
    {"copy_file_range=EXDEV;read=EIO", false, 1,
     "transfer_driver: error reading 'a': Input/output error\n", left::empty},
    {"copy_file_range=EXDEV;read:a=EIO@2", false, 1,
     "transfer_driver: error reading 'a': Input/output error\n", left::prefix, 2 * kChunk},
    {"copy_file_range=EXDEV;read=EINTR*3", false, 0, "", left::complete},
    {"copy_file_range=EXDEV;write=ENOSPC", false, 1,
     "transfer_driver: error writing 'b': No space left on device\n", left::empty},
    {"copy_file_range=EXDEV;write:b=ENOSPC@3", false, 1,
     "transfer_driver: error writing 'b': No space left on device\n", left::prefix, 3 * kChunk},
    {"copy_file_range=EXDEV;write=EINTR*2", false, 0, "", left::complete},
    // Classification and the extent walk of a sparse source.
    {"lseek:SEEK_DATA=EINVAL", true, 0, "", left::complete},
    {"lseek:SEEK_DATA=EOPNOTSUPP", true, 0, "", left::complete},
    {"lseek:SEEK_DATA=EIO", true, 1, "transfer_driver: cannot lseek 'a': Input/output error\n",
     left::empty},
    {"lseek:SEEK_DATA=EIO@1", true, 1, "transfer_driver: cannot lseek 'a': Input/output error\n",
     left::prefix, 2 * MiB},
    {"lseek:SEEK_HOLE=EIO", true, 1, "transfer_driver: cannot lseek 'a': Input/output error\n",
     left::empty},
    {"lseek:SEEK_CUR=EIO", true, 1, "transfer_driver: cannot lseek 'b': Input/output error\n",
     left::empty},
    {"ftruncate=EIO", true, 1, "transfer_driver: failed to extend 'b': Input/output error\n",
     left::prefix, 6 * MiB},
    // Zero-block detection ends in a hole, too.
    {"lseek:SEEK_DATA=EINVAL;ftruncate=EIO", true, 1,
     "transfer_driver: failed to extend 'b': Input/output error\n", left::prefix, 6 * MiB},
    // Status and closing.
    {"fstat:a=EIO", false, 1, "transfer_driver: cannot fstat 'a': Input/output error\n",
     left::none},
    {"fstat:b=EIO", false, 1, "transfer_driver: cannot fstat 'b': Input/output error\n",
     left::none},
    {"close:b=EIO*1", false, 1, "transfer_driver: failed to close 'b': Input/output error\n",
     left::complete},
    {"close:a=EIO", false, 1, "transfer_driver: failed to close 'a': Input/output error\n",
     left::complete},
    {"posix_fadvise=EINVAL;copy_file_range=EXDEV", false, 0, "", left::complete},
};

TEST(TransferFault, EveryFailureOfTheDataPath) {
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.faults);
    e2e::temp_dir dir;
    std::string source = dir / "a";
    if (c.sparse_source) {
      transfer::set_size(source, 8 * MiB);
      transfer::write_at(source, MiB, transfer::pattern(MiB, 1));
      transfer::write_at(source, 5 * MiB, transfer::pattern(MiB, 2));
    } else {
      e2e::write_file(source, transfer::pattern(MiB));
    }
    std::string data = e2e::read_file(source);
    transfer::outcome out = run_driver(dir.path, {"a", "b"}, c.faults);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.err, c.message);
    // The source is never touched.
    EXPECT_EQ(e2e::read_file(source), data);
    std::string copy = e2e::read_file(dir / "b");
    switch (c.dest) {
      case left::complete:
        EXPECT_TRUE(copy == data) << "copy differs; size " << copy.size();
        if (c.sparse_source) {
          EXPECT_EQ(transfer::extents(dir / "b"), transfer::extents(source));
        }
        break;
      case left::empty:
        EXPECT_TRUE(transfer::exists(dir / "b"));
        EXPECT_EQ(status_of(dir / "b").st_size, 0);
        break;
      case left::prefix:
        EXPECT_EQ(copy.size(), c.prefix);
        EXPECT_TRUE(copy == data.substr(0, c.prefix)) << "copy is not the source's prefix";
        break;
      case left::none:
        EXPECT_FALSE(transfer::exists(dir / "b"));
        break;
    }
    if (transfer::exists(dir / "b")) {
      EXPECT_EQ(status_of(dir / "b").st_mode & 07777, 0600u);
    }
  }
}

TEST(TransferFault, PunchingHoles) {
  // Zero blocks written inside a data extent of a source with holes are
  // skipped and deallocated; a file system without hole punching is no
  // failure.
  struct fault {
    const char* faults;
    int status;
    const char* message;
  };
  const fault table[] = {
      {"", 0, ""},
      {"fallocate=EOPNOTSUPP", 0, ""},
      {"fallocate=ENOSYS", 0, ""},
      {"fallocate=EIO", 1, "transfer_driver: error deallocating 'b': Input/output error\n"},
  };
  for (const fault& f : table) {
    SCOPED_TRACE(f.faults);
    e2e::temp_dir dir;
    // One extent of data, zeros and data, then a hole to the end.
    std::string data = transfer::pattern(4096) + std::string(MiB, '\0') + transfer::pattern(4096);
    e2e::write_file(dir / "a", data);
    data += std::string(MiB, '\0');
    transfer::set_size(dir / "a", data.size());
    transfer::outcome out = run_driver(dir.path, {"a", "b"}, f.faults);
    EXPECT_EQ(out.status, f.status);
    EXPECT_EQ(out.err, f.message);
    EXPECT_EQ(calls(out, "fallocate").size(), 1u);
    std::string copy = e2e::read_file(dir / "b");
    if (f.status == 0) {
      EXPECT_TRUE(copy == data);
    } else {
      EXPECT_TRUE(copy == data.substr(0, 4096)) << copy.size();
    }
  }
}

TEST(TransferFault, FullFileSystem) {
  transfer::tmpfs_mount small("1m");
  if (!small.mounted) GTEST_SKIP() << small.why;
  e2e::temp_dir local;
  std::string data = transfer::pattern(3 * MiB);

  // From another file system the read loop hits the full device.
  e2e::write_file(local / "a", data);
  transfer::outcome out = run_driver(small.path, {local / "a", "b"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "transfer_driver: error writing 'b': No space left on device\n");
  std::string copy = e2e::read_file(small / "b");
  EXPECT_GT(copy.size(), 0u);
  EXPECT_LT(copy.size(), data.size());
  EXPECT_TRUE(copy == data.substr(0, copy.size()));
  unlink((small / "b").c_str());

  // Within the tmpfs the in-kernel copy reports it.
  std::string half = transfer::pattern(700000, 3);
  e2e::write_file(small / "a", half);
  out = run_driver(small.path, {"a", "b"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "transfer_driver: error copying 'a' to 'b': No space left on device\n");
  copy = e2e::read_file(small / "b");
  EXPECT_LT(copy.size(), half.size());
  EXPECT_TRUE(copy == half.substr(0, copy.size()));
  EXPECT_EQ(e2e::read_file(small / "a"), half);
}

}  // namespace
