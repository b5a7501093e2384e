// SPDX-License-Identifier: MIT
#include "src/copy/transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

// A scratch directory under /tmp, removed with its contents.
struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("transfer-test") {}
};

// A file that cannot be opened gives an empty string, just as an empty file does, so the caller
// sees the failure as a mismatch of contents.
std::string contents(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY);
  char buffer[65536];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, n);
  if (fd >= 0) close(fd);
  return data;
}

// The assertions return from this helper only: the calling test goes on after a failed put, with
// the failure recorded.
void put(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
}

// A size of zero leaves the choice to the other one, two zeros give 8192, and the bound caps the
// answer. 131072 and 196608 share the divisor 65536, so their row expects 131072 * 3 = 393216.
TEST(BlockLcm, Rules) {
  struct row {
    uint64_t a, b, bound, expected;
  };
  const uint64_t max = INT64_MAX;
  // In the last row the true multiple is 2^124 - 1, whose low 64 bits are exactly UINT64_MAX. A
  // wrapped product would therefore pass a plain comparison with the bound; only a real overflow
  // check falls back to a.
  const row rows[] = {
      {0, 0, max, 8192},        {0, 0, 4096, 4096},       {0, 65536, max, 65536},
      {0, 65536, 1000, 1000},   {131072, 0, max, 131072}, {131072, 0, 5, 5},
      {131072, 131072, max, 131072},
      {131072, 4096, max, 131072},
      {4096, 131072, max, 131072},
      {131072, 196608, max, 393216},
      {12, 18, max, 36},
      {12, 18, 35, 12},                                  // product above the bound: a
      {12, 18, 10, 10},                                  // ... capped at the bound
      {(1ULL << 62) + 1, (1ULL << 62) - 1, UINT64_MAX, (1ULL << 62) + 1},  // overflow: a
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.a << " " << r.b << " " << r.bound);
    EXPECT_EQ(block_lcm(r.a, r.b, r.bound), r.expected);
  }
}

TEST(BlockSizes, IoAndSparseChunkRanges) {
  struct row {
    long blksize;
    uint64_t io, sparse;
  };
  // The I/O size does not fall below 131072 here, while the sparse chunk takes a usable st_blksize
  // as it is, even 1. Zero, negative sizes and those above 2^61 count as unusable and give 131072
  // and 512; the last two rows stand on either side of that upper limit.
  const row rows[] = {
      {0, 131072, 512},
      {-1, 131072, 512},
      {1, 131072, 1},
      {4096, 131072, 4096},
      {131071, 131072, 131071},
      {131072, 131072, 131072},
      {1 << 20, 1 << 20, 1 << 20},
      {1L << 61, 1L << 61, 1L << 61},
      {(1L << 61) + 1, 131072, 512},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.blksize);
    struct stat st{};
    st.st_blksize = r.blksize;
    EXPECT_EQ(io_block_size(&st), r.io);
    EXPECT_EQ(sparse_chunk_size(&st), r.sparse);
  }
}

TEST(FullTransfers, ReadFullStopsAtEndOfFileWithErrnoZero) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
  // With the last write end closed, the read after "abc" answers end of file; with it open,
  // read_full would block waiting for the other 13 bytes.
  close(pipe_fds[1]);
  char buffer[16];
  // Set to a non-zero value first, so that the zero checked below must come from read_full. That
  // zero is how a caller tells a short count at end of file from a read error.
  errno = EIO;
  EXPECT_EQ(read_full(pipe_fds[0], buffer, sizeof buffer), 3u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  close(pipe_fds[0]);
}

TEST(FullTransfers, ReadFullCollectsShortReads) {
  // A pipe delivers what each write put in; read_full joins them.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    // The child offers 50 bytes for a buffer of 40, so read_full has to stop because the buffer is
    // full and not because the data ends. The pauses make it likely that single reads come back
    // short.
    for (int i = 0; i < 5; ++i) {
      if (write(pipe_fds[1], "0123456789", 10) != 10) _exit(1);
      usleep(2000);
    }
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the test process.
    _exit(0);
  }
  // The parent's own write end must go too: if the child stopped early, read_full would otherwise
  // wait for ever instead of seeing end of file.
  close(pipe_fds[1]);
  char buffer[40];
  EXPECT_EQ(read_full(pipe_fds[0], buffer, sizeof buffer), 40u);
  close(pipe_fds[0]);
  // The exit status is not looked at, since the child may be ended by SIGPIPE when the read end
  // closes before its fifth write. The wait only reaps it.
  waitpid(child, nullptr, 0);
}

TEST(FullTransfers, ErrorsKeepTheirNumber) {
  // Writes to /dev/full fail with ENOSPC, which gives a write error without filling a disk.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_EQ(write_full(full, "xyz", 3), 0u);
  EXPECT_EQ(errno, ENOSPC);
  close(full);
  char byte;
  errno = 0;
  // The full variants report failure as a short count with errno set, the retrying ones as -1 like
  // the system calls themselves.
  EXPECT_EQ(read_full(-1, &byte, 1), 0u);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(read_retrying(-1, &byte, 1), -1);
  EXPECT_EQ(write_retrying(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ClassifySource, Kinds) {
  scratch dir;
  std::string dense = dir / "dense", sparse = dir / "sparse", empty_hole = dir / "hole";
  put(dense, std::string(100000, 'x'));
  put(sparse, "");
  ASSERT_EQ(truncate(sparse.c_str(), 8 << 20), 0);
  {
    int fd = open(sparse.c_str(), O_WRONLY);
    // Four bytes in an 8 MiB file leave holes on both sides. The offset 3 MiB is a multiple of the
    // usual block sizes, so the first data is found at exactly 3145728 and not at a block start
    // before it.
    ASSERT_EQ(pwrite(fd, "data", 4, 3 << 20), 4);
    close(fd);
  }
  put(empty_hole, "");
  ASSERT_EQ(truncate(empty_hole.c_str(), 1 << 20), 0);

  struct row {
    std::string path;
    scan_kind kind;
    off_t first;
  };
  const row rows[] = {
      {dense, SCAN_PLAIN, 0},
      {sparse, SCAN_EXTENTS, 3 << 20},
      {empty_hole, SCAN_EXTENTS, -1},
      {"/dev/null", SCAN_PLAIN, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    int fd = open(r.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // No row expects this value, so it shows whether classify_source wrote to first.
    off_t first = 12345;
    EXPECT_EQ(classify_source(fd, &st, &first), r.kind);
    if (r.kind == SCAN_EXTENTS) {
      EXPECT_EQ(first, r.first);
    } else {
      EXPECT_EQ(first, 12345);  // untouched
    }
    close(fd);
  }
}

TEST(ClassifySource, OtherSeekErrorIsAnError) {
  // A "regular" status with too few blocks on a descriptor that cannot seek.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  struct stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 1 << 20;
  st.st_blocks = 0;
  off_t first;
  errno = 0;
  // Size and block count suggest holes, so the seek for data is tried, and the pipe refuses it
  // with ESPIPE. That must come out as an error, not as a plain source.
  EXPECT_EQ(classify_source(pipe_fds[0], &st, &first), SCAN_ERROR);
  EXPECT_EQ(errno, ESPIPE);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// One random layout of data and zero runs copied by transfer_data with
// zero detection: the copy has the same bytes, the data ends where the last
// data ends (trailing zeros are seeked over), and wrote_hole_at_end says so.
TEST(TransferData, ZeroDetectionKeepsEveryByte) {
  // The fixed seed gives the same layouts in each run, so a failing round can be repeated.
  std::mt19937 random(20261231);
  scratch dir;
  const size_t chunks[] = {16, 512, 4096, 1000};
  const size_t buffers[] = {4096, 8192, 131072, 12000};
  // The chunk changes every round and the buffer every fourth, so all 16 pairs come up within 16
  // rounds and 40 rounds use each at least twice.
  for (int round = 0; round < 40; ++round) {
    size_t chunk = chunks[round % 4];
    size_t buf_size = buffers[(round / 4) % 4];
    std::string data;
    int runs = 1 + random() % 12;
    for (int i = 0; i < runs; ++i) {
      // Runs of up to three buffers make zeros and data cross the borders between reads.
      size_t length = 1 + random() % (3 * buf_size);
      if (random() % 2) {
        data.append(length, '\0');
      } else {
        size_t from = data.size();
        data.resize(from + length);
        // The remainder is 0 to 254, so adding 1 keeps these bytes from being zero.
        for (size_t j = from; j < data.size(); ++j) data[j] = (char)(1 + (j * 7919 + round) % 255);
        // A lone zero byte or a non-zero byte inside a zero run must count.
        if (length > 2) data[data.size() - 1 - random() % (length / 2)] = '\0';
      }
      if (random() % 4 == 0) data.append(1, (char)(1 + random() % 255));
    }
    SCOPED_TRACE(testing::Message() << "round " << round << " chunk " << chunk << " buffer "
                                    << buf_size << " size " << data.size());
    put(dir / "in", data);
    int in = open((dir / "in").c_str(), O_RDONLY);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* buffer = nullptr;
    // A total of -1 cannot match a data size, so a result left unset is noticed.
    transfer_result result = {-1, false};
    ASSERT_TRUE(transfer_data({in, out, "in", "out", &at_once}, {&buffer, buf_size, chunk, false, true},
                              UINTMAX_MAX, &result));
    free(buffer);
    off_t total = result.total;
    bool hole_at_end = result.wrote_hole_at_end;
    EXPECT_EQ(total, (off_t)data.size());
    struct stat st;
    fstat(out, &st);
    // Chunks are counted from the start of each read (of buf_size bytes
    // from a regular file); the last chunk with a non-zero byte ends the
    // written data.
    size_t data_end = 0;
    // With chunk 1000 and buffer 4096 the chunks start at 0, 1000, 2000, 3000 and 4000, then again
    // at 4096. If the last non-zero byte is at 4050, its chunk is the short one from 4000 and
    // data_end is 4096, not 5000.
    for (size_t base = 0; base < data.size(); base += buf_size) {
      size_t read_end = std::min(base + buf_size, data.size());
      for (size_t start = base; start < read_end; start += chunk) {
        size_t end = std::min(start + chunk, read_end);
        for (size_t i = start; i < end; ++i)
          if (data[i] != 0) {
            data_end = end;
            break;
          }
      }
    }
    EXPECT_EQ(st.st_size, (off_t)data_end);
    EXPECT_EQ(hole_at_end, data_end < data.size());
    // Seeking past the end does not lengthen a file, so the trailing zeros are missing until the
    // size is set. This must come before the contents are compared.
    ASSERT_EQ(ftruncate(out, total), 0);
    close(in);
    close(out);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(contents(dir / "out") == data) << "contents differ";
  }
}

TEST(TransferData, MaxBytesLimitsTheCopy) {
  scratch dir;
  std::string data(300000, 'q');
  put(dir / "in", data);
  for (bool in_kernel : {true, false}) {
    SCOPED_TRACE(in_kernel);
    int in = open((dir / "in").c_str(), O_RDONLY);
    // O_TRUNC empties the first pass's output, so the second pass cannot succeed on bytes left by
    // it.
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* buffer = nullptr;
    transfer_result result;
    // The limit is no multiple of the buffer: 100001 is 65536 + 34465, so the second read has to
    // be cut short.
    ASSERT_TRUE(transfer_data({in, out, "in", "out", &at_once}, {&buffer, 65536, 0, false, in_kernel},
                              100001, &result));
    EXPECT_EQ(result.total, 100001);
    // The source offset must stand at the limit too: nothing beyond it may be consumed.
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 100001);
    EXPECT_EQ(buffer != nullptr, !in_kernel);  // the buffer only when it is used
    free(buffer);
    close(in);
    close(out);
    EXPECT_EQ(contents(dir / "out"), data.substr(0, 100001));
  }
}

TEST(CopyExtents, SourceThatGrewIsFollowedToItsEnd) {
  // The walk was told of 1 MiB (the status taken earlier), but the file has
  // grown to 2 MiB of data since: everything is copied, nothing cut off.
  scratch dir;
  std::string data(2 << 20, 'g');
  put(dir / "in", data);
  int in = open((dir / "in").c_str(), O_RDONLY);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* buffer = nullptr;
  EXPECT_TRUE(
      copy_extents({in, out, "in", "out", &at_once}, {&buffer, 131072, 4096, true, true}, 0, 1 << 20));
  free(buffer);
  close(in);
  close(out);
  // The comparison covers the length as well, so a copy that stopped at 1 MiB would fail.
  EXPECT_TRUE(contents(dir / "out") == data);
}

TEST(CopyExtents, NoDataGivesTheSizeAlone) {
  scratch dir;
  int in = open("/dev/null", O_RDONLY);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* buffer = nullptr;
  // A first data offset of -1 is what classify_source gives for a file that is all hole.
  EXPECT_TRUE(
      copy_extents({in, out, "in", "out", &at_once}, {&buffer, 131072, 4096, true, true}, -1, 5 << 20));
  EXPECT_EQ(buffer, nullptr);  // nothing was read
  struct stat st;
  fstat(out, &st);
  EXPECT_EQ(st.st_size, 5 << 20);
  // No blocks in use shows that the 5 MiB came from setting the size, not from writing zeros.
  EXPECT_EQ(st.st_blocks, 0);
  close(in);
  close(out);
}

TEST(MakeHole, SkipsAndReportsSeekFailures) {
  scratch dir;
  int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_TRUE(make_hole(fd, "f", false, 10000, &at_once));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10000);
  // The hole starts at the current offset, so 5000 more lead to 15000, and the flag makes no
  // difference to the offset.
  EXPECT_TRUE(make_hole(fd, "f", true, 5000, &at_once));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 15000);
  close(fd);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(make_hole(pipe_fds[1], "p", false, 10, &at_once));
  std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the colon because the text before it is not part of what is tested.
  // "Illegal seek" is the system's text for ESPIPE, the error of a seek on a pipe.
  EXPECT_NE(err.find(": cannot lseek 'p': Illegal seek\n"), std::string::npos) << err;
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace
