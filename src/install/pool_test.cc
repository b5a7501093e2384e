// SPDX-License-Identifier: MIT
// The worker pool: which files go to workers and which wait for the files
// in progress, across directories, and a pool that cannot get its workers.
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
  int handed_out;                    // files the workers install
  sequential_reason why;             // why the others went on the main thread
};

// What one pool run into dir/dst did.
struct pool_result {
  bool ok = false;
  int worker_files = 0;
  int counted = 0;  // files counted into the tally
  sequential_reason why = SEQUENTIAL_FORM;
};

// Installs sources into dir/dst with a pool of workers threads, as forms 2
// and 3 do (a created-files set, each destination the source's final
// component).
pool_result run_into_dst(const std::string& dir, const std::vector<std::string>& sources,
                         int workers = 3, const install_settings& settings = {}) {
  pool_result result;
  std::string target = dir + "/dst";
  int fd = open(target.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return result;
  copy_run_state state;
  state.created_files = new_created_files();
  install_run run;
  run.copy = &state;
  install_pool* pool = start_install_pool(settings, &run, workers);
  pool_dir* place = new_pool_dir(fd, true);
  for (const std::string& s : sources) {
    std::string dest = target + "/" + s.substr(s.rfind('/') + 1);
    pool_install(pool, {s.c_str(), dest.c_str(), target.size() + 1, place});
  }
  release_pool_dir(place);
  result.ok = end_install_pool(pool, &result.why);
  result.worker_files = run.tally.worker_files;
  result.counted = run.tally.installed + run.tally.left_alone + run.tally.failed;
  hash_set_destroy(state.created_files);
  return result;
}

// Every file goes: to a worker while nothing in progress touches its
// names, else on the main thread once the files before it are done, the
// first such file's reason told.
TEST(InstallPool, HandsOutWhatMayGoAndWaitsForTheRest) {
  const hand_out_case cases[] = {
      {"all independent", {"src/a", "src/b", "src/c", "src/missing", "src/d"}, 5, SEQUENTIAL_NOT},
      {"a final component again", {"src/a", "src/b", "other/a", "src/c"}, 3, SEQUENTIAL_DEPENDENT},
      {"a source in the target directory", {"src/a", "dst/old", "src/b"}, 3, SEQUENTIAL_NOT},
      {"a symbolic link", {"src/a", "src/b", "src/link"}, 2, SEQUENTIAL_DEPENDENT},
      {"a second link", {"src/hard", "src/a"}, 1, SEQUENTIAL_DEPENDENT},
      {"a directory (omitted)", {"src/a", "src", "src/b"}, 3, SEQUENTIAL_NOT},
      {"a name ending in a slash", {"src/a", "src/b/"}, 1, SEQUENTIAL_DEPENDENT},
      {"through a linked directory", {"src/a", "linkdir/b"}, 1, SEQUENTIAL_DEPENDENT},
      {"in a missing directory", {"src/a", "nowhere/b"}, 1, SEQUENTIAL_DEPENDENT},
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
    std::vector<std::string> sources;
    for (const std::string& s : c.sources) sources.push_back(dir / s);
    pool_result r = run_into_dst(dir.path, sources);
    EXPECT_EQ(r.worker_files, c.handed_out) << c.what;
    EXPECT_EQ(r.counted, static_cast<int>(sources.size())) << c.what;
    EXPECT_EQ(r.why, c.why) << c.what;
    for (const std::string& s : c.sources) {
      std::string final = s.substr(s.rfind('/') + 1);
      if (final == "missing" || final == "src" || final == "old" || final.empty() ||
          s == "nowhere/b" || s == "other/a")
        continue;
      // Installed from its source, whoever did it.
      EXPECT_EQ(read_file_or(dir / ("dst/" + final)), read_file_or(dir / s)) << c.what;
    }
    // The second "a" is refused: the first was made by this run.
    if (c.sources.size() > 2 && c.sources[2] == "other/a") {
      EXPECT_EQ(read_file_or(dir / "dst/a"), "src/a");
    }
  }
}

// Files into many directories at once: each installed, in its own
// directory; the same final component in each is no conflict.
TEST(InstallPool, ManyDirectoriesAtOnce) {
  scratch_dir dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "out").c_str(), 0755);
  std::vector<std::string> dirs;
  for (int d = 0; d < 8; ++d) {
    dirs.push_back(dir / ("out/d" + std::to_string(d)));
    mkdir(dirs.back().c_str(), 0755);
  }
  for (int f = 0; f < 40; ++f) write_file(dir / ("src/f" + std::to_string(f)), std::to_string(f));
  copy_run_state state;
  install_run run;
  run.copy = &state;
  install_settings settings;
  install_pool* pool = start_install_pool(settings, &run, 4);
  std::vector<pool_dir*> places;
  for (const std::string& d : dirs) places.push_back(new_pool_dir(open(d.c_str(), O_PATH), true));
  for (int f = 0; f < 40; ++f) {
    for (int d = 0; d < 8; ++d) {
      std::string source = dir / ("src/f" + std::to_string(f));
      std::string dest = dirs[d] + "/f" + std::to_string(f);
      pool_install(pool, {source.c_str(), dest.c_str(), dirs[d].size() + 1, places[d]});
    }
  }
  for (pool_dir* p : places) release_pool_dir(p);
  sequential_reason why = SEQUENTIAL_FORM;
  EXPECT_TRUE(end_install_pool(pool, &why));
  EXPECT_EQ(why, SEQUENTIAL_NOT);
  EXPECT_EQ(run.tally.installed, 320);
  EXPECT_EQ(run.tally.worker_files, 320);
  for (int d = 0; d < 8; ++d)
    for (int f : {0, 17, 39})
      EXPECT_EQ(read_file_or(dirs[d] + "/f" + std::to_string(f)), std::to_string(f));
}

// A walk asks about a name a file in progress writes: when it is one, the
// files in progress are done when the answer comes; the file is there.
TEST(InstallPool, SettlingANameWaitsForTheFileThatWritesIt) {
  scratch_dir dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "dst").c_str(), 0755);
  for (int f = 0; f < 50; ++f) write_file(dir / ("src/f" + std::to_string(f)), "x");
  copy_run_state state;
  install_run run;
  run.copy = &state;
  install_settings settings;
  install_pool* pool = start_install_pool(settings, &run, 3);
  std::string target = dir / "dst";
  pool_dir* place = new_pool_dir(open(target.c_str(), O_PATH), true);
  for (int f = 0; f < 50; ++f) {
    std::string source = dir / ("src/f" + std::to_string(f));
    std::string dest = target + "/f" + std::to_string(f);
    pool_install(pool, {source.c_str(), dest.c_str(), target.size() + 1, place});
  }
  struct stat dst;
  ASSERT_EQ(directory_status(place->fd, &dst), 0);
  EXPECT_FALSE(settle_name(pool, dst, "f50", 3));  // nobody writes it
  settle_name(pool, dst, "f49x", 3);
  struct stat st;
  EXPECT_EQ(stat((target + "/f49").c_str(), &st), 0);
  // Nothing is in progress any more.
  EXPECT_FALSE(settle_name(pool, dst, "f48", 3));
  release_pool_dir(place);
  EXPECT_TRUE(end_install_pool(pool));
  EXPECT_EQ(run.tally.installed, 50);
}

void fail_after(const char* which, long skip, long count);

// A run of sources into dir/dst with two workers: the files the workers
// installed (*all_ok is set false when one failed). With no_memory_for, the
// call of that allocation function in the pool after skip others fails.
int run_pool(const std::string& dir, const std::vector<std::string>& sources, bool* all_ok,
             const char* no_memory_for = nullptr, long skip = 0) {
  std::string target = dir + "/dst";
  int fd = open(target.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return -1;
  install_settings settings;
  copy_run_state state;
  install_run run;
  run.copy = &state;
  if (no_memory_for) fail_after(no_memory_for, skip, 1);
  install_pool* pool = start_install_pool(settings, &run, 2);
  if (no_memory_for) fail_after(no_memory_for, 0, 0);
  pool_dir* place = new_pool_dir(fd, true);
  for (const std::string& s : sources) {
    std::string dest = target + "/" + s.substr(s.rfind('/') + 1);
    pool_install(pool, {s.c_str(), dest.c_str(), target.size() + 1, place});
  }
  release_pool_dir(place);
  if (!end_install_pool(pool)) *all_ok = false;
  return run.tally.worker_files;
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

// Sources named without a directory are judged in the working directory:
// from elsewhere they go; from the target directory each is its own
// destination (refused by the copy, which the pool may hand out).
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
      return done * 10 + (all_ok ? 0 : 1);
    });
    EXPECT_EQ(r.status, cwd[0] == 's' ? 20 : 21) << cwd << r.err;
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

// A working directory that cannot be searched cannot be judged: its files
// go on the main thread (and fail there, unreadable).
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
    return done * 10 + (all_ok ? 0 : 1);
  });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(empty_dir(dir / "dst"));
}

// No thread can be started (no process left to the user): every file on
// the main thread.
TEST(InstallWithWorkers, NoThreadCanBeStarted) {
  scratch_dir dir;
  make_tree(dir);
  chmod(dir.path.c_str(), 0755);
  chmod((dir / "dst").c_str(), 0777);
  int status = as_other_user([&] {
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 102;
    bool all_ok = true;
    int done = run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok);
    return done * 10 + (all_ok ? 0 : 1);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file_or(dir / "dst/a"), "a");
  EXPECT_EQ(read_file_or(dir / "dst/b"), "b");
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


namespace {

// The pool has no workers: every file is installed on the main thread.
void expect_on_main_thread(const std::string& dir, int done, bool all_ok) {
  EXPECT_EQ(done, 0);
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(read_file_or(dir + "/dst/a"), "a");
  EXPECT_EQ(read_file_or(dir + "/dst/b"), "b");
  unlink((dir + "/dst/a").c_str());
  unlink((dir + "/dst/b").c_str());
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

// The target directory's status cannot be had (fstat:dst=EIO): its files
// cannot be judged, and none goes to a worker.
TEST_F(PoolShimChild, NoTargetStatus) {
  bool all_ok = true;
  EXPECT_EQ(run_pool(dir.path, {dir / "src/a", dir / "src/b"}, &all_ok), 0);
}

// No memory for the workers' records, the ring of files in progress, the
// names the policy keeps, the threads, or a worker's transfer memory: a
// pool without workers.
TEST_F(PoolShimChild, NoMemory) {
  struct no_memory_case {
    const char* which;
    long skip;        // calls of it that pass first
    const char* cwd;  // the sources are named in this directory, or absolute
  };
  // The workers' records (after the pool's own), the ring, the names read
  // and written, the threads, the transfer memory.
  const no_memory_case cases[] = {{"malloc", 1, nullptr},  {"malloc", 1, "src"},
                                  {"calloc", 0, nullptr},  {"calloc", 1, nullptr},
                                  {"calloc", 2, nullptr},  {"calloc", 3, nullptr},
                                  {"aligned_alloc", 0, nullptr}};
  for (const no_memory_case& c : cases) {
    std::string home = dir / (c.cwd ? c.cwd : "");
    ASSERT_EQ(chdir(home.c_str()), 0);
    std::vector<std::string> sources = {"a", "b"};
    if (!c.cwd) sources = {dir / "src/a", dir / "src/b"};
    bool all_ok = true;
    int done = run_pool(dir.path, sources, &all_ok, c.which, c.skip);
    SCOPED_TRACE(std::string(c.which) + " after " + std::to_string(c.skip) +
                 (c.cwd ? " in the working directory" : ""));
    expect_on_main_thread(dir.path, done, all_ok);
  }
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
