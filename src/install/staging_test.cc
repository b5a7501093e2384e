// SPDX-License-Identifier: MIT
#include "src/install/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/names.h"
#include "lib/unique_fd.h"

#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-install-atomic") {}
};

TEST(AtomicNameUsable, PlainFinalComponentsOnly) {
  struct {
    const char* rel;
    bool usable;
  } cases[] = {
      {"f", true},     {"d/f", true},  {"/abs/d/f", true}, {".hidden", true}, {"-dash", true},
      {"f/", false},   {".", false},   {"..", false},      {"d/..", false},   {"", false},
      {"d/.", false},  {"/", false},
  };
  for (const auto& c : cases) {
    const destination dest = {.full = c.rel, .dirfd = AT_FDCWD, .rel = c.rel};
    EXPECT_EQ(atomic_name_usable(dest), c.usable) << c.rel;
  }
}

TEST(CloseStaging, RemovesThePrivateDirectoryWithWhatWasLeftInIt) {
  scratch_dir dir;
  staging_area area;
  area.dir.reset(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  strcpy(area.name, ".install-abcdef");
  ASSERT_EQ(mkdir((dir / area.name).c_str(), 0700), 0);
  area.private_dir.reset(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
  int fd = open((dir / ".install-abcdef/leftover").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(close_staging(&area, &at_once));
  struct stat st;
  EXPECT_NE(lstat((dir / ".install-abcdef").c_str(), &st), 0);
  EXPECT_FALSE(area.private_dir);
  EXPECT_FALSE(area.dir);
  EXPECT_TRUE(close_staging(&area, &at_once));  // again: nothing to do
}

// A lock on path held by a descriptor of this process, as a live run holds
// its entries (flock locks of two opens conflict within one process too).
unique_fd held_locked(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW));
  EXPECT_TRUE(fd) << path;
  EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0) << path;
  return fd;
}

bool present(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives path install's mark, as install gives its entries when it makes them.
void mark(const std::string& path) {
  ASSERT_EQ(setxattr(path.c_str(), leftover_mark, "1", 1, 0), 0) << path;
}

TEST(RemoveEndedLeftovers, OnlyUnlockedPrivateEntriesOfTheUser) {
  scratch_dir dir;
  enum kind { directory, file, symlink_to };
  struct {
    const char* name;
    kind what;
    mode_t mode;
    bool locked;
    bool removed;
    bool marked = true;
  } cases[] = {
      {".install-Ab3dE9", directory, 0700, false, true},
      {".install-Qq1111", file, 0600, false, true},
      {".install-000000", file, 0755, false, true},
      {".install-Zz0000", directory, 0700, true, false},
      {".install-Ww2222", file, 0600, true, false},
      {".install-Mm4444", directory, 0755, false, false},   // not a private directory's mode
      {".install-Ss5555", symlink_to, 0, false, false, false},  // a link is never followed
      {".install-Ab3dE", directory, 0700, false, false},     // five characters
      {".install-Ab3dE90", directory, 0700, false, false},   // seven
      {".install-ab_cde", directory, 0700, false, false},    // not a letter or digit
      {"install-Ab3dE9", directory, 0700, false, false},
      {".Install-Ab3dE9", file, 0600, false, false},
      // Not made by install (another user renamed it there, say).
      {".install-Nn7777", directory, 0700, false, false, false},
      {".install-Nn8888", file, 0600, false, false, false},
  };
  std::vector<unique_fd> locks;
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    if (c.what == directory) {
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0) << c.name;
      // What a killed run left in it.
      int fd = open((path + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    } else if (c.what == file) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT, c.mode);
      ASSERT_GE(fd, 0);
      close(fd);
    } else {
      ASSERT_EQ(symlink(".install-Ab3dE9", path.c_str()), 0);
    }
    if (c.marked) mark(path);
    if (c.locked) locks.push_back(held_locked(path));
  }
  // A temporary name that is also another name of the file stays.
  int fd = open((dir / ".install-Rr3333").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  mark(dir / ".install-Rr3333");
  ASSERT_EQ(link((dir / ".install-Rr3333").c_str(), (dir / "kept").c_str()), 0);

  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  remove_ended_leftovers(top.get());
  for (const auto& c : cases) EXPECT_EQ(present(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(present(dir / ".install-Rr3333"));
  EXPECT_TRUE(present(dir / ".install-Zz0000/f")) << "a live run's file is left alone";
}

TEST(RemoveEndedLeftovers, NotAnotherUsersEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an entry to another user";
  scratch_dir dir;
  const std::string path = dir / ".install-Oo6666";
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  mark(path);
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  remove_ended_leftovers(top.get());
  EXPECT_TRUE(present(path));
}

TEST(PrepareStaging, ThePrivateDirectoryIsLockedWhileItServes) {
  scratch_dir dir;
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  // A leftover of an ended run goes when the area is set up.
  ASSERT_EQ(mkdir((dir / ".install-Ended0").c_str(), 0700), 0);
  mark(dir / ".install-Ended0");
  std::string name = dir / "f";
  const destination dest = {.full = name.c_str(), .dirfd = AT_FDCWD, .rel = name.c_str()};
  for (bool named : {true, false}) {
    staging_area area;
    destination staged;
    ASSERT_TRUE(prepare_staging("src", dest, false, named, false, &area, &staged, &at_once)) << named;
    EXPECT_FALSE(present(dir / ".install-Ended0"));
    EXPECT_STREQ(staged.rel, "f");
    // Unnamed files where the file system makes them: then no private
    // directory without a strip program or a backup.
    unique_fd probe(openat(top.get(), ".", O_TMPFILE | O_RDWR, 0600));
    EXPECT_EQ(area.unnamed, !named && probe) << named;
    EXPECT_EQ(static_cast<bool>(area.private_dir), !area.unnamed) << named;
    if (named) {
      unique_fd other(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_TRUE(other);
      EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
      EXPECT_EQ(errno, EWOULDBLOCK);
      // A later run's look for leftovers leaves it.
      remove_ended_leftovers(top.get());
      EXPECT_TRUE(present(dir / area.name));
    }
    std::string made = area.private_dir ? dir / area.name : "";
    EXPECT_TRUE(close_staging(&area, &at_once));
    if (!made.empty()) {
      EXPECT_FALSE(present(made));
    }
  }
}

// Whether text ends with tail (diagnostics start with the program's name).
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The names in path that begin as private directories do.
std::vector<std::string> private_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* stream = opendir(path.c_str());
  if (!stream) return names;
  while (dirent* entry = readdir(stream))
    if (strncmp(entry->d_name, private_dir_prefix, strlen(private_dir_prefix)) == 0)
      names.push_back(entry->d_name);
  closedir(stream);
  return names;
}

TEST(PrepareStaging, AnUnreachableDirectoryIsReportedAsInPlace) {
  scratch_dir dir;
  int fd = open((dir / "file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  struct {
    std::string name;
    bool verbose;
    std::string message;
  } cases[] = {
      {dir / "none/f", true, "cannot create regular file '%': No such file or directory\n"},
      {dir / "file/f", false, "cannot stat '%': Not a directory\n"},
  };
  for (auto& c : cases) {
    c.message.replace(c.message.find('%'), 1, c.name);
    const destination dest = {.full = c.name.c_str(), .dirfd = AT_FDCWD, .rel = c.name.c_str()};
    staging_area area;
    destination staged;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(prepare_staging("src", dest, c.verbose, true, false, &area, &staged, &at_once)) << c.name;
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ends_with(err, c.message)) << err;
    EXPECT_EQ(out, c.verbose ? "'src' -> '" + c.name + "'\n" : "") << c.name;
    EXPECT_FALSE(area.dir);
    EXPECT_TRUE(private_entries(dir.path).empty());
  }
}

TEST(PrepareStaging, TheAreaServesPlainNamesOfOneDescriptorAgain) {
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  unique_fd top_again(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  struct {
    int dirfd;
    const char* rel;
    bool reused;     // the area set up for the row before serves this one
    const char* in;  // the directory of its private directory
  } rows[] = {
      {top.get(), "f", false, ""},
      {top.get(), "g", true, ""},
      {top.get(), "sub/h", false, "sub"},
      {top.get(), "sub/i", false, "sub"},  // not a plain name: set up afresh
      {top.get(), "f", false, ""},
      {top_again.get(), "f", false, ""},  // another descriptor
  };
  staging_area area;
  std::string previous;
  for (const auto& r : rows) {
    const destination dest = {.full = r.rel, .dirfd = r.dirfd, .rel = r.rel};
    destination staged;
    int served = area.dir.get();
    ASSERT_TRUE(prepare_staging("src", dest, false, true, false, &area, &staged, &at_once)) << r.rel;
    EXPECT_EQ(area.name == previous, r.reused) << r.rel;
    if (r.reused) {
      EXPECT_EQ(area.dir.get(), served) << r.rel;
    }
    EXPECT_EQ(staged.dirfd, area.dir.get());
    EXPECT_STREQ(staged.rel, final_component(r.rel));
    const std::string in = *r.in ? dir / r.in : dir.path;
    EXPECT_TRUE(present(in + "/" + area.name)) << r.rel;
    if (!previous.empty() && !r.reused) {
      EXPECT_FALSE(present(dir / previous)) << r.rel;
    }
    EXPECT_EQ(private_entries(dir.path).size() + private_entries(dir / "sub").size(), 1u) << r.rel;
    previous = area.name;
  }
  EXPECT_TRUE(close_staging(&area, &at_once));
  EXPECT_TRUE(private_entries(dir.path).empty());
}

// An area with the private directory made by hand in dir, for close_staging.
void make_area(const scratch_dir& dir, staging_area* area) {
  area->dir.reset(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  strcpy(area->name, ".install-Cl0se1");
  ASSERT_EQ(mkdir((dir / area->name).c_str(), 0700), 0);
  area->private_dir.reset(open((dir / area->name).c_str(), O_RDONLY | O_DIRECTORY));
  area->full = strdup((dir / area->name).c_str());
  // What a strip program left there.
  int fd = open((dir / area->name + "/left").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
}

TEST(CloseStaging, APrivateDirectoryMovedAwayIsEmptiedAndReported) {
  for (bool replaced : {false, true}) {
    scratch_dir dir;
    staging_area area;
    make_area(dir, &area);
    const std::string name = dir / area.name;
    ASSERT_EQ(rename(name.c_str(), (dir / "moved").c_str()), 0);
    if (replaced) {
      ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(close_staging(&area, &at_once)) << replaced;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ends_with(err, "cannot remove '" + name + "': another process moved it away\n"))
        << err;
    EXPECT_TRUE(area.left_behind);
    EXPECT_TRUE(present(dir / "moved"));
    EXPECT_FALSE(present(dir / "moved/left"));
    EXPECT_EQ(present(name), replaced);
  }
}

// Runs remove_ended_leftovers(top) with the descriptor limit reached; whether
// the private directory left in dir is still there.
bool leftover_stays_without_descriptors(const scratch_dir& dir, int top) {
  struct rlimit limit, lowered;
  getrlimit(RLIMIT_NOFILE, &limit);
  lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(top) + 1;
  setrlimit(RLIMIT_NOFILE, &lowered);
  while (dup(top) >= 0) {
  }
  remove_ended_leftovers(top);
  setrlimit(RLIMIT_NOFILE, &limit);
  return present(dir / ".install-Ab3dE9");
}

TEST(RemoveEndedLeftoversDeathTest, NoDescriptorLeftForTheListing) {
  scratch_dir dir;
  ASSERT_EQ(mkdir((dir / ".install-Ab3dE9").c_str(), 0700), 0);
  mark(dir / ".install-Ab3dE9");
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  // Every descriptor the limit allows in use: the leftover stays.
  EXPECT_EXIT(exit(leftover_stays_without_descriptors(dir, top.get()) ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

// ---- In a child with the fault shim ----

// A file "f" of a scratch directory, named absolutely, to be staged with a
// private directory (no unnamed file).
struct staged_file {
  scratch_dir dir;
  std::string name = dir / "f";
  const destination dest = {.full = name.c_str(), .dirfd = AT_FDCWD, .rel = name.c_str()};
  staging_area area;
  destination staged;
  staged_file() = default;
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;
  // Sets area up for the file; false after a diagnostic.
  bool prepare() { return prepare_staging("src", dest, false, true, false, &area, &staged, &at_once); }
};

class StagingShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by StagingShim.* with the fault shim";
    shim_rerun::keep_shim_to_this_process();
  }
};

// The first private directory made is lost to another process or refused;
// another name is taken, and the area is this run's own locked directory.
TEST_F(StagingShimChild, AnotherNameIsTaken) {
  staged_file f;
  scratch_dir& dir = f.dir;
  staging_area& area = f.area;
  ASSERT_TRUE(f.prepare());
  struct stat held, named;
  ASSERT_EQ(fstat(area.private_dir.get(), &held), 0);
  ASSERT_EQ(lstat((dir / area.name).c_str(), &named), 0);
  EXPECT_TRUE(S_ISDIR(named.st_mode));
  EXPECT_EQ(held.st_ino, named.st_ino);
  unique_fd other(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_NE(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  const std::string made = dir / area.name;
  EXPECT_TRUE(close_staging(&area, &at_once));
  EXPECT_FALSE(present(made));
}

// The file system has no locks: the first name made is kept, unlocked.
TEST_F(StagingShimChild, KeptWithoutALock) {
  staged_file f;
  scratch_dir& dir = f.dir;
  staging_area& area = f.area;
  ASSERT_TRUE(f.prepare());
  EXPECT_EQ(private_entries(dir.path), std::vector<std::string>{area.name});
  unique_fd other(open((dir / area.name).c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(close_staging(&area, &at_once));
  EXPECT_TRUE(private_entries(dir.path).empty());
}

// No private directory can be had: the failure is the new file's, and no
// private directory is left.
TEST_F(StagingShimChild, NoPrivateDirectory) {
  staged_file f;
  scratch_dir& dir = f.dir;
  const std::string& name = f.name;
  staging_area& area = f.area;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.prepare());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ends_with(err, "cannot create regular file '" + name + "': Input/output error\n"))
      << err;
  EXPECT_FALSE(area.dir);
  EXPECT_TRUE(private_entries(dir.path).empty());
}

// A leftover whose look, open or lock check fails, or whose name comes to
// hold another file, stays.
TEST_F(StagingShimChild, LeftoverStays) {
  scratch_dir dir;
  int fd = open((dir / ".install-Qq1111").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  mark(dir / ".install-Qq1111");
  fd = open((dir / "other").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  // A swap's hard link names "other" from the working directory.
  ASSERT_EQ(fchdir(top.get()), 0);
  remove_ended_leftovers(top.get());
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_TRUE(present(dir / ".install-Qq1111"));
}

// Removing the private directory fails as MARL_EXPECTED_ERROR says (empty:
// it was taken for moved away).
TEST_F(StagingShimChild, RemovalFails) {
  const std::string expected = getenv("MARL_EXPECTED_ERROR");
  scratch_dir dir;
  staging_area area;
  make_area(dir, &area);
  const std::string name = dir / area.name;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(close_staging(&area, &at_once));
  std::string err = testing::internal::GetCapturedStderr();
  const std::string tail = expected.empty() ? ": another process moved it away" : ": " + expected;
  EXPECT_TRUE(ends_with(err, "cannot remove '" + name + "'" + tail + "\n")) << err;
  EXPECT_TRUE(area.left_behind);
  // Taken for moved away, it is emptied; a failed removal leaves it whole.
  EXPECT_EQ(present(name + "/left"), !expected.empty());
}

// The look at the private directory's name fails: it is removed all the same.
TEST_F(StagingShimChild, LookBeforeRemovalFails) {
  scratch_dir dir;
  staging_area area;
  make_area(dir, &area);
  const std::string name = dir / area.name;
  EXPECT_TRUE(close_staging(&area, &at_once));
  EXPECT_FALSE(present(name));
}

// Linking a descriptor itself is refused: its /proc name is linked, at once
// for every later file.
TEST_F(StagingShimChild, UnnamedFilesLinkedByTheirProcName) {
  scratch_dir dir;
  unique_fd top(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  staging_area area;
  for (const char* name : {"f", "g"}) {
    const destination dest = {.full = name, .dirfd = top.get(), .rel = name};
    destination staged;
    ASSERT_TRUE(prepare_staging("src", dest, false, false, false, &area, &staged, &at_once));
    if (!area.unnamed) GTEST_SKIP() << "the file system makes no unnamed files";
    unique_fd file(openat(area.dir.get(), ".", O_TMPFILE | O_RDWR, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(write(file.get(), name, 1), 1);
    bool by_rename = true;
    EXPECT_TRUE(publish_staged(&area, staged, file.get(), false, &by_rename, &at_once)) << name;
    EXPECT_FALSE(by_rename);
    EXPECT_TRUE(area.empty_path_refused);
    struct stat status;
    ASSERT_EQ(lstat((dir / name).c_str(), &status), 0) << name;
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 1);
  }
  EXPECT_TRUE(close_staging(&area, &at_once));
}

TEST(StagingShim, FailuresOnlyTheShimMakes) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct child {
    const char* test;
    const char* faults;
    const char* swaps;
    const char* expected_error;  // for RemovalFails
  } children[] = {
      // The name made is found another file, refused, or gone.
      {"AnotherNameIsTaken", "openat:.install-*=ENOTDIR*1", "", nullptr},
      {"AnotherNameIsTaken", "openat:.install-*=ELOOP*1", "", nullptr},
      {"AnotherNameIsTaken", "openat:.install-*=ENOENT*1", "", nullptr},
      {"AnotherNameIsTaken", "", "openat:.install-*=elsewhere*1", nullptr},
      // Once locked, the name no longer holds it.
      {"AnotherNameIsTaken", "", "fstatat:.install-*=elsewhere*1", nullptr},
      {"AnotherNameIsTaken", "fstatat:.install-*=ENOENT*1", "", nullptr},
      // Another run holds it locked (EWOULDBLOCK); a file system without
      // locks (ENOLCK) keeps the name.
      {"AnotherNameIsTaken", "flock:.install-*=EAGAIN*1", "", nullptr},
      {"KeptWithoutALock", "flock:.install-*=37*1", "", nullptr},  // ENOLCK
      {"NoPrivateDirectory", "getrandom=EIO", "", nullptr},
      {"NoPrivateDirectory", "mkdirat=EIO", "", nullptr},
      {"NoPrivateDirectory", "openat:.install-*=EIO", "", nullptr},
      {"NoPrivateDirectory", "fstat:.install-*=EIO", "", nullptr},
      {"NoPrivateDirectory", "fstatat:.install-*=EIO", "", nullptr},
      {"LeftoverStays", "fdopendir=ENOMEM", "", nullptr},
      {"LeftoverStays", "fstatat:.install-Qq1111=EIO", "", nullptr},
      {"LeftoverStays", "openat:.install-Qq1111=EACCES", "", nullptr},
      {"LeftoverStays", "fstat:.install-Qq1111=EIO*1", "", nullptr},
      {"LeftoverStays", "", "openat:.install-Qq1111=&other*1", nullptr},
      // The look just before the removal.
      {"LeftoverStays", "fstat:.install-Qq1111=EIO@1", "", nullptr},
      {"LeftoverStays", "fstatat:.install-Qq1111=EIO@1", "", nullptr},
      {"LeftoverStays", "", "fstatat:.install-Qq1111=&other@1*1", nullptr},
      {"RemovalFails", "unlinkat:.install-Cl0se1=EIO", "", "Input/output error"},
      {"RemovalFails", "unlinkat:.install-Cl0se1=ENOENT*1", "", ""},
      {"RemovalFails", "unlinkat:.install-Cl0se1=ENOTDIR*1", "", ""},
      {"LookBeforeRemovalFails", "fstatat:.install-Cl0se1=EIO", "", nullptr},
      {"UnnamedFilesLinkedByTheirProcName", "linkat=ENOENT*1", "", nullptr},
  };
  for (const child& c : children) {
    if (c.expected_error) setenv("MARL_EXPECTED_ERROR", c.expected_error, 1);
    setenv("MARL_SWAPS", c.swaps, 1);
    EXPECT_EQ(shim_rerun::run(std::string("StagingShimChild.") + c.test, c.faults), 0)
        << c.test << " with " << c.faults << c.swaps;
    unsetenv("MARL_EXPECTED_ERROR");
    unsetenv("MARL_SWAPS");
  }
}

}  // namespace
