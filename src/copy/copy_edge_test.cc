// SPDX-License-Identifier: MIT
// The copy decision path's rarer cases seen through its interface: the
// created-files set when memory runs out (through the set's allocation
// seam), two names of one inode that share a bucket, and the simple backup
// suffix chosen on the first check for a source the backup would destroy.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/hash_set.h"
#include "lib/hash_set_internal.h"
#include "src/backup/backup.h"
#include "src/copy/copy.h"
#include "src/copy/options.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

// The messages of the calls below are printed at once.
reporter at_once;

struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("copy_edge_test") {}
};

void* no_memory(size_t) { return nullptr; }
void* no_zeroed_memory(size_t, size_t) { return nullptr; }

// Makes every later allocation of the sets fail.
void starve_sets() {
  hash_set_allocation.allocate = no_memory;
  hash_set_allocation.allocate_zeroed = no_zeroed_memory;
}

TEST(CreatedFilesDeathTest, NoMemoryForTheSet) {
  EXPECT_EXIT(
      {
        starve_sets();
        copy_run_state co;
        co.created_files = new_created_files();
      },
      testing::ExitedWithCode(1), ": memory exhausted\n");
}

TEST(CreatedFilesDeathTest, NoMemoryForAnotherEntry) {
  // The set is made; then no more memory: the first entry that needs a node
  // (or a larger bucket array) ends the run.
  EXPECT_EXIT(
      {
        copy_run_state co;
        co.created_files = new_created_files();
        starve_sets();
        created_file file;
        file.known = true;
        file.dev = 1;
        for (int i = 0; i < 1000; ++i) {
          file.ino = 1000 + i;
          char name[16];
          snprintf(name, sizeof name, "f%d", i);
          remember_created(co.created_files, AT_FDCWD, name, &file);
        }
        fprintf(stderr, "every entry fitted\n");
        exit(0);
      },
      testing::ExitedWithCode(1), ": memory exhausted\n");
}

TEST(CreatedFiles, NamesSharingABucketAndAnInodeAreTwoEntries) {
  scratch dir;
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  ASSERT_EQ(mkdir("d", 0755), 0);
  copy_run_state co;
  co.created_files = new_created_files();
  struct stat status = {};
  status.st_ino = 42;
  status.st_dev = 7;
  created_file file;
  file.known = true;
  file.dev = 7;
  file.ino = 42;
  remember_created(co.created_files, AT_FDCWD, "d/a", &file);
  // Another name of the same inode in a.'s bucket (a second hard link).
  created_entry first = {const_cast<char*>("d/a"), 42, 7, AT_FDCWD};
  size_t bucket = created_entry_hash(&first, co.created_files->bucket_count);
  std::string other;
  for (int i = 0; other.empty() && i < 100000; ++i) {
    std::string name = "d/x" + std::to_string(i);
    created_entry probe = {name.data(), 42, 7, AT_FDCWD};
    if (created_entry_hash(&probe, co.created_files->bucket_count) == bucket) other = name;
  }
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(was_created(co.created_files, AT_FDCWD, "d/a", &status, nullptr));
  EXPECT_FALSE(was_created(co.created_files, AT_FDCWD, other.c_str(), &status, nullptr)) << other;
  hash_set_destroy(co.created_files);
  ASSERT_EQ(chdir("/"), 0);
}

TEST(CopyPath, FirstBackupCheckChoosesTheSuffix) {
  // No suffix chosen yet: the check for a source that is the destination's
  // own backup takes it from SIMPLE_BACKUP_SUFFIX.
  scratch dir;
  std::string source = dir / "app.sv", dest = dir / "app";
  FILE* f = fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("backup\n", f);
  fclose(f);
  f = fopen(dest.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("current\n", f);
  fclose(f);
  setenv("SIMPLE_BACKUP_SUFFIX", ".sv", 1);
  simple_suffix = nullptr;
  copy_options co;
  co.backup_type = BACKUP_SIMPLE;
  copy_source opened;
  ASSERT_TRUE(open_source(source.c_str(), &opened, &at_once));
  const destination place = {.full = dest.c_str(), .dirfd = AT_FDCWD, .rel = dest.c_str()};
  copy_run_state state;
  copy_outcome out;
  int context_errno;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(copy_path(&opened, place, {.stage_dirfd = -1, .create_mode = 0600}, co, &state,
                         &out, &context_errno));
  std::string err = testing::internal::GetCapturedStderr();
  std::string expected = ": backing up '" + dest + "' might destroy source;  '" + source +
                         "' not copied\n";
  EXPECT_TRUE(err.size() >= expected.size() &&
              err.compare(err.size() - expected.size(), expected.size(), expected) == 0)
      << err;
  EXPECT_STREQ(simple_suffix, ".sv");
  unsetenv("SIMPLE_BACKUP_SUFFIX");
  choose_backup_suffix(nullptr);
  struct stat st;
  EXPECT_EQ(stat((dir / "app.sv").c_str(), &st), 0);
  EXPECT_EQ(stat(dest.c_str(), &st), 0);
}

// ---- In a child with the fault shim ----

class CopyShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by CopyShim.* with the fault shim";
    shim_rerun::keep_shim_to_this_process();
  }
};

// Whether text ends with tail (diagnostics start with the program's name).
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// MARL_FAULTS=fstat:src=EIO: the source opened cannot be looked at.
TEST_F(CopyShimChild, SourceStatusFails) {
  scratch dir;
  const std::string source = dir / "src";
  FILE* f = fopen(source.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  copy_source opened;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(open_source(source.c_str(), &opened, &at_once));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ends_with(err, "cannot fstat '" + source + "': Input/output error\n")) << err;
}

// MARL_FAULTS=open:src=EACCES: a file that cannot be opened is reported by
// the open's error, a directory as omitted.
TEST_F(CopyShimChild, SourceCannotBeOpened) {
  scratch dir;
  const std::string file = dir / "src";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d/src").c_str(), 0755), 0);
  struct {
    std::string name;
    std::string message;
  } cases[] = {
      {file, "cannot open '" + file + "' for reading: Permission denied\n"},
      {dir / "d/src", "omitting directory '" + dir / "d/src" + "'\n"},
  };
  for (const auto& c : cases) {
    copy_source opened;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_source(c.name.c_str(), &opened, &at_once));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ends_with(err, c.message)) << err;
  }
}

// Removing the file made fails with MARL_FAULTS' unlinkat error: one gone
// already is no failure; any other is reported.
TEST_F(CopyShimChild, RemovalOfTheFileMadeFails) {
  const char* expected = getenv("MARL_EXPECTED_ERROR");
  ASSERT_NE(expected, nullptr);
  scratch dir;
  int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  int fd = openat(dir_fd, "b", O_WRONLY | O_CREAT | O_EXCL, 0600);
  struct stat status;
  ASSERT_EQ(fstat(fd, &status), 0);
  close(fd);
  const created_file made = {true, status.st_dev, status.st_ino};
  testing::internal::CaptureStderr();
  remove_created("x/b", dir_fd, "b", &made, &at_once);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(*expected ? ends_with(err, std::string("cannot remove 'x/b': ") + expected + "\n")
                        : err.empty())
      << err;
  EXPECT_EQ(faccessat(dir_fd, "b", F_OK, AT_SYMLINK_NOFOLLOW), 0);  // the fault left it
  close(dir_fd);
}

TEST(CopyShim, FailuresOnlyTheShimMakes) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct child {
    const char* test;
    const char* faults;
    const char* expected_error;  // for RemovalOfTheFileMadeFails
  } children[] = {
      {"SourceStatusFails", "fstat:src=EIO", nullptr},
      {"SourceCannotBeOpened", "open:src=EACCES", nullptr},
      {"RemovalOfTheFileMadeFails", "unlinkat:b=EIO", "Input/output error"},
      {"RemovalOfTheFileMadeFails", "unlinkat:b=ENOENT", ""},
  };
  for (const child& c : children) {
    if (c.expected_error) setenv("MARL_EXPECTED_ERROR", c.expected_error, 1);
    EXPECT_EQ(shim_rerun::run(std::string("CopyShimChild.") + c.test, c.faults), 0)
        << c.test << " with " << c.faults;
    unsetenv("MARL_EXPECTED_ERROR");
  }
}

}  // namespace
