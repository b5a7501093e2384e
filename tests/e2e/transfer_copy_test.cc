// SPDX-License-Identifier: MIT
// The data transfer end to end, through the transfer driver: what is copied
// from which kinds of source, how the destination is created, and the
// refusals before any data moves.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "tests/e2e/transfer_util.h"

namespace {

using transfer::calls;
using transfer::exists;
using transfer::run_driver;
using transfer::status_of;

TEST(TransferCopy, RegularFileGetsContentsAndInterimMode) {
  e2e::temp_dir dir;
  // 1000003 is 244 blocks of 4096 plus 579 bytes, so the copy has to handle a partial last block.
  std::string data = transfer::pattern(1000003);
  e2e::write_file(dir / "a", data, 0755);
  transfer::outcome out = run_driver(dir.path, {"a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(dir / "b"), data);
  // The source is 0755. The copy stays at 0600, since the driver stops before any final mode is
  // applied.
  EXPECT_EQ(status_of(dir / "b").st_mode & 07777, 0600u);
  // No holes looked for: the kernel copies, nothing passes through a buffer.
  EXPECT_EQ(transfer::bytes_of(out, "copy_file_range"), (long long)data.size());
  EXPECT_TRUE(calls(out, "read").empty());
  EXPECT_TRUE(calls(out, "write").empty());
}

TEST(TransferCopy, ASmallFileIsOneReadAndOneWrite) {
  e2e::temp_dir dir;
  std::string data = transfer::pattern(4096);
  e2e::write_file(dir / "a", data);
  transfer::outcome out = run_driver(dir.path, {"a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(dir / "b"), data);
  // The read asks for one byte more than the size; the shorter answer ends it.
  EXPECT_TRUE(calls(out, "copy_file_range").empty());
  // For 4096 bytes the request is 4097. An answer of 4096 already falls short of it, so no second
  // read returning 0 is needed.
  ASSERT_EQ(calls(out, "read").size(), 1u);
  EXPECT_EQ(transfer::bytes_of(out, "write"), 4096);
  EXPECT_EQ(calls(out, "write").size(), 1u);
}

TEST(TransferCopy, EmptySourceEndsWithOneRead) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "");
  transfer::outcome out = run_driver(dir.path, {"a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  // An empty copy must still exist, so existence is asserted before the size is looked at.
  ASSERT_TRUE(exists(dir / "b"));
  EXPECT_EQ(status_of(dir / "b").st_size, 0);
  // Smaller than the transfer block: no in-kernel copy; the read loop sees the end.
  EXPECT_TRUE(calls(out, "copy_file_range").empty());
  std::vector<std::string> reads = calls(out, "read");
  ASSERT_EQ(reads.size(), 1u);
  // The one read returns 0, which is end of file, and nothing is left to write.
  EXPECT_EQ(reads[0].substr(reads[0].rfind(' ')), " 0");
  EXPECT_TRUE(calls(out, "write").empty());
}

TEST(TransferCopy, SizeZeroFileWithDataIsCopiedCompletely) {
  // /proc files report size 0 but yield their text when read.
  std::string expected = e2e::read_file("/proc/version");
  ASSERT_FALSE(expected.empty());
  // These preconditions keep the test meaningful: a copy that trusted st_size would come out empty
  // here, while the text read above is not.
  ASSERT_EQ(status_of("/proc/version").st_size, 0);
  e2e::temp_dir dir;
  transfer::outcome out = run_driver(dir.path, {"/proc/version", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(dir / "b"), expected);
}

TEST(TransferCopy, FifoIsReadUntilEndOfFile) {
  e2e::temp_dir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string data = transfer::pattern(300000, 7);
  // The writer needs its own thread because run_driver does not return until the driver has read
  // the FIFO to its end. It captures data by reference, so it must be joined before data goes out
  // of scope.
  std::thread writer([&] {
    // Wait (at most 10 s) for the driver to open its end, so that a driver
    // that fails early cannot leave this thread blocked.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
      // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO as long as no reader has it
      // open, which is what the retries wait for.
      fd = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10000);
    }
    if (fd < 0) return;
    // Clears O_NONBLOCK again. The 300000 bytes exceed the default pipe capacity of 65536 on
    // Linux, and a full pipe should make write wait, not fail with EAGAIN.
    fcntl(fd, F_SETFL, 0);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += n;
    }
    // Closing the last writing end is what gives the driver its end of file.
    close(fd);
  });
  transfer::outcome out = run_driver(dir.path, {"fifo", "b"});
  // Joined before the checks: destroying a thread that is still joinable would terminate the test
  // program.
  writer.join();
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(dir / "b"), data);
  EXPECT_TRUE(S_ISREG(status_of(dir / "b").st_mode));
}

TEST(TransferCopy, CharacterDeviceIsReadIntoRegularFile) {
  e2e::temp_dir dir;
  transfer::outcome out = run_driver(dir.path, {"/dev/null", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  struct stat st = status_of(dir / "b");
  // The device's contents are read, and no device node is created in its place.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST(TransferCopy, SocketSourceCannotBeOpened) {
  e2e::temp_dir dir;
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = dir / "sock";
  // Strictly less leaves room for the terminating null byte that strcpy adds.
  ASSERT_LT(name.size(), sizeof address.sun_path);
  strcpy(address.sun_path, name.c_str());
  // Binding creates the socket's name in the directory. Opening that name as a file fails with
  // ENXIO, whose text is the "No such device or address" expected below.
  ASSERT_EQ(bind(sock, (sockaddr*)&address, sizeof address), 0);
  transfer::outcome out = run_driver(dir.path, {"sock", "b"});
  close(sock);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "transfer_driver: cannot open 'sock' for reading: No such device or address\n");
  EXPECT_FALSE(exists(dir / "b"));
}

TEST(TransferCopy, UnreadableSourceCreatesNothing) {
  if (!e2e::is_root()) GTEST_SKIP() << "acting as another user needs root";
  e2e::temp_dir dir;
  // The other user may search and write the directory, so the refusal can come from the 0600 mode
  // of the file alone, and the missing destination is not due to an unwritable directory.
  chmod(dir.path.c_str(), 0777);
  e2e::write_file(dir / "a", "secret", 0600);
  e2e::run_options as_nobody;
  as_nobody.uid = e2e::nobody_uid();
  as_nobody.gid = e2e::nobody_gid();
  transfer::outcome out = run_driver(dir.path, {"a", "b"}, "", as_nobody);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "transfer_driver: cannot open 'a' for reading: Permission denied\n");
  EXPECT_FALSE(exists(dir / "b"));
}

TEST(TransferCopy, ASourceReplacedOnceOpenIsCopiedAsOpened) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "first");
  e2e::write_file(dir / "other", "second");
  transfer::outcome out = run_driver(dir.path, {"--replace-with=other", "a", "b"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "");
  // Opening the name a second time after the replacement would have given "second". The descriptor
  // stays bound to the file that was first opened.
  EXPECT_EQ(e2e::read_file(dir / "b"), "first");
}

TEST(TransferCopy, CreationRefusals) {
  struct refusal {
    const char* name;
    // Sets up the destination side in a fresh directory that already holds the source. The lambdas
    // in the table capture nothing, so they convert to this plain function pointer.
    void (*prepare)(const e2e::temp_dir&);
    const char* dest;
    const char* message;
  };
  const refusal refusals[] = {
      {"existing file", [](const e2e::temp_dir& d) { e2e::write_file(d / "b", "old"); }, "b",
       "transfer_driver: cannot create regular file 'b': File exists\n"},
      {"dangling symlink",
       [](const e2e::temp_dir& d) { ASSERT_EQ(symlink("nowhere", (d / "b").c_str()), 0); }, "b",
       "transfer_driver: not writing through dangling symlink 'b'\n"},
      {"trailing slash", [](const e2e::temp_dir&) {}, "new/",
       "transfer_driver: cannot create regular file 'new/': Not a directory\n"},
      {"missing directory", [](const e2e::temp_dir&) {}, "missing/b",
       "transfer_driver: cannot create regular file 'missing/b': No such file or directory\n"},
  };
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "data");
    r.prepare(dir);
    transfer::outcome out = run_driver(dir.path, {"a", r.dest});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, r.message);
    EXPECT_FALSE(exists(dir / "nowhere"));  // never written through the link
    EXPECT_EQ(calls(out, "close").size(), 1u);  // only the source was open
  }
}

TEST(TransferCopy, DestinationRelativeToDirectoryDescriptor) {
  e2e::temp_dir dir;
  mkdir((dir / "sub").c_str(), 0755);
  e2e::write_file(dir / "a", "payload");
  e2e::write_file(dir / "sub/b", "old");
  // With -C the destination is taken relative to sub while the source is still found in the
  // working directory. The message nevertheless names the destination as 'sub/b'.
  transfer::outcome out = run_driver(dir.path, {"-C", "sub", "a", "b"});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "transfer_driver: cannot create regular file 'sub/b': File exists\n");
  // With the obstacle gone, the same command succeeds, so the refusal above was due to the
  // existing file.
  unlink((dir / "sub/b").c_str());
  out = run_driver(dir.path, {"-C", "sub", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(e2e::read_file(dir / "sub/b"), "payload");
}

TEST(TransferCopy, DescriptorsStayAboveStandardStreams) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", transfer::pattern(5000));
  e2e::run_options closed;
  // With descriptor 1 closed, the next open in the driver returns 1, because the lowest free
  // number is used.
  closed.close_stdout = true;
  transfer::outcome out = run_driver(dir.path, {"a", "b"}, "", closed);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(e2e::read_file(dir / "b"), transfer::pattern(5000));
  // An empty trace would let the loop below pass without checking anything.
  ASSERT_FALSE(out.trace.empty());
  // Both the source and the destination were opened as descriptor 1 and
  // moved; that descriptor is closed twice and never used.
  EXPECT_EQ(calls(out, "close").size(), 4u);
  for (const std::string& line : out.trace) {
    // Of the four closes, two release descriptor 1 after the move and two end the moved
    // descriptors. In the searches below, the space after the number keeps " fd=1 " from matching
    // fd=10.
    if (line == "close fd=1 0") continue;
    EXPECT_EQ(line.find(" fd=0 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" fd=1 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" fd=2 "), std::string::npos) << line;
  }
}

TEST(TransferCopy, PreservedTimesToTheNanosecond) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "timed");
  struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
  transfer::outcome out = run_driver(dir.path, {"-p", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  struct stat st = status_of(dir / "b");
  // The expected values are constants and not the source's present status, since reading the
  // source for the copy may itself update its access time.
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // Without -p the copy gets the current time.
  out = run_driver(dir.path, {"a", "c"});
  // The source's mtime is 1200000000, so a later value shows that it was not carried over.
  EXPECT_GT(status_of(dir / "c").st_mtim.tv_sec, 1200000000);
}

TEST(TransferCopy, TimeFailures) {
  struct fault {
    // Each entry has the form call=errno, and a semicolon joins several, as in the last row, where
    // the fallback fails too.
    const char* faults;
    int status;
    const char* message;
    bool times_set;
    // Whether one utimensat call is expected after futimens has failed. In the table ENOSYS leads
    // to it and EPERM does not.
    bool name_fallback;
  };
  const fault table[] = {
      // The descriptor form is missing: the name form sets the times.
      {"futimens=ENOSYS", 0, "", true, true},
      // Any other failure is a warning only, with no second attempt.
      {"futimens=EPERM", 0, "transfer_driver: preserving times for 'b': Operation not permitted\n",
       false, false},
      {"futimens=ENOSYS;utimensat=EACCES", 0,
       "transfer_driver: preserving times for 'b': Permission denied\n", false, true},
  };
  for (const fault& f : table) {
    SCOPED_TRACE(f.faults);
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "timed");
    struct timespec times[2] = {{1000000000, 5}, {1100000000, 6}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
    transfer::outcome out = run_driver(dir.path, {"-p", "a", "b"}, f.faults);
    // The status is 0 in all rows: failing to preserve times does not fail a copy whose data is
    // complete.
    EXPECT_EQ(out.status, f.status);
    EXPECT_EQ(out.err, f.message);
    EXPECT_EQ(e2e::read_file(dir / "b"), "timed");
    EXPECT_EQ(status_of(dir / "b").st_mode & 07777, 0600u);
    // Compares two truth values, so a row with times_set false also requires that the copy did not
    // get the source's mtime.
    EXPECT_EQ(status_of(dir / "b").st_mtim.tv_sec == 1100000000, f.times_set);
    EXPECT_EQ(calls(out, "utimensat").size(), f.name_fallback ? 1u : 0u);
  }
}

}  // namespace
