// SPDX-License-Identifier: MIT
// Sparse sources end to end: holes stay holes on ext4 and on a tmpfs the
// test mounts, by the extent walk and by zero-block detection, checked with
// SEEK_DATA/SEEK_HOLE, st_blocks and the calls made.

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <functional>

#include "tests/e2e/transfer_util.h"

namespace {

using transfer::calls;
using transfer::extents;
using transfer::run_driver;
using transfer::status_of;

constexpr off_t MiB = 1 << 20;

struct layout {
  const char* name;
  off_t size;
  std::vector<std::pair<off_t, size_t>> data;  // offset, length of written data
};

const layout layouts[] = {
    {"holes in the middle and at the end", 16 * MiB, {{MiB, 4096}, {5 * MiB, 300000}}},
    {"data at both ends", 8 * MiB, {{0, 65536}, {8 * MiB - 8192, 8192}}},
    {"only a hole", 9 * MiB + 123, {}},
    {"unaligned tail after a hole", 4 * MiB + 77, {{4 * MiB, 77}}},
};

void make_source(const std::string& path, const layout& l) {
  transfer::set_size(path, l.size);
  unsigned seed = 3;
  for (const auto& [offset, length] : l.data) transfer::write_at(path, offset, transfer::pattern(length, seed++));
}

// Checks that dest equals source in contents, size and data extents, and
// is not less sparse.
void expect_same_sparse_copy(const std::string& source, const std::string& dest) {
  struct stat s = status_of(source), d = status_of(dest);
  EXPECT_EQ(d.st_size, s.st_size);
  EXPECT_LE(d.st_blocks, s.st_blocks);
  EXPECT_EQ(extents(dest), extents(source));
  EXPECT_TRUE(e2e::read_file(dest) == e2e::read_file(source)) << "contents differ";
}

// Copies a fresh "src" of layout l in dir to a fresh "dst" with faults; checks
// that the run succeeded and that the copy is the same sparse file.
transfer::outcome copy_layout(const std::string& dir, const layout& l,
                              const std::string& faults = "") {
  std::string source = dir + "/src", dest = dir + "/dst";
  unlink(source.c_str());
  unlink(dest.c_str());
  make_source(source, l);
  transfer::outcome out = run_driver(dir, {"src", "dst"}, faults);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  expect_same_sparse_copy(source, dest);
  return out;
}

// The number of bytes in the data extents of path.
long long data_bytes_of(const std::string& path) {
  long long bytes = 0;
  for (const auto& extent : extents(path)) bytes += extent.second - extent.first;
  return bytes;
}

// The directories the layouts are tried in: the tree's own file system (ext4
// on the build machines) and a tmpfs.
void for_each_file_system(const std::function<void(const std::string&)>& body) {
  e2e::temp_dir local;
  {
    SCOPED_TRACE("temporary directory");
    body(local.path);
  }
  transfer::tmpfs_mount tmpfs("256m");
  if (!tmpfs.mounted) {
    std::cout << "[  SKIPPED ] tmpfs part: " << tmpfs.why << "\n";
    return;
  }
  SCOPED_TRACE("tmpfs");
  body(tmpfs.path);
}

TEST(TransferSparse, ExtentWalkKeepsHolesWithoutReadingThem) {
  for_each_file_system([](const std::string& dir) {
    for (const layout& l : layouts) {
      SCOPED_TRACE(l.name);
      transfer::outcome out = copy_layout(dir, l);
      // Only the data is read: holes are seeked over.
      long long data_bytes = data_bytes_of(dir + "/src");
      EXPECT_EQ(transfer::bytes_of(out, "read"), data_bytes);
      EXPECT_EQ(transfer::bytes_of(out, "write"), data_bytes);
      EXPECT_TRUE(calls(out, "copy_file_range").empty());
      // A trailing hole (or no data at all) ends with the size being set.
      bool trailing_hole = l.data.empty() ||
                           l.data.back().first + (off_t)l.data.back().second < l.size;
      EXPECT_EQ(calls(out, "ftruncate").size(), trailing_hole ? 1u : 0u);
    }
  });
}

TEST(TransferSparse, ZeroBlockDetectionWhenSeekDataIsRejected) {
  for_each_file_system([](const std::string& dir) {
    for (const layout& l : layouts) {
      SCOPED_TRACE(l.name);
      transfer::outcome out = copy_layout(dir, l, "lseek:SEEK_DATA=EINVAL");
      // Every byte is read, but zero blocks are only ever seeked over.
      EXPECT_EQ(transfer::bytes_of(out, "read"), l.size);
      long long data_bytes = data_bytes_of(dir + "/src");
      EXPECT_LE(transfer::bytes_of(out, "write"), data_bytes);
    }
  });
}

TEST(TransferSparse, WrittenZeroBlocksBecomeHolesUnderZeroDetection) {
  e2e::temp_dir dir;
  std::string source = dir / "src";
  // A sparse file (so holes are looked for) whose data holds a run of
  // written zero blocks between two data blocks.
  transfer::set_size(source, 8 * MiB);
  transfer::write_at(source, MiB, transfer::pattern(4096, 1) + std::string(64 * 4096, '\0') +
                                      transfer::pattern(4096, 2));
  ASSERT_EQ(extents(source).size(), 1u);
  transfer::outcome out = run_driver(dir.path, {"src", "dst"}, "lseek:SEEK_DATA=EINVAL");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(e2e::read_file(dir / "dst"), e2e::read_file(source));
  std::vector<std::pair<off_t, off_t>> expected{{MiB, MiB + 4096},
                                                {MiB + 65 * 4096, MiB + 66 * 4096}};
  EXPECT_EQ(extents(dir / "dst"), expected);
  EXPECT_EQ(calls(out, "ftruncate").size(), 1u);  // the zero blocks at the end
}

TEST(TransferSparse, DenseFileWithZeroBlocksIsCopiedInFull) {
  e2e::temp_dir dir;
  std::string source = dir / "src";
  e2e::write_file(source, transfer::pattern(8192) + std::string(1 << 20, '\0') +
                              transfer::pattern(8192, 9));
  transfer::outcome out = run_driver(dir.path, {"src", "dst"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(e2e::read_file(dir / "dst"), e2e::read_file(source));
  // No hole detection: one in-kernel copy of everything, no SEEK_DATA.
  EXPECT_EQ(transfer::bytes_of(out, "copy_file_range"), status_of(source).st_size);
  EXPECT_TRUE(calls(out, "lseek:SEEK_DATA").empty());
  EXPECT_EQ(extents(dir / "dst"), extents(source));
}

}  // namespace
