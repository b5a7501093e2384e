// SPDX-License-Identifier: MIT
#include "src/install/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "src/install/settings.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"

namespace {

TEST(LastComponentOffset, LeadingSlashesBelongToTheFirstComponent) {
  struct { const char* name; size_t offset; } cases[] = {
      {"", 0}, {"a", 0}, {"/a", 0}, {"///", 0}, {"a/b", 2}, {"a//b", 3},
      {"a/b/", 2}, {"a/b//", 2}, {"/usr/lib/x", 9}, {"//x/y", 4}, {"./x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component_offset(c.name), c.offset) << c.name;
}

// A scratch directory the test changes into; the old working directory is
// restored and the scratch tree removed afterwards.
struct in_scratch_dir : test_support::scratch_dir {
  int old_cwd;
  in_scratch_dir() : test_support::scratch_dir("marl-mkdirs") {
    old_cwd = open(".", O_RDONLY);
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~in_scratch_dir() {
    EXPECT_EQ(fchdir(old_cwd), 0);
    close(old_cwd);
  }
};

// Every call of the recording maker: the name so far and the component.
std::vector<std::string> maker_calls;
// The error the recording maker fails with when the directory exists.
int maker_result(const char* dir_so_far, const char* component, const install_settings*) {
  maker_calls.push_back(std::string(dir_so_far) + "|" + component);
  return mkdir(component, 0755);
}

std::string cwd_below(const std::string& top) {
  char buffer[4096];
  std::string cwd = getcwd(buffer, sizeof buffer);
  return cwd.size() >= top.size() ? cwd.substr(top.size()) : cwd;
}

TEST(MakeLeadingDirs, MakesAndEntersEveryLeadingComponent) {
  struct {
    const char* name;
    ptrdiff_t offset;
    std::vector<std::string> calls;
    const char* cwd;  // below the scratch directory
  } cases[] = {
      {"a", 0, {}, ""},
      {"a/b/c", 4, {"a|a", "a/b|b"}, "/a/b"},
      {"a//b///c//", 7, {"a|a", "a//b|b"}, "/a/b"},
      {"./x/./y/z", 8, {"./x|x", "./x/./y|y"}, "/x/y"},
      {"p/../q/r", 7, {"p|p", "p/../q|q"}, "/q"},
  };
  for (const auto& c : cases) {
    in_scratch_dir scratch;
    install_settings options;
    saved_wd wd;
    savewd_init(&wd);
    maker_calls.clear();
    std::string name = c.name;
    EXPECT_EQ(make_leading_dirs(name.data(), &wd, maker_result, &options), c.offset) << c.name;
    EXPECT_EQ(name, c.name) << "the name is put back";
    EXPECT_EQ(maker_calls, c.calls) << c.name;
    EXPECT_EQ(cwd_below(scratch.path), c.cwd) << c.name;
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
  }
}

TEST(MakeLeadingDirs, ExistingComponentsAreEnteredAndFailuresReported) {
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("old", 0755), 0);
  ASSERT_EQ(symlink("old", "link"), 0);
  install_settings options;
  saved_wd wd;
  savewd_init(&wd);

  std::string existing = "link/new/leaf";
  EXPECT_EQ(make_leading_dirs(existing.data(), &wd, maker_result, &options), 9);
  EXPECT_EQ(cwd_below(scratch.path), "/old/new");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // A component that cannot be made: the make's error, not ENOENT.
  auto refusing = [](const char*, const char*, const install_settings*) -> int {
    errno = EROFS;
    return -1;
  };
  std::string missing = "old/missing/leaf";
  errno = 0;
  leading_failure failure;
  EXPECT_EQ(make_leading_dirs(missing.data(), &wd, refusing, &options, &failure), -1);
  EXPECT_EQ(errno, EROFS);
  // The directory that failed is old/missing, which could not be made.
  EXPECT_EQ(failure.end, 11u);
  EXPECT_TRUE(failure.not_made);
  EXPECT_FALSE(failure.refused);
  EXPECT_EQ(missing, "old/missing/leaf");
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // One that exists and cannot be entered: a file.
  ASSERT_EQ(close(open("old/file", O_CREAT | O_WRONLY, 0644)), 0);
  std::string blocked = "old/file/x/leaf";
  EXPECT_EQ(make_leading_dirs(blocked.data(), &wd, maker_result, &options, &failure), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(failure.end, 8u);
  EXPECT_FALSE(failure.not_made);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);

  // Below a directory made here no link is followed, not even one's own.
  ASSERT_EQ(symlink("../old", "old/fresh-link"), 0);
  std::string made_then_link = "made/../old/fresh-link/leaf";
  EXPECT_EQ(make_leading_dirs(made_then_link.data(), &wd, maker_result, &options, &failure), 23);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  std::string below_made = "new2/link-inside/leaf";
  ASSERT_EQ(mkdir("new2-target", 0755), 0);
  EXPECT_EQ(make_leading_dirs(below_made.data(), &wd,
                              [](const char*, const char* component, const install_settings*) {
                                int made = mkdir(component, 0755);
                                // The first one made gets a link in it at once.
                                if (made == 0 && strcmp(component, "new2") == 0) {
                                  EXPECT_EQ(symlink("../new2-target", "new2/link-inside"), 0);
                                }
                                return made;
                              },
                              &options, &failure),
            -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(failure.end, 16u);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  savewd_finish(&wd);
}

TEST(ReportLeadingFailure, NamesTheDirectoryThenTheOperand) {
  record_program_name("install");
  struct {
    leading_failure failure;
    bool locale;
    const char* expected;
  } cases[] = {
      {{.end = 4, .not_made = true, .refused = false}, false,
       "install: cannot create directory 'ro/a' (for 'ro/a/b/c'): Permission denied\n"},
      {{.end = 4, .not_made = false, .refused = false}, true,
       "install: cannot enter directory 'ro/a' (for 'ro/a/b/c'): Permission denied\n"},
      {{.end = 4, .not_made = false, .refused = true}, false, ""},
  };
  for (const auto& c : cases) {
    std::string name = "ro/a/b/c";
    testing::internal::CaptureStderr();
    report_leading_failure(name.data(), c.failure, EACCES, c.locale);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    EXPECT_EQ(name, "ro/a/b/c");
  }
}

mode_t mode_of(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 ? status.st_mode & 07777 : 0xffff;
}

TEST(AdjustDirOwnerMode, ChangesOnlyTheSelectedBits) {
  in_scratch_dir scratch;
  umask(0);
  struct { mode_t old_mode; mode_t mode; mode_t bits; mode_t expected; } cases[] = {
      {02755, 0755, 01777, 02755},  // four-digit octal keeps set-group-ID
      {02755, 0755, 07777, 0755},
      {02700, 0755, 01777, 02755},
      {0700, 0100, 0100, 0700},     // u+x: only the user execute bit counts
      {0600, 0100, 0100, 0700},
  };
  for (const auto& c : cases) {
    rmdir("d");
    ASSERT_EQ(mkdir("d", 0700), 0);
    ASSERT_EQ(chmod("d", c.old_mode), 0);
    const dir_attributes wanted = {c.mode, c.bits, keep_id, keep_id};
    EXPECT_EQ(adjust_dir_owner_mode(-1, "d", existed_before, wanted), 0);
    EXPECT_EQ(mode_of("d"), c.expected) << std::oct << c.old_mode << " " << c.mode;
  }
}

TEST(AdjustDirOwnerMode, DescriptorIsClosedAndNonDirectoriesRefused) {
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("d", 0700), 0);
  int fd = open("d", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const dir_attributes wanted = {0755, 07777, keep_id, keep_id};
  EXPECT_EQ(adjust_dir_owner_mode(fd, "d", 0700, wanted), 0);
  EXPECT_EQ(mode_of("d"), 0755u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  ASSERT_EQ(close(open("f", O_CREAT | O_WRONLY, 0644)), 0);
  fd = open("f", O_RDONLY);
  errno = 0;
  EXPECT_EQ(adjust_dir_owner_mode(fd, "f", 0700, wanted), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(adjust_dir_owner_mode(-1, "missing", 0700, wanted), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(AdjustDirOwnerMode, OwnerAndGroupAreGivenByName) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  in_scratch_dir scratch;
  umask(0);
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(chmod("d", 02755), 0);
  const dir_attributes wanted = {02755, 01777, 65534, 65534};
  EXPECT_EQ(adjust_dir_owner_mode(-1, "d", existed_before, wanted), 0);
  struct stat status;
  ASSERT_EQ(stat("d", &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, 02755u);
}

TEST(SayVerbose, ProgramNameMessageAndNewline) {
  record_program_name("prog");
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  say_verbose(stream, "made %s and %d", "x", 7);
  fclose(stream);
  EXPECT_STREQ(text, "prog: made x and 7\n");
  free(text);
}

// The tree maker of -d with the settings' defaults.
const install_settings default_settings;
const dir_maker plain_maker = {
    .make_ancestor = make_one_ancestor, .announce = announce_dir, .settings = &default_settings};

TEST(MakeDirectoryTree, TheRootIsReachedAsItIs) {
  // No bits selected: nothing is changed, only looked at.
  struct stat root, final_status;
  ASSERT_EQ(stat("/", &root), 0);
  saved_wd wd;
  savewd_init(&wd);
  std::string dir = "/";
  EXPECT_TRUE(make_directory_tree(dir.data(), &wd, plain_maker, {0755, 0, keep_id, keep_id},
                                  &final_status));
  EXPECT_EQ(final_status.st_ino, root.st_ino);
  EXPECT_EQ(final_status.st_mode, root.st_mode);
  savewd_finish(&wd);
}

TEST(MakeDirectoryTree, AFailedReturnFailsEveryRelativeName) {
  record_program_name("install");
  in_scratch_dir scratch;
  saved_wd wd = {.state = WD_FAILED, .val = {.error_code = EIO}};
  std::string dir = "rel";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(make_directory_tree(dir.data(), &wd, plain_maker, {0755, 07777, keep_id, keep_id}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: cannot create directory 'rel': Input/output error\n");
  EXPECT_EQ(mode_of("rel"), 0xffff);
}

// Run only in a child with the fault shim (see MakeDirectoryTreeShim below):
// MARL_TREE_CASE names the case, with the faults given there. The tree is
// the scratch directory's d, and ln, a link to it.
TEST(MakeDirectoryTreeShimChild, OneCase) {
  if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by MakeDirectoryTreeShim.Failures";
  shim_rerun::keep_shim_to_this_process();
  record_program_name("install");
  umask(022);
  const std::string which = getenv("MARL_TREE_CASE");
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(symlink("d", "ln"), 0);
  saved_wd wd;
  savewd_init(&wd);
  // With the starting directory unreadable, the work is a child's.
  if (which == "child") wd = {.state = WD_CHILD, .val = {.child = -1}};
  std::string dir = which == "existing" || which == "existing-eio" ? "ln" : "new";
  const dir_attributes wanted =
      which == "at-once" ? dir_attributes{0755, 0, keep_id, keep_id}
                         : dir_attributes{02755, 07777, keep_id, keep_id};
  struct stat final_status = {};
  // (Not captured where a child does the work: it would race its parent.)
  if (which != "child") testing::internal::CaptureStderr();
  bool made = make_directory_tree(dir.data(), &wd, plain_maker, wanted, &final_status);
  std::string err = which != "child" ? testing::internal::GetCapturedStderr() : "";
  // (The child of "child" ends here, its result its parent's.)
  int restored = savewd_restore(&wd, made ? 0 : 1);
  EXPECT_EQ(restored, 0);
  savewd_finish(&wd);
  struct {
    const char* which;
    bool made;
    const char* err;
    const char* name;
    mode_t mode;  // what the directory is left with
  } cases[] = {
      // An existing directory that can be searched but not read is entered.
      {"existing", true, "", "d", 02755},
      {"existing-eio", false, "install: cannot change permissions of 'ln': Input/output error\n",
       "d", 0700},
      // A new one that cannot be opened is entered by name.
      {"unopened", true, "", "new", 02755},
      {"child", true, "", "new", 02755},
      // The changes are made; only the status after them cannot be read.
      {"restat", false, "install: cannot change permissions of 'new': Input/output error\n",
       "new", 02755},
      {"at-once", false, "install: cannot stat 'new': Input/output error\n", "new", 0755},
  };
  for (const auto& c : cases) {
    if (which != c.which) continue;
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(mode_of(c.name), c.mode) << which;
    if (c.made && which != "child") {
      EXPECT_EQ(final_status.st_mode & 07777, 02755u) << which;
    }
    return;
  }
  ADD_FAILURE() << "no case " << which;
}

TEST(MakeDirectoryTreeShim, Failures) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct { const char* which; const char* faults; } cases[] = {
      {"existing", "openat:d/.=EACCES"},
      {"existing-eio", "openat:d/.=EIO"},
      {"unopened", "open:new=EACCES"},
      {"child", "open:new=EACCES"},
      {"restat", "fstat:new=EIO@1"},
      {"at-once", "fstatat:new=EIO"},
  };
  for (const auto& c : cases) {
    setenv("MARL_TREE_CASE", c.which, 1);
    EXPECT_EQ(shim_rerun::run("MakeDirectoryTreeShimChild.OneCase", c.faults), 0) << c.which;
  }
  unsetenv("MARL_TREE_CASE");
}

}  // namespace
