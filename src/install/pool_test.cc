// SPDX-License-Identifier: MIT
// The worker pool: where the hand-out stops (the first file that might
// depend on an earlier one), with every file before it installed by the
// workers.
#include "src/install/pool.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/hash_set.h"
#include "lib/hash_set_internal.h"
#include "src/copy/copy.h"
#include "src/install/metalog.h"
#include "src/install/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-pool") {}
};

// The contents of name, or "<missing>".
std::string read_file_or(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buffer[64];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  return n < 0 ? "<error>" : std::string(buffer, n);
}

void write_file(const std::string& name, const std::string& data) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

// The sources of one case, made in a fresh scratch directory: "src/NAME"
// regular files, with the ones a case names made otherwise.
struct hand_out_case {
  const char* what;
  std::vector<std::string> sources;  // relative to the scratch directory
  int handed_out;                    // files the workers install before the stop
};

TEST(InstallWithWorkers, StopsAtTheFirstFileThatMayDependOnAnEarlierOne) {
  const hand_out_case cases[] = {
      {"all independent", {"src/a", "src/b", "src/c", "src/missing", "src/d"}, 5},
      {"a final component again", {"src/a", "src/b", "other/a", "src/c"}, 2},
      {"a source in the target directory", {"src/a", "dst/old", "src/b"}, 1},
      {"a symbolic link", {"src/a", "src/b", "src/link"}, 2},
      {"a second link", {"src/hard", "src/a"}, 0},
      {"a directory (omitted)", {"src/a", "src", "src/b"}, 3},
      {"a name ending in a slash", {"src/a", "src/b/"}, 1},
      {"an empty name", {"src/a", ""}, 1},
      {"through a linked directory", {"src/a", "linkdir/b"}, 1},
      {"in a missing directory", {"src/a", "nowhere/b"}, 1},
  };
  for (const hand_out_case& c : cases) {
    scratch_dir dir;
    mkdir((dir / "src").c_str(), 0755);
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "dst").c_str(), 0755);
    for (const char* name : {"src/a", "src/b", "src/c", "src/d", "other/a", "dst/old", "src/hard"})
      write_file(dir / name, name);
    ASSERT_EQ(symlink("a", (dir / "src/link").c_str()), 0);
    ASSERT_EQ(symlink("src", (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(link((dir / "src/hard").c_str(), (dir / "other/hard").c_str()), 0);
    std::vector<std::string> names;
    for (const std::string& s : c.sources) names.push_back(s.empty() ? s : dir / s);
    std::vector<char*> sources;
    for (std::string& s : names) sources.push_back(s.data());

    std::string target = dir / "dst";
    int fd = open(target.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    install_settings settings;
    copy_run_state state;
    install_run run;
    run.copy = &state;
    bool all_ok = true;
    int done = install_with_workers(settings, &run, 3, target.c_str(), fd, sources.data(),
                                    static_cast<int>(sources.size()), &all_ok);
    EXPECT_EQ(done, c.handed_out) << c.what;
    bool missing_done = false;
    for (int i = 0; i < done; ++i) {
      const std::string& s = c.sources[i];
      std::string final = s.substr(s.rfind('/') + 1);
      if (final == "missing" || final == "src") {
        missing_done = true;
        continue;
      }
      struct stat st;
      ASSERT_EQ(stat((target + "/" + final).c_str(), &st), 0) << c.what << ": " << final;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
    }
    EXPECT_EQ(all_ok, !missing_done) << c.what;
    close(fd);
  }
}

void fail_after(const char* which, long skip, long count);

// A run of sources into dir/dst with two workers: the files handed out
// (*all_ok is set false when one failed). With no_memory_for, the call of
// that allocation function in the pool after skip others fails.
int run_pool(const std::string& dir, const std::vector<std::string>& sources, bool* all_ok,
             const char* no_memory_for = nullptr, long skip = 0) {
  std::vector<std::string> names = sources;
  std::vector<char*> argv;
  for (std::string& s : names) argv.push_back(s.data());
  std::string target = dir + "/dst";
  int fd = open(target.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return -1;
  install_settings settings;
  copy_run_state state;
  install_run run;
  run.copy = &state;
  if (no_memory_for) fail_after(no_memory_for, skip, 1);
  int done = install_with_workers(settings, &run, 2, target.c_str(), fd, argv.data(),
                                  static_cast<int>(argv.size()), all_ok);
  close(fd);
  return done;
}

// Makes dir/src/a, dir/src/b and an empty dir/dst.
void make_tree(const scratch_dir& dir) {
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "dst").c_str(), 0755);
  write_file(dir / "src/a", "a");
  write_file(dir / "src/b", "b");
}

bool empty_dir(const std::string& name) {
  int entries = 0;
  if (DIR* d = opendir(name.c_str())) {
    while (readdir(d)) ++entries;
    closedir(d);
  }
  return entries == 2;
}

// Sources named without a directory are checked against the working
// directory: handed out from elsewhere, not from the target directory.
TEST(InstallWithWorkers, SourcesInTheWorkingDirectory) {
  scratch_dir dir;
  make_tree(dir);
  write_file(dir / "dst/c", "c");
  write_file(dir / "dst/d", "d");
  for (const char* cwd : {"src", "dst"}) {
    auto r = child_process::run([&] {
      if (chdir((dir / cwd).c_str()) != 0) return 100;
      bool all_ok = true;
      int done = run_pool(dir.path, {cwd[0] == 's' ? "a" : "c", cwd[0] == 's' ? "b" : "d"},
                          &all_ok);
      return all_ok ? done : 101;
    });
    EXPECT_EQ(r.status, cwd[0] == 's' ? 2 : 0) << cwd << r.err;
  }
  EXPECT_EQ(read_file_or(dir / "dst/a"), "a");
  EXPECT_EQ(read_file_or(dir / "dst/b"), "b");
  EXPECT_EQ(read_file_or(dir / "dst/c"), "c");
}

// More files than the pool keeps in flight: each one installed, each
// reported in order.
TEST(InstallWithWorkers, MoreFilesThanTheRingHolds) {
  scratch_dir dir;
  make_tree(dir);
  std::vector<std::string> sources;
  for (int i = 0; i < 600; ++i) {
    sources.push_back(dir / ("src/f" + std::to_string(i)));
    write_file(sources.back(), std::to_string(i));
  }
  bool all_ok = true;
  EXPECT_EQ(run_pool(dir.path, sources, &all_ok), 600);
  EXPECT_TRUE(all_ok);
  for (int i : {0, 255, 256, 599}) {
    EXPECT_EQ(read_file_or(dir / ("dst/f" + std::to_string(i))), std::to_string(i));
  }
}

// A directory of the sources on another file system is not the target
// directory, though its inode number is the target's (the roots of two
// fresh tmpfs mounts).
TEST(InstallWithWorkers, TheSameInodeNumberOnAnotherFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  scratch_dir dir;
  make_tree(dir);
  std::string src = dir / "src", dst = dir / "dst";
  if (mount("tmpfs", src.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  if (mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=64k") != 0) {
    umount2(src.c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  }
  struct stat a, b;
  bool same = stat(src.c_str(), &a) == 0 && stat(dst.c_str(), &b) == 0 && a.st_ino == b.st_ino;
  write_file(dir / "src/a", "a");
  write_file(dir / "src/b", "b");
  bool all_ok = true;
  int done = same ? run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok) : -1;
  std::string copied = read_file_or(dir / "dst/b");
  umount2(src.c_str(), MNT_DETACH);
  umount2(dst.c_str(), MNT_DETACH);
  if (!same) GTEST_SKIP() << "the roots of two tmpfs mounts differ in inode number here";
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(copied, "b");
}

// The user the tests below act as when they run as root: an id no process
// has.
constexpr uid_t other_uid = 2000000001u;

// Runs body in a child as a user other than root (other_uid when the tests
// run as root, restored before the child ends) and returns its result, or
// 100 when the user cannot be changed.
template <typename Body>
int as_other_user(Body body) {
  auto r = child_process::run([&body] {
    bool root = geteuid() == 0;
    if (root && setresuid(other_uid, other_uid, 0) != 0) return 100;
    int result = body();
    if (root && setresuid(0, 0, 0) != 0) return 101;
    return result;
  });
  return r.status;
}

// A working directory that cannot be searched cannot be checked: the pool
// is not started.
TEST(InstallWithWorkers, AWorkingDirectoryThatCannotBeSearched) {
  scratch_dir dir;
  make_tree(dir);
  chmod(dir.path.c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "src").c_str(), other_uid, -1), 0);
  }
  int status = as_other_user([&] {
    if (chdir((dir / "src").c_str()) != 0 || chmod(".", 0) != 0) return 102;
    bool all_ok = true;
    int done = run_pool(dir.path, {"a", "b"}, &all_ok);
    chmod(".", 0755);
    return all_ok ? done : 103;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(empty_dir(dir / "dst"));
}

// No thread can be started (no process left to the user): the pool is not
// started.
TEST(InstallWithWorkers, NoThreadCanBeStarted) {
  scratch_dir dir;
  make_tree(dir);
  chmod(dir.path.c_str(), 0755);
  int status = as_other_user([&] {
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 102;
    bool all_ok = true;
    int done = run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok);
    return all_ok ? done : 103;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(empty_dir(dir / "dst"));
}

void* no_memory(size_t, size_t) { return nullptr; }

// Without memory for the set of names handed out, the pool is not started.
TEST(InstallWithWorkers, NoMemoryForTheNamesHandedOut) {
  scratch_dir dir;
  make_tree(dir);
  hash_set_allocator saved = hash_set_allocation;
  hash_set_allocation.allocate_zeroed = no_memory;
  bool all_ok = true;
  int done = run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok);
  hash_set_allocation = saved;
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(all_ok);
  EXPECT_TRUE(empty_dir(dir / "dst"));
}

// Failures only a test double makes happen; run in a child re-run of this
// program (see PoolShim below).
class PoolShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by PoolShim with a test double";
    shim_rerun::keep_shim_to_this_process();
    make_tree(dir);
  }
  scratch_dir dir;
};

void fail_after(const char* which, long skip, long count) {
  auto arm = reinterpret_cast<void (*)(const char*, long, long)>(
      dlsym(RTLD_DEFAULT, "alloc_fault_fail_after"));
  ASSERT_NE(arm, nullptr) << "the allocation fake is not loaded";
  arm(which, skip, count);
}

}  // namespace

// The C library's allocator itself, which the fake does not wrap.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);

namespace {

// The pool is not started: nothing is installed and nothing has failed, so
// that the run goes on the sequential way.
void expect_not_started(const std::string& dir, int done, bool all_ok) {
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(all_ok);
  EXPECT_TRUE(empty_dir(dir + "/dst"));
}

// The processors cannot be asked (sched_getaffinity=EINVAL): the program
// chooses no workers.
TEST_F(PoolShimChild, NoProcessorList) {
  EXPECT_EQ(processors_available(), 1);
  sequential_reason why;
  EXPECT_EQ(workers_for_run(0, 1000, processors_available(), &why), 1);
  EXPECT_EQ(why, SEQUENTIAL_ONE_PROCESSOR);
  EXPECT_EQ(workers_for_run(4, 1000, processors_available()), 4);
}

// The target directory's status cannot be had (fstat:dst=EIO).
TEST_F(PoolShimChild, NoTargetStatus) {
  bool all_ok = true;
  int done = run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok);
  expect_not_started(dir.path, done, all_ok);
}

// No memory to check the first file's directory, to name its destination,
// or for a worker's transfer memory.
TEST_F(PoolShimChild, NoMemory) {
  // The set of names handed out takes its memory around the fake here.
  hash_set_allocator saved = hash_set_allocation;
  hash_set_allocation = {__libc_malloc, __libc_calloc};
  struct no_memory_case {
    const char* which;
    long skip;        // calls of it that pass first
    const char* cwd;  // the sources are named in this directory, or absolute
  };
  // The workers' records, the first file's directory, the ring of files in
  // flight, the record of what they made, the pool's threads, the transfer
  // memory.
  const no_memory_case cases[] = {{"malloc", 0, nullptr}, {"malloc", 0, "src"},
                                  {"calloc", 0, nullptr}, {"calloc", 1, nullptr},
                                  {"calloc", 2, nullptr}, {"aligned_alloc", 0, nullptr}};
  for (const no_memory_case& c : cases) {
    std::string home = dir / (c.cwd ? c.cwd : "");
    ASSERT_EQ(chdir(home.c_str()), 0);
    std::vector<std::string> sources = {"a", "b"};
    if (!c.cwd) sources = {dir / "src/a", dir / "src/b"};
    bool all_ok = true;
    int done = run_pool(dir.path, sources, &all_ok, c.which, c.skip);
    fail_after(c.which, 0, 0);
    SCOPED_TRACE(std::string(c.which) + " after " + std::to_string(c.skip) +
                 (c.cwd ? " in the working directory" : ""));
    expect_not_started(dir.path, done, all_ok);
  }
  hash_set_allocation = saved;
  // With memory again, both files are handed out.
  bool all_ok = true;
  EXPECT_EQ(run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok), 2);
  EXPECT_TRUE(all_ok);
}

TEST(PoolShim, FailuresOnlyATestDoubleMakes) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  EXPECT_EQ(shim_rerun::run("PoolShimChild.NoTargetStatus", "fstat:dst=EIO"), 0);
  EXPECT_EQ(shim_rerun::run("PoolShimChild.NoProcessorList", "sched_getaffinity=EINVAL"), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime replaces the allocator that the allocation fake wraps";
#endif
  if (shim_rerun::shim_path("alloc_fault").empty()) GTEST_SKIP() << "the allocation fake is not built";
  EXPECT_EQ(shim_rerun::run("PoolShimChild.NoMemory", "", "alloc_fault"), 0);
}

}  // namespace
