// SPDX-License-Identifier: MIT
// Backup naming and renaming when things go wrong or are unusual: a failure
// action that returns, names that only look numbered, the suffix chosen on
// first use, an empty name, and (in children with the fault shim loaded) a
// directory that cannot be read, no memory to open it or for its stream, a
// chosen name taken meanwhile, the by-hand rename under each error that
// calls for it, and (with the allocation fake) no memory for the name.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/keyword.h"
#include "src/backup/backup.h"
#include "tests/support/coverage_flush.h"
#include "tests/support/backup_call.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"
#include "tests/support/shim_rerun.h"

namespace {

struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("backup_fault_test") {}
};

using test_support::read_file;
using test_support::write_file;

using test_support::backup_at;
using test_support::backup_in;

std::string failed(int error) { return "errno:" + std::to_string(error); }

void return_quietly() {}

TEST(BackupTypeDeathTest, FailureActionThatReturnsAborts) {
  // A usage failure action must end the run; one that returns leaves no
  // backup type to go on with.
  unsetenv("VERSION_CONTROL");
  EXPECT_DEATH(
      {
        test_support::dump_coverage_on_abort();
        usage_failure_action = return_quietly;
        choose_backup_type("backup type", "sometimes");
      },
      "invalid argument 'sometimes' for 'backup type'");
}

TEST(BackupNames, LookAlikesAreNotNumberedBackups) {
  choose_backup_suffix(nullptr);
  // A first digit above '9', a non-digit below '0' inside the number.
  const char* const look_alikes[] = {"app.~a~", "app.~1.~", "app.~1 ~", "app.~z9~"};
  for (const char* present : look_alikes) {
    SCOPED_TRACE(present);
    scratch dir;
    write_file(dir / present, "other");
    write_file(dir / "app", "current");
    EXPECT_EQ(backup_in(dir, "app", BACKUP_EXISTING), "app~");
    write_file(dir / "app", "again");
    EXPECT_EQ(backup_in(dir, "app", BACKUP_NUMBERED), "app.~1~");
    EXPECT_EQ(read_file(dir / "app.~1~"), "again");
    EXPECT_EQ(read_file(dir / present), "other");
  }
}

TEST(BackupNames, FirstBackupChoosesTheSuffixFromTheEnvironment) {
  scratch dir;
  setenv("SIMPLE_BACKUP_SUFFIX", ".prev", 1);
  simple_suffix = nullptr;  // as at start-up: no suffix chosen yet
  write_file(dir / "app", "current");
  EXPECT_EQ(backup_in(dir, "app", BACKUP_SIMPLE), "app.prev");
  EXPECT_STREQ(simple_suffix, ".prev");
  unsetenv("SIMPLE_BACKUP_SUFFIX");
  choose_backup_suffix(nullptr);
}

TEST(BackupNames, LongSimpleSuffix) {
  // A suffix longer than the room first set aside for a numbered one.
  scratch dir;
  choose_backup_suffix(".backup-of-old");
  write_file(dir / "app", "current");
  EXPECT_EQ(backup_in(dir, "app", BACKUP_SIMPLE), "app.backup-of-old");
  write_file(dir / "app", "again");
  EXPECT_EQ(backup_in(dir, "app", BACKUP_EXISTING), "app.backup-of-old");
  EXPECT_EQ(read_file(dir / "app.backup-of-old"), "again");
  choose_backup_suffix(nullptr);
}

TEST(BackupNames, EmptyNameIsNotFound) {
  scratch dir;
  choose_backup_suffix(nullptr);
  write_file(dir / "~", "x");
  for (backup_type type : {BACKUP_SIMPLE, BACKUP_EXISTING, BACKUP_NUMBERED}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(backup_in(dir, "", type), failed(ENOENT));
  }
  EXPECT_EQ(read_file(dir / "~"), "x");
}

// ---- In a child with the fault shim ----

// The child tests: each runs only when started by ShimFaults below.
class BackupShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by BackupShim.* with the fault shim";
    shim_rerun::keep_shim_to_this_process();
    choose_backup_suffix(nullptr);
    fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
  scratch dir;
  int fd = -1;
};

const std::string long_name(251, 'n');  // name.~1~ needs 255 bytes: too long for 255

// MARL_FAULTS=openat=EACCES: the directory cannot be opened at all, neither
// as a stream nor for its name limit.
TEST_F(BackupShimChild, UnreadableDirectory) {
  // Through the descriptor: no limit known, so the portable 14 bytes hold
  // (13 of the name and "~").
  write_file(dir / long_name, "current");
  EXPECT_EQ(backup_at(fd, long_name, BACKUP_NUMBERED), long_name.substr(0, 13) + "~");
  EXPECT_EQ(read_file(dir / (long_name.substr(0, 13) + "~")), "current");

  // An absolute name or one relative to the working directory asks for the
  // limit by name: 255, so name~ fits.
  write_file(dir / long_name, "absolute");
  EXPECT_EQ(backup_at(fd, dir / long_name, BACKUP_NUMBERED), dir / (long_name + "~"));
  EXPECT_EQ(read_file(dir / (long_name + "~")), "absolute");
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  write_file(dir / long_name, "relative");
  EXPECT_EQ(backup_at(AT_FDCWD, long_name, BACKUP_NUMBERED), failed(EEXIST));  // name~ is taken
  EXPECT_EQ(read_file(dir / long_name), "relative");
  ASSERT_EQ(chdir("/"), 0);

  // Without a scan the chosen name is always .~1~; when it is taken the
  // failure stands (a new scan would choose it again).
  write_file(dir / "app", "current");
  write_file(dir / "app.~1~", "first");
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), failed(EEXIST));
  EXPECT_EQ(read_file(dir / "app"), "current");
  EXPECT_EQ(read_file(dir / "app.~1~"), "first");
  // Existing backups count only when seen: a simple backup is made.
  EXPECT_EQ(backup_at(fd, "app", BACKUP_EXISTING), "app~");
}

// MARL_FAULTS=openat=EACCES*1: no stream, but the descriptor for the limit.
TEST_F(BackupShimChild, UnreadableStreamButKnownLimit) {
  write_file(dir / long_name, "current");
  EXPECT_EQ(backup_at(fd, long_name, BACKUP_NUMBERED), long_name + "~");
  EXPECT_EQ(read_file(dir / (long_name + "~")), "current");
}

// MARL_FAULTS=openat=ENOMEM: no memory to open the directory.
TEST_F(BackupShimChild, NoMemoryForTheDirectory) {
  write_file(dir / "app", "current");
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), failed(ENOMEM));
  EXPECT_EQ(backup_at(fd, "app", BACKUP_EXISTING), failed(ENOMEM));
  EXPECT_EQ(read_file(dir / "app"), "current");
  // A simple backup needs no scan.
  EXPECT_EQ(backup_at(fd, "app", BACKUP_SIMPLE), "app~");
}

// MARL_FAULTS=fdopendir=ENOMEM: the directory opens, but no stream can be
// made of it.
TEST_F(BackupShimChild, NoMemoryForTheStream) {
  write_file(dir / "app", "current");
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), failed(ENOMEM));
  EXPECT_EQ(read_file(dir / "app"), "current");
}

// MARL_FAULTS=renameat2=EEXIST*1: someone takes the chosen name just before
// the rename; the next scan chooses the same free name again.
TEST_F(BackupShimChild, ChosenNameTakenOnce) {
  std::string name = "a-name-of-twenty-one";  // long enough to ask for the limit
  write_file(dir / name, "current");
  EXPECT_EQ(backup_at(fd, name, BACKUP_NUMBERED), name + ".~1~");
  EXPECT_EQ(read_file(dir / (name + ".~1~")), "current");
}

// MARL_FAULTS=renameat2=EEXIST: the chosen name is always taken; after the
// last attempt the failure stands and the destination keeps its name.
TEST_F(BackupShimChild, ChosenNameAlwaysTaken) {
  write_file(dir / "app", "current");
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), failed(EEXIST));
  EXPECT_EQ(read_file(dir / "app"), "current");
}

// MARL_FAULTS=renameat2=EINVAL (or ENOSYS, EOPNOTSUPP): the rename is done
// by hand with the checks renameat2 would make.
TEST_F(BackupShimChild, ByHandRename) {
  write_file(dir / "file", "file");
  write_file(dir / "other", "other");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d2").c_str(), 0755), 0);
  struct row {
    const char* from;
    const char* to;
    unsigned flags;
    int error;
  } rows[] = {
      {"file", "other", RENAME_NOREPLACE, EEXIST},
      {"file", "file/x", RENAME_NOREPLACE, ENOTDIR},  // the check itself fails
      {"d/", "other", 0, ENOTDIR},                    // a directory onto a file
      {"file", "new/", 0, ENOENT},                    // a file cannot become a directory
      {"", "new", 0, ENOENT},
      {"file", "", 0, ENOENT},
  };
  for (const row& r : rows) {
    errno = 0;
    EXPECT_EQ(rename_with_flags(fd, r.from, fd, r.to, r.flags), -1) << r.from << " -> " << r.to;
    EXPECT_EQ(errno, r.error) << r.from << " -> " << r.to;
  }
  EXPECT_EQ(read_file(dir / "file"), "file");
  EXPECT_EQ(read_file(dir / "other"), "other");
  // A directory onto an empty directory, and to a new name.
  EXPECT_EQ(rename_with_flags(fd, "d/", fd, "d2", 0), 0);
  EXPECT_EQ(rename_with_flags(fd, "d2/", fd, "d3", 0), 0);
  struct stat st;
  EXPECT_EQ(stat((dir / "d3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(rename_with_flags(fd, "file", fd, "new", RENAME_NOREPLACE), 0);
  EXPECT_EQ(read_file(dir / "new"), "file");
  // Numbered backups still never replace.
  write_file(dir / "app", "current");
  write_file(dir / "app.~1~", "first");
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), "app.~2~");
  EXPECT_EQ(read_file(dir / "app.~1~"), "first");
}

// MARL_FAULTS=renameat2=EINVAL;fstatat=EOVERFLOW: a new name whose status
// cannot be represented exists all the same.
TEST_F(BackupShimChild, StatusTooLargeCountsAsTaken) {
  write_file(dir / "file", "file");
  errno = 0;
  EXPECT_EQ(rename_with_flags(fd, "file", fd, "new", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "file"), "file");
  EXPECT_EQ(read_file(dir / "new"), "<missing>");
}

// The fault allocator's arming call; the child tests below find it only
// when tests/fakes/alloc_fault.cc is preloaded.
void fail_next(const char* which, long count) {
  auto arm = reinterpret_cast<void (*)(const char*, long)>(
      dlsym(RTLD_DEFAULT, "alloc_fault_fail_next"));
  ASSERT_NE(arm, nullptr) << "the allocation fake is not loaded";
  arm(which, count);
}

// With the allocation fake: no memory for the backup's name.
TEST_F(BackupShimChild, NoMemoryForTheName) {
  write_file(dir / "app", "current");
  for (backup_type type : {BACKUP_SIMPLE, BACKUP_NUMBERED}) {
    fail_next("malloc", 1);
    EXPECT_EQ(backup_at(fd, "app", type), failed(ENOMEM));
  }
  EXPECT_EQ(read_file(dir / "app"), "current");
}

// With the allocation fake: no memory to make room for a longer number than
// the name's buffer first had room for.
TEST_F(BackupShimChild, NoMemoryForALongerNumber) {
  write_file(dir / "app", "current");
  write_file(dir / "app.~1234567890~", "older");
  fail_next("realloc", 1);
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), failed(ENOMEM));
  EXPECT_EQ(read_file(dir / "app"), "current");
  // With memory again the number is found.
  EXPECT_EQ(backup_at(fd, "app", BACKUP_NUMBERED), "app.~1234567891~");
}

TEST(BackupShim, RunningOutOfMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer replaces the allocator that the allocation fake wraps";
#endif
  if (shim_rerun::shim_path("alloc_fault").empty()) GTEST_SKIP() << "the allocation fake is not built";
  for (const char* test : {"NoMemoryForTheName", "NoMemoryForALongerNumber"}) {
    EXPECT_EQ(shim_rerun::run(std::string("BackupShimChild.") + test, "", "alloc_fault"), 0)
        << test;
  }
}

TEST(BackupShim, FailuresOnlyTheShimMakes) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct child {
    const char* test;
    const char* faults;
  } children[] = {
      {"UnreadableDirectory", "openat=EACCES"},
      {"UnreadableStreamButKnownLimit", "openat=EACCES*1"},
      {"NoMemoryForTheDirectory", "openat=ENOMEM"},
      {"NoMemoryForTheStream", "fdopendir=ENOMEM"},
      {"ChosenNameTakenOnce", "renameat2=EEXIST*1"},
      {"ChosenNameAlwaysTaken", "renameat2=EEXIST"},
      {"ByHandRename", "renameat2=EINVAL"},
      {"ByHandRename", "renameat2=ENOSYS"},
      {"ByHandRename", "renameat2=EOPNOTSUPP"},
      {"StatusTooLargeCountsAsTaken", "renameat2=EINVAL;fstatat=EOVERFLOW"},
  };
  for (const child& c : children) {
    EXPECT_EQ(shim_rerun::run(std::string("BackupShimChild.") + c.test, c.faults), 0)
        << c.test << " with " << c.faults;
  }
}

}  // namespace
