// SPDX-License-Identifier: MIT
// End-to-end: test's file primaries against real fixtures (every file type,
// mode bits, nanosecond times, hard links, an unprivileged user, terminals).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

// Runs the program with argv[0] set to "test", which is why the diagnostics expected below begin
// with "test: ". Each operand becomes its own argv element, so an empty string or a "(" reaches
// the program as it stands. Callers that need another user or another standard input pass options.
e2e::run_result run_test(const std::vector<std::string>& operands, const e2e::run_options& options = {}) {
  std::vector<std::string> argv = {"test"};
  argv.insert(argv.end(), operands.begin(), operands.end());
  return e2e::run(e2e::bin("test"), argv, options);
}

// Sets both times with nanosecond precision. The ASSERT returns from this helper alone: a failure
// is recorded, but the calling test goes on. AT_SYMLINK_NOFOLLOW means that a symbolic link passed
// here would get the times itself, not its target.
void set_times(const std::string& path, timespec atime, timespec mtime) {
  timespec times[2] = {atime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A fixture directory holding one file of every kind.
class TestFiles : public testing::Test {
 protected:
  // googletest builds a new fixture object for each TEST_F, so a test may change times, modes or
  // owners here without affecting the next one.
  e2e::temp_dir dir;
  std::string block_device;  // empty when none can be had

  // Only builds a path and creates nothing. Tests rely on that for names such as "missing", which
  // SetUp must never create.
  std::string at(const std::string& name) { return dir / name; }

  // Link targets are relative, so they resolve inside the fixture directory wherever it lies;
  // "dangling" points at a name that is not created. The special mode bits are set by chmod, which
  // the umask does not touch, unlike the mode given at creation.
  void SetUp() override {
    e2e::write_file(at("file"), "data");
    e2e::write_file(at("empty"), "");
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", at("link").c_str()), 0);
    ASSERT_EQ(symlink("dir", at("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("missing", at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    make_socket(at("sock"));
    e2e::write_file(at("setuid"), "", 0755);
    ASSERT_EQ(chmod(at("setuid").c_str(), 04755), 0);
    e2e::write_file(at("setgid"), "", 0755);
    ASSERT_EQ(chmod(at("setgid").c_str(), 02755), 0);
    ASSERT_EQ(mkdir(at("sticky").c_str(), 0755), 0);
    ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
    // Must come after "file" is written. Both names share one inode, so setting the times of
    // "file" changes those of "hardlink" too.
    ASSERT_EQ(link(at("file").c_str(), at("hardlink").c_str()), 0);
    // Has the same contents as "file" but its own inode, so -ef must answer false for the pair.
    e2e::write_file(at("other"), "data");
    find_block_device();
  }

  // bind creates the socket file, and the file outlives the descriptor, so closing it at once
  // still leaves something for -S to find. The path has to be shorter than sun_path because the
  // copy includes the terminating NUL; a very long temporary directory therefore fails the
  // assertion instead of overrunning the buffer.
  void make_socket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }

  // Creating a device node usually takes privilege, so a failing mknod is no error: the search
  // moves on to /dev. If that gives nothing either, block_device stays empty and the test that
  // uses it skips its last checks.
  void find_block_device() {
    if (mknod(at("block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
      block_device = at("block");
      return;
    }
    DIR* d = opendir("/dev");
    if (!d) return;
    while (dirent* e = readdir(d)) {
      std::string path = std::string("/dev/") + e->d_name;
      struct stat st;
      // lstat passes over symbolic links in /dev, so the path kept is a device node itself. The
      // first one in directory order is taken.
      if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        block_device = path;
        break;
      }
    }
    closedir(d);
  }
};

// The status is the exit status of test: 0 for true, 1 for false.
struct unary_case {
  const char* op;
  const char* name;  // relative to the fixture directory, or absolute
  int status;
};

TEST_F(TestFiles, UnaryPrimariesOnEveryFileType) {
  // The link rows show which primaries follow links: "dirlink" satisfies both -d and -h, while
  // "dangling" satisfies -h but not -e. The -x row for "file" expects 1 even for root, who needs
  // at least one execute bit on a regular file.
  const unary_case cases[] = {
      {"-c", "/dev/null", 0}, {"-c", "file", 1}, {"-c", "missing", 1},
      {"-b", "/dev/null", 1}, {"-b", "file", 1},
      {"-d", "dir", 0}, {"-d", "dirlink", 0}, {"-d", "file", 1}, {"-d", "missing", 1},
      {"-e", "file", 0}, {"-e", "dir", 0}, {"-e", "link", 0}, {"-e", "dangling", 1},
      {"-e", "missing", 1}, {"-e", "", 1},
      {"-f", "file", 0}, {"-f", "empty", 0}, {"-f", "link", 0}, {"-f", "dir", 1},
      {"-f", "/dev/null", 1}, {"-f", "fifo", 1}, {"-f", "dangling", 1},
      {"-g", "setgid", 0}, {"-g", "setuid", 1}, {"-g", "file", 1},
      {"-u", "setuid", 0}, {"-u", "setgid", 1}, {"-u", "file", 1},
      {"-k", "sticky", 0}, {"-k", "dir", 1}, {"-k", "missing", 1},
      {"-h", "link", 0}, {"-h", "dangling", 0}, {"-h", "dirlink", 0}, {"-h", "file", 1},
      {"-h", "dir", 1}, {"-h", "missing", 1},
      {"-L", "link", 0}, {"-L", "dangling", 0}, {"-L", "file", 1},
      {"-p", "fifo", 0}, {"-p", "file", 1}, {"-p", "sock", 1},
      {"-S", "sock", 0}, {"-S", "fifo", 1}, {"-S", "file", 1},
      {"-s", "file", 0}, {"-s", "link", 0}, {"-s", "empty", 1}, {"-s", "missing", 1},
      {"-n", "", 1}, {"-n", "x", 0}, {"-z", "", 0}, {"-z", "x", 1},
      {"-O", "file", 0}, {"-G", "file", 0}, {"-O", "missing", 1}, {"-G", "missing", 1},
      {"-r", "file", 0}, {"-w", "file", 0}, {"-x", "file", 1}, {"-x", "dir", 0},
      {"-x", "setuid", 0}, {"-r", "missing", 1}, {"-w", "missing", 1}, {"-x", "missing", 1},
  };
  for (const auto& c : cases) {
    // Absolute names and the empty string are passed unchanged; the rest are placed in the fixture
    // directory. The empty one must stay empty, since -z "" expects 0. The "x" of -n and -z turns
    // into a longer path, but it is still a non-empty string, so the expected answers hold.
    std::string name = c.name[0] == '/' || c.name[0] == '\0' ? c.name : at(c.name);
    e2e::run_result r = run_test({c.op, name});
    EXPECT_EQ(r.status, c.status) << c.op << " " << c.name;
    EXPECT_EQ(r.err, "") << c.op << " " << c.name;
  }
  // Skipping ends the test, so this stands after the table: the rows above are checked even where
  // no block device can be had.
  if (block_device.empty()) GTEST_SKIP() << "no block device available for -b";
  EXPECT_EQ(run_test({"-b", block_device}).status, 0) << block_device;
  EXPECT_EQ(run_test({"-c", block_device}).status, 1) << block_device;
}

TEST_F(TestFiles, ModifiedSinceReadComparesNanoseconds) {
  // -N holds only if the modification time is strictly later than the access time. In the fourth
  // row 1001.000000000 is one nanosecond after 1000.999999999 although its nanosecond part is
  // smaller, so seconds have to be compared first. Equal times give 1.
  struct time_case {
    timespec atime, mtime;
    int status;
  } cases[] = {
      {{1000, 500}, {1000, 501}, 0},
      {{1000, 501}, {1000, 500}, 1},
      {{1000, 500}, {1000, 500}, 1},
      {{1000, 999999999}, {1001, 0}, 0},
      {{1001, 0}, {1000, 999999999}, 1},
  };
  for (const auto& c : cases) {
    set_times(at("file"), c.atime, c.mtime);
    EXPECT_EQ(run_test({"-N", at("file")}).status, c.status)
        << c.atime.tv_sec << "." << c.atime.tv_nsec << " " << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  }
  EXPECT_EQ(run_test({"-N", at("missing")}).status, 1);
}

TEST_F(TestFiles, NewerAndOlderCompareModificationTimes) {
  // new is one nanosecond newer than old; secs has the later second but the
  // smaller nanosecond part.
  set_times(at("file"), {5, 0}, {2000, 7});          // "new"
  // All four files get the same access time, so a comparison that used it by mistake would find no
  // file newer than another and fail the rows that expect 0.
  set_times(at("other"), {5, 0}, {2000, 6});         // "old"
  set_times(at("empty"), {5, 0}, {2000, 7});         // same as new
  set_times(at("setuid"), {5, 0}, {2001, 0});        // later second
  const std::string n = at("file"), o = at("other"), same = at("empty"), later = at("setuid"),
                    missing = at("missing");
  // A missing file counts as older than an existing one: n -nt missing and missing -ot n are both
  // true, while two missing files are neither newer nor older.
  struct compare_case {
    std::string left, op, right;
    int status;
  } cases[] = {
      {n, "-nt", o, 0},       {o, "-nt", n, 1},       {n, "-nt", same, 1},
      {n, "-nt", missing, 0}, {missing, "-nt", n, 1}, {missing, "-nt", missing, 1},
      {later, "-nt", n, 0},   {n, "-nt", later, 1},
      {o, "-ot", n, 0},       {n, "-ot", o, 1},       {n, "-ot", same, 1},
      {missing, "-ot", n, 0}, {n, "-ot", missing, 1}, {missing, "-ot", missing, 1},
      {n, "-ot", later, 0},   {later, "-ot", n, 1},
  };
  for (const auto& c : cases) {
    e2e::run_result r = run_test({c.left, c.op, c.right});
    EXPECT_EQ(r.status, c.status) << c.left << " " << c.op << " " << c.right;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(TestFiles, SameFileByDeviceAndInode) {
  // Links are followed, so "link" and "file" are the same file. "dangling" compared with itself is
  // false, because there is no target to examine, even though both operands are the same string.
  struct same_case {
    std::string left, right;
    int status;
  } cases[] = {
      {at("file"), at("hardlink"), 0}, {at("file"), at("file"), 0},
      {at("link"), at("file"), 0},     {at("file"), at("other"), 1},
      {at("missing"), at("file"), 1},  {at("file"), at("missing"), 1},
      {at("missing"), at("missing"), 1}, {at("dangling"), at("dangling"), 1},
      {at("dir"), at("dir") + "/.", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run_test({c.left, "-ef", c.right}).status, c.status) << c.left << " -ef " << c.right;
}

// A file primary right of a decided "-a" or "-o" is still evaluated (here
// observed through its length-operand error) and the value stays right.
TEST_F(TestFiles, FileTestsInsideExpressions) {
  EXPECT_EQ(run_test({"-f", at("file"), "-a", "-d", at("dir")}).status, 0);
  EXPECT_EQ(run_test({"-f", at("dir"), "-o", "-d", at("dir")}).status, 0);
  EXPECT_EQ(run_test({"!", "-e", at("missing"), "-a", "(", "-h", at("dangling"), ")"}).status, 0);
  // The missing file already makes the "-a" false, which alone would give status 1. Status 2 shows
  // that the right-hand term was still processed.
  e2e::run_result r = run_test({"-e", at("missing"), "-a", "-l", "x", "-nt", at("file")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "test: -nt does not accept -l\n");
}

// Every term is evaluated: the files of terms after a decided "-a" or "-o"
// are still examined (seen in a system-call trace); -ef does not examine its
// right file when the left one is missing; -nt and -ot examine both; a
// length operand next to a file comparison is refused before any file is.
TEST_F(TestFiles, FilesExaminedForEveryTerm) {
  if (!e2e::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  // The marker files are never created. Their paths serve only as strings to look for in the
  // trace.
  const std::string m1 = at("marker-one"), m2 = at("marker-two"), file = at("file");
  // Each row needs at least two operands, since the failure message below prints operands[1].
  struct trace_case {
    std::vector<std::string> operands;
    int status;
    std::vector<std::string> examined, not_examined;
  } cases[] = {
      {{"-e", m1, "-a", "-f", m2}, 1, {m1, m2}, {}},
      {{"x", "-o", "-d", m1}, 0, {m1}, {}},
      {{"", "-a", "(", "-r", m1, ")"}, 1, {m1}, {}},
      {{"-f", file, "-o", "!", "-s", m1, "-o", "-p", m2}, 0, {file, m1, m2}, {}},
      {{m1, "-nt", m2}, 1, {m1, m2}, {}},
      {{m1, "-ot", m2}, 1, {m1, m2}, {}},
      {{m1, "-ef", m2}, 1, {m1}, {m2}},
      {{file, "-ef", m2}, 1, {file, m2}, {}},
      {{"-l", "x", "-nt", m1}, 2, {}, {m1}},
      {{m1, "-ot", "-l", m2}, 2, {}, {m1, m2}},
  };
  const std::string trace = at("trace");
  e2e::run_options options;
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker refuses to run traced
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"strace", "-qq", "-e", "trace=%file", "-o", trace,
                                     e2e::bin("test")};
    argv.insert(argv.end(), c.operands.begin(), c.operands.end());
    e2e::run_result r = e2e::run("/usr/bin/strace", argv, options);
    EXPECT_EQ(r.status, c.status) << c.operands[1] << " " << r.err;
    std::string calls;  // the trace without the execve line, which holds every operand
    std::string all = e2e::read_file(trace);
    // Splits the trace into lines. A last line without a newline ends at all.size(), and start
    // then moves past the end and stops the loop.
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find("execve(") == std::string::npos) calls += line + "\n";
      start = end + 1;
    }
    // The quotes on both sides make this match a whole path argument, not the beginning of a
    // longer path. strace prints file names in full, so long fixture paths are not cut short.
    for (const auto& name : c.examined)
      EXPECT_NE(calls.find("\"" + name + "\""), std::string::npos) << name << " not examined:\n" << calls;
    for (const auto& name : c.not_examined)
      EXPECT_EQ(calls.find("\"" + name + "\""), std::string::npos) << name << " examined:\n" << calls;
  }
}

// Access, owner and group tests for an unprivileged user (nobody/nogroup).
TEST_F(TestFiles, UnprivilegedUserAccessOwnerAndGroup) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to create files for another user";
  const int uid = e2e::nobody_uid(), gid = e2e::nobody_gid();
  e2e::write_file(at("rw-r--r--"), "x", 0644);
  e2e::write_file(at("rw-------"), "x", 0600);
  e2e::write_file(at("rwxr-xr-x"), "x", 0755);
  e2e::write_file(at("mine"), "x", 0600);
  ASSERT_EQ(chown(at("mine").c_str(), uid, 0), 0);
  // The owner is root and only the group has permission bits, so the unprivileged user can get
  // access through the group alone.
  e2e::write_file(at("group-rw"), "x", 0060);
  ASSERT_EQ(chown(at("group-rw").c_str(), 0, gid), 0);
  // The file inside is readable by everyone, but the directory cannot be searched by the
  // unprivileged user, so even -e is false for that user.
  ASSERT_EQ(mkdir(at("private").c_str(), 0700), 0);
  e2e::write_file(at("private/inside"), "x", 0644);
  // Both numbers are exit statuses for the same operands. Root passes the -r and -w rows whatever
  // the mode, but -O and -G compare IDs, so root gets 1 for "mine" and "group-rw".
  struct access_case {
    const char* op;
    const char* name;
    int as_nobody, as_root;
  } cases[] = {
      {"-r", "rw-r--r--", 0, 0}, {"-w", "rw-r--r--", 1, 0}, {"-x", "rw-r--r--", 1, 1},
      {"-r", "rw-------", 1, 0}, {"-w", "rw-------", 1, 0},
      {"-x", "rwxr-xr-x", 0, 0}, {"-x", "dir", 0, 0}, {"-w", "dir", 1, 0},
      {"-r", "mine", 0, 0},      {"-w", "mine", 0, 0},  {"-x", "mine", 1, 1},
      {"-r", "group-rw", 0, 0},  {"-w", "group-rw", 0, 0},
      {"-x", "private", 1, 0},   {"-r", "private/inside", 1, 0}, {"-e", "private/inside", 1, 0},
      {"-O", "mine", 0, 1},      {"-O", "file", 1, 0},
      {"-G", "group-rw", 0, 1},  {"-G", "file", 1, 0},
  };
  e2e::run_options nobody;
  nobody.uid = uid;
  nobody.gid = gid;
  // A trial run with a true expression. If the unprivileged user cannot execute the binary, for
  // example in a private build directory, the test is skipped instead of failing row after row.
  if (run_test({"x"}, nobody).status != 0)
    GTEST_SKIP() << "the unprivileged user cannot run " << e2e::bin("test");
  for (const auto& c : cases) {
    e2e::run_result r = run_test({c.op, at(c.name)}, nobody);
    EXPECT_EQ(r.status, c.as_nobody) << "nobody: " << c.op << " " << c.name << " " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_test({c.op, at(c.name)}).status, c.as_root) << "root: " << c.op << " " << c.name;
  }
}

// -t on a pseudo-terminal and on pipes; descriptor operands out of range
// are false without a message.
TEST(TestTerminal, DescriptorIsTerminal) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // grantpt and unlockpt have to succeed before the other side can be opened by the name from
  // ptsname.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals";
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  e2e::run_options on_terminal;
  on_terminal.stdin_path = ptsname(master);
  // The descriptor is a string so that malformed operands can be tried. Blanks, a sign and leading
  // zeros are accepted: " 0 ", "-0" and "00" all mean 0. An integer too large for a descriptor,
  // such as 2147483648, is merely false, whereas "x", "" and "0x0" are not integers and give
  // status 2.
  struct terminal_case {
    std::string fd;
    int status;
    std::string err;
  } cases[] = {
      {"0", 0, ""},  {" 0 ", 0, ""}, {"+0", 0, ""}, {"-0", 0, ""}, {"00", 0, ""},
      {"1", 1, ""},  {"2", 1, ""},   {"-1", 1, ""}, {"99", 1, ""},
      {"99999999999", 1, ""}, {"2147483648", 1, ""}, {"2147483647", 1, ""},
      {"999999999999999999999999", 1, ""},
      {"x", 2, "test: invalid integer 'x'\n"}, {"", 2, "test: invalid integer ''\n"},
      {"0x0", 2, "test: invalid integer '0x0'\n"},
  };
  for (const auto& c : cases) {
    e2e::run_result r = run_test({"-t", c.fd}, on_terminal);
    EXPECT_EQ(r.status, c.status) << "'" << c.fd << "'";
    EXPECT_EQ(r.err, c.err) << "'" << c.fd << "'";
  }
  // The master has to stay open until the last run on the terminal: closing it hangs up the other
  // side, and descriptor 0 would no longer be a working terminal.
  close(master);
  // Standard input and output are pipes here.
  EXPECT_EQ(run_test({"-t", "0"}).status, 1);
  EXPECT_EQ(run_test({"-t", "1"}).status, 1);
}

}  // namespace
