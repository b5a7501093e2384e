// SPDX-License-Identifier: MIT
// The data transfer's rarer paths: the retry after EINVAL for a count the
// system rejects, a write that writes nothing, a write failing just after a
// skipped hole, the extent walk when the source's end moves between its
// seeks, and copy_regular's checks seen through its own arguments (a source
// replaced by a file of another device, permissions left alone, no cloning,
// a destination name that ends in a slash). Faults only the shim can make
// run in children with the fault shim loaded.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/copy/options.h"
#include "src/copy/transfer.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("transfer-fault-test") {}
};

// The fixtures read and write through stdio, whose calls the shim does not
// see, so that the shim's counts are the engine's alone.
std::string contents(const std::string& path) {
  std::string data;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return data;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
  fclose(f);
  return data;
}

void put(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  fclose(f);
}

// Whether text ends with tail (diagnostics start with the program's name).
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A count just above the largest single read or write the retry falls back to.
constexpr size_t kRejectedCount = 0x7ff00001;
constexpr size_t kRetryCount = 0x7ff00000;

// An untouched mapping large enough for kRejectedCount bytes (pages are only
// allocated where the kernel writes).
struct big_buffer {
  void* data = mmap(nullptr, kRejectedCount, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ~big_buffer() {
    if (data != MAP_FAILED) munmap(data, kRejectedCount);
  }
};

// Opens in (a copy source) and out (a new destination) inside a scratch dir.
struct ends_fixture {
  scratch dir;
  int in = -1, out = -1;
  char* buffer = nullptr;
  explicit ends_fixture(const std::string& data) {
    put(dir / "in", data);
    in = open((dir / "in").c_str(), O_RDONLY);
    out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  ~ends_fixture() {
    free(buffer);
    close(in);
    close(out);
  }
  transfer_ends ends() const { return {in, out, "in", "out", &at_once}; }
  off_t size_of_out() const {
    struct stat st;
    fstat(out, &st);
    return st.st_size;
  }
};

TEST(TransferEdges, NothingToCopyInTheKernel) {
  ends_fixture f("data");
  transfer_result result = {-1, true};
  EXPECT_TRUE(transfer_data(f.ends(), {&f.buffer, 4096, 0, false, true}, 0, &result));
  EXPECT_EQ(result.total, 0);
  EXPECT_FALSE(result.wrote_hole_at_end);
  EXPECT_EQ(lseek(f.in, 0, SEEK_CUR), 0);
  EXPECT_EQ(f.size_of_out(), 0);
}

TEST(CopyExtentsEdges, SourceShrankBelowTheDataFound) {
  // The walk was told of data at 16 KiB in a file of 32 KiB, but the file
  // now ends at 8 KiB: no data is read and the copy ends where the walk stopped.
  ends_fixture f(std::string(8192, 'x'));
  EXPECT_TRUE(copy_extents(f.ends(), {&f.buffer, 131072, 4096, true, true}, 16384, 32768));
  EXPECT_EQ(f.size_of_out(), 16384);
  EXPECT_EQ(contents(f.dir / "out"), std::string(16384, '\0'));
  // Told of less than that: the file's present size is the copy's.
  ends_fixture g(std::string(8192, 'x'));
  EXPECT_TRUE(copy_extents(g.ends(), {&g.buffer, 131072, 4096, true, true}, 16384, 4096));
  EXPECT_EQ(g.size_of_out(), 8192);
  EXPECT_EQ(contents(g.dir / "out"), std::string(8192, '\0'));
}

// The source opened as the decision path opens it.
struct opened_source {
  copy_source source;
  explicit opened_source(const std::string& path) {
    source.name = nullptr;
    source.fd.reset(open(path.c_str(), O_RDONLY));
    fstat(source.fd.get(), &source.status);
  }
};

// copy_regular of in to dest_rel on dirfd (dest_full in messages).
bool copy_to(const opened_source& in, const char* dest_full, int dirfd, const char* dest_rel,
             const copy_options& co, mode_t mode) {
  clone_refusals refusals;
  made_file made;
  return copy_regular(in.source, dest_full, dirfd, dest_rel, mode, co, &refusals, &made, &at_once);
}

TEST(CopyRegularEdges, EveryByteAndTheModeWhateverTheMask) {
  // The mode given is the file's, whatever the process mask.
  scratch dir;
  std::string data = std::string(5000, 'a') + std::string(70000, 'b');
  put(dir / "in", data);
  opened_source in(dir / "in");
  const copy_options co;
  mode_t old_mask = umask(022);
  EXPECT_TRUE(copy_to(in, (dir / "out").c_str(), AT_FDCWD, (dir / "out").c_str(), co, 0666));
  umask(old_mask);
  EXPECT_TRUE(contents(dir / "out") == data);
  struct stat st;
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(CopyRegularEdges, ASmallSourceThatGrewIsCopiedToItsEnd) {
  // The status says 10 bytes; by the copy the file holds much more, beyond
  // the one read a small file gets: the copy goes on to the end.
  scratch dir;
  put(dir / "in", std::string(10, 's'));
  opened_source in(dir / "in");
  ASSERT_EQ(in.source.status.st_size, 10);
  std::string grown = std::string(10, 's') + std::string(300000, 'g');
  put(dir / "in", grown);
  EXPECT_TRUE(copy_to(in, (dir / "out").c_str(), AT_FDCWD, (dir / "out").c_str(),
                      copy_options{}, 0600));
  EXPECT_TRUE(contents(dir / "out") == grown);
}

TEST(CopyRegularEdges, DirectoryNameForTheDestination) {
  // A destination name ending in a slash cannot be created; ENOTDIR is
  // reported only when the name shown ends in one too.
  scratch dir;
  put(dir / "in", "data");
  opened_source in(dir / "in");
  const copy_options co;
  int dirfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  struct row {
    std::string shown;
    std::string message;
  } rows[] = {
      {"", "cannot create regular file '': Is a directory\n"},
      {"shown", "cannot create regular file 'shown': Is a directory\n"},
      {"shown/", "cannot create regular file 'shown/': Not a directory\n"},
  };
  for (const row& r : rows) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(copy_to(in, r.shown.c_str(), dirfd, "new/", co, 0600));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ends_with(err, r.message)) << err;
  }
  close(dirfd);
  EXPECT_EQ(access((dir / "new").c_str(), F_OK), -1);
}

// ---- In a child with the fault shim ----

class TransferShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by TransferShim.* with the fault shim";
    shim_rerun::keep_shim_to_this_process();
  }
};

// MARL_FAULTS=read=EINVAL*1;write=EINVAL*1: the first read and the first
// write reject their count; it is lowered once and the call made again.
TEST_F(TransferShimChild, RejectedCountIsLowered) {
  big_buffer buffer;
  ASSERT_NE(buffer.data, MAP_FAILED);
  scratch dir;
  put(dir / "in", "ten bytes!");
  int in = open((dir / "in").c_str(), O_RDONLY);
  EXPECT_EQ(read_retrying(in, buffer.data, kRejectedCount), 10);
  EXPECT_EQ(std::string(static_cast<char*>(buffer.data), 10), "ten bytes!");
  close(in);
  int null = open("/dev/null", O_WRONLY);
  EXPECT_EQ(write_retrying(null, buffer.data, kRejectedCount), (ssize_t)kRetryCount);
  close(null);
}

// MARL_FAULTS=read=EINVAL: a small count rejected, or the lowered one again,
// is a failure.
TEST_F(TransferShimChild, RejectedSmallCountFails) {
  big_buffer buffer;
  ASSERT_NE(buffer.data, MAP_FAILED);
  scratch dir;
  put(dir / "in", "ten bytes!");
  int in = open((dir / "in").c_str(), O_RDONLY);
  errno = 0;
  EXPECT_EQ(read_retrying(in, buffer.data, 10), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(read_retrying(in, buffer.data, kRejectedCount), -1);
  EXPECT_EQ(errno, EINVAL);
  close(in);
}

// MARL_FAULTS=write=0: writes that write nothing count as a full device.
TEST_F(TransferShimChild, WriteOfNothing) {
  ends_fixture f(std::string(10000, 'w'));
  errno = 0;
  EXPECT_EQ(write_full(f.out, "abc", 3), 0u);
  EXPECT_EQ(errno, ENOSPC);
  transfer_result result;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(transfer_data(f.ends(), {&f.buffer, 4096, 0, false, false}, UINTMAX_MAX, &result));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ends_with(err, "error writing 'out': No space left on device\n")) << err;
  EXPECT_EQ(f.size_of_out(), 0);
}

// MARL_FAULTS=write=EIO: the data chunk after a zero chunk in one buffer.
TEST_F(TransferShimChild, WriteFailsRightAfterAHole) {
  ends_fixture f(std::string(4096, '\0') + std::string(4096, 'd'));
  transfer_result result;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(transfer_data(f.ends(), {&f.buffer, 8192, 4096, false, false}, UINTMAX_MAX, &result));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ends_with(err, "error writing 'out': Input/output error\n")) << err;
  EXPECT_EQ(lseek(f.out, 0, SEEK_CUR), 4096);  // the hole was skipped
  EXPECT_EQ(f.size_of_out(), 0);
}

// MARL_FAULTS=lseek:SEEK_HOLE=ENXIO*1: the first hole seek finds the
// source ended at the data offset (as if it had shrunk), the size seek then
// finds it longer again: the walk follows it to its end.
TEST_F(TransferShimChild, SourceEndMovesBetweenSeeks) {
  std::string data(8192, 'x');
  ends_fixture f(data);
  EXPECT_TRUE(copy_extents(f.ends(), {&f.buffer, 131072, 4096, true, true}, 0, 0));
  EXPECT_EQ(contents(f.dir / "out"), data);
}

// Each walk failure, with MARL_FAULTS as the test's parameter says: the
// message names the source and the walk stops.
TEST_F(TransferShimChild, WalkFailureNamesTheSource) {
  const char* expected = getenv("MARL_EXPECTED_ERROR");
  ASSERT_NE(expected, nullptr);
  ends_fixture f(std::string(8192, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(copy_extents(f.ends(), {&f.buffer, 131072, 4096, true, true}, 0, 0));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ends_with(err, std::string(expected) + "\n")) << err;
  EXPECT_EQ(f.size_of_out(), 0);
}

TEST(TransferShim, FailuresOnlyTheShimMakes) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct child {
    const char* test;
    const char* faults;
    const char* expected_error;  // for WalkFailureNamesTheSource
  } children[] = {
      {"RejectedCountIsLowered", "read=EINVAL*1;write=EINVAL*1", nullptr},
      {"RejectedSmallCountFails", "read=EINVAL", nullptr},
      {"WriteOfNothing", "write=0", nullptr},
      {"WriteFailsRightAfterAHole", "write=EIO", nullptr},
      {"SourceEndMovesBetweenSeeks", "lseek:SEEK_HOLE=ENXIO*1", nullptr},
      {"WalkFailureNamesTheSource", "lseek:SEEK_HOLE=ENXIO*1;lseek:SEEK_END=EIO",
       "cannot lseek 'in': Input/output error"},
      {"WalkFailureNamesTheSource", "lseek:SEEK_SET=EIO", "cannot lseek 'in': Input/output error"},
      {"WalkFailureNamesTheSource", "read=EIO", "error reading 'in': Input/output error"},
  };
  for (const child& c : children) {
    if (c.expected_error) setenv("MARL_EXPECTED_ERROR", c.expected_error, 1);
    EXPECT_EQ(shim_rerun::run(std::string("TransferShimChild.") + c.test, c.faults), 0)
        << c.test << " with " << c.faults;
    unsetenv("MARL_EXPECTED_ERROR");
  }
}

}  // namespace
