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
#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "src/install/metalog.h"
#include "src/install/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shim_rerun.h"
#include "tests/support/small_files.h"

namespace {

TEST(LastComponentOffset, LeadingSlashesBelongToTheFirstComponent) {
  struct { const char* name; size_t offset; } cases[] = {
      {"", 0}, {"a", 0}, {"/a", 0}, {"///", 0}, {"a/b", 2}, {"a//b", 3},
      {"a/b/", 2}, {"a/b//", 2}, {"/usr/lib/x", 9}, {"//x/y", 4}, {"./x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component_offset(c.name), c.offset) << c.name;
}

// A scratch directory the test changes into (the program never does; the
// test does, for names relative to it); the old working directory is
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

// The device and inode of an open descriptor, or of a name.
std::pair<dev_t, ino_t> identity(int fd) {
  struct stat status = {};
  EXPECT_EQ(fstat(fd, &status), 0);
  return {status.st_dev, status.st_ino};
}
std::pair<dev_t, ino_t> identity(const char* name) {
  struct stat status = {};
  EXPECT_EQ(stat(name, &status), 0) << name;
  return {status.st_dev, status.st_ino};
}

TEST(MakeDirsForFile, MakesEveryLeadingComponentAndOpensTheLastDirectory) {
  record_program_name("install");
  struct {
    const char* name;
    size_t offset;
    const char* out;  // the -v lines
    const char* dir;  // the directory handed back
  } cases[] = {
      {"a", 0, "", nullptr},
      {"a/b/c", 4, "install: creating directory 'a'\ninstall: creating directory 'a/b'\n", "a/b"},
      {"a//b///c//", 7,
       "install: creating directory 'a'\ninstall: creating directory 'a//b'\n", "a/b"},
      {"./x/./y/z", 8,
       "install: creating directory './x'\ninstall: creating directory './x/./y'\n", "x/y"},
      {"p/../q/r", 7, "install: creating directory 'p'\ninstall: creating directory 'p/../q'\n",
       "q"},
  };
  for (const auto& c : cases) {
    in_scratch_dir scratch;
    install_settings settings;
    settings.copy.verbose = true;
    std::string name = c.name;
    size_t offset = 99;
    testing::internal::CaptureStdout();
    int fd = make_dirs_for_file(name.data(), &settings, &offset);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(name, c.name);
    if (!c.dir) {
      EXPECT_EQ(fd, AT_FDCWD) << c.name;
      continue;
    }
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(identity(fd), identity(c.dir)) << c.name;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH);
    close(fd);
  }
}

TEST(MakeDirsForFile, FailuresNameTheDirectoryThenTheOperand) {
  record_program_name("install");
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("old", 0755), 0);
  ASSERT_EQ(symlink("old", "link"), 0);
  ASSERT_EQ(close(open("old/file", O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
  install_settings settings;
  struct {
    const char* name;
    const char* err;
    const char* made;  // a directory that exists afterwards
  } cases[] = {
      // An own link is followed.
      {"link/new/leaf", "", "old/new"},
      // One that exists and cannot be entered: a file.
      {"old/file/x/leaf", "install: cannot enter directory 'old/file' (for 'old/file/x/leaf'): "
                          "Not a directory\n", nullptr},
      // A link to nothing cannot be made.
      {"dangling/x/leaf", "install: cannot create directory 'dangling' (for 'dangling/x/leaf'): "
                          "File exists\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    size_t offset;
    testing::internal::CaptureStderr();
    unique_fd fd(make_dirs_for_file(name.data(), &settings, &offset));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
    EXPECT_EQ(!fd, *c.err != '\0') << c.name;
    if (c.made) {
      struct stat status;
      EXPECT_EQ(stat(c.made, &status), 0) << c.made;
    }
  }
}

TEST(ReportLeadingFailure, NamesTheDirectoryThenTheOperand) {
  record_program_name("install");
  struct {
    walk_result failure;
    bool locale;
    const char* expected;
  } cases[] = {
      {{.end = 4, .not_made = true}, false,
       "install: cannot create directory 'ro/a' (for 'ro/a/b/c'): Permission denied\n"},
      {{.end = 4, .not_made = false}, true,
       "install: cannot enter directory 'ro/a' (for 'ro/a/b/c'): Permission denied\n"},
      {{.end = 4, .not_made = false, .verdict = LINK_INTO_FOREIGN_DIR}, false, ""},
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

TEST(AdjustDirOwnerMode, ChangesOnlyTheSelectedBitsThroughTheDescriptor) {
  in_scratch_dir scratch;
  umask(0);
  struct { mode_t old_mode; mode_t mode; mode_t bits; mode_t expected; } cases[] = {
      {02755, 0755, 01777, 02755},  // four-digit octal keeps set-group-ID
      {02755, 0755, 07777, 0755},
      {02700, 0755, 01777, 02755},
      {0700, 0100, 0100, 0700},     // u+x: only the user execute bit counts
      {0600, 0100, 0100, 0700},
      {0, 0755, 07777, 0755},       // one its owner cannot search
  };
  for (const auto& c : cases) {
    rmdir("d");
    ASSERT_EQ(mkdir("d", 0700), 0);
    ASSERT_EQ(chmod("d", c.old_mode), 0);
    unique_fd fd(open("d", O_PATH | O_DIRECTORY));
    const dir_attributes wanted = {c.mode, c.bits, keep_id, keep_id};
    struct stat final_status;
    EXPECT_EQ(adjust_dir_owner_mode(fd.get(), wanted, &final_status), 0);
    EXPECT_EQ(mode_of("d"), c.expected) << std::oct << c.old_mode << " " << c.mode;
    EXPECT_EQ(final_status.st_mode & 07777, c.expected);
    EXPECT_GE(fcntl(fd.get(), F_GETFD), 0) << "the descriptor stays open";
  }
}

TEST(AdjustDirOwnerMode, NonDirectoriesAreRefused) {
  in_scratch_dir scratch;
  ASSERT_EQ(close(open("f", O_CREAT | O_WRONLY, 0644)), 0);
  unique_fd fd(open("f", O_PATH));
  const dir_attributes wanted = {0755, 07777, keep_id, keep_id};
  errno = 0;
  EXPECT_EQ(adjust_dir_owner_mode(fd.get(), wanted), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(mode_of("f"), 0644u);
  EXPECT_EQ(adjust_dir_owner_mode(-1, wanted), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(AdjustDirOwnerMode, OwnerAndGroupAreGivenThroughTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  in_scratch_dir scratch;
  umask(0);
  ASSERT_EQ(mkdir("d", 0700), 0);
  ASSERT_EQ(chmod("d", 02755), 0);
  unique_fd fd(open("d", O_PATH | O_DIRECTORY));
  const dir_attributes wanted = {02755, 01777, 65534, 65534};
  EXPECT_EQ(adjust_dir_owner_mode(fd.get(), wanted), 0);
  struct stat status;
  ASSERT_EQ(stat("d", &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  // The set-group-ID bit a change of owner drops is given back.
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

const install_settings default_settings;

TEST(MakeDirectoryTree, TheRootIsReachedAsItIs) {
  // No bits selected: nothing is changed, only looked at.
  struct stat root, final_status;
  ASSERT_EQ(stat("/", &root), 0);
  for (const char* name : {"/", "///"}) {
    std::string dir = name;
    EXPECT_TRUE(make_directory_tree(dir.data(), default_settings, {0755, 0, keep_id, keep_id},
                                    &final_status));
    EXPECT_EQ(final_status.st_ino, root.st_ino);
    EXPECT_EQ(final_status.st_mode, root.st_mode);
  }
}

TEST(MakeDirectoryTree, DotAndDotDotAreReached) {
  in_scratch_dir scratch;
  umask(0);
  ASSERT_EQ(mkdir("a", 0700), 0);
  for (const char* name : {"a/.", "a/b/..", "."}) {
    std::string dir = name;
    struct stat final_status;
    EXPECT_TRUE(make_directory_tree(dir.data(), default_settings, {0750, 0777, keep_id, keep_id},
                                    &final_status))
        << name;
    EXPECT_EQ(final_status.st_mode & 07777, 0750u) << name;
  }
  EXPECT_EQ(mode_of("a"), 0750u);
  EXPECT_EQ(mode_of("a/b"), 0755u);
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
  std::string dir = which == "existing" || which == "existing-eio" ? "ln" : "new";
  const dir_attributes wanted =
      which == "at-once" ? dir_attributes{0755, 0, keep_id, keep_id}
                         : dir_attributes{02755, 07777, keep_id, keep_id};
  struct stat final_status = {};
  testing::internal::CaptureStderr();
  bool made = make_directory_tree(dir.data(), default_settings, wanted, &final_status);
  std::string err = testing::internal::GetCapturedStderr();
  struct {
    const char* which;
    bool made;
    const char* err;
    const char* name;
    mode_t mode;  // what the directory is left with
  } cases[] = {
      // An existing directory reached through an own link.
      {"existing", true, "", "d", 02755},
      {"existing-eio", false, "install: cannot change permissions of 'ln': Input/output error\n",
       "d", 0700},
      // A new one that cannot be opened is left as made.
      {"unopened", false, "install: cannot change permissions of 'new': Too many open files\n",
       "new", 0755},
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
    if (c.made) {
      EXPECT_EQ(final_status.st_mode & 07777, 02755u) << which;
    }
    return;
  }
  ADD_FAILURE() << "no case " << which;
}

TEST(MakeDirectoryTreeShim, Failures) {
  if (shim_rerun::shim_path().empty()) GTEST_SKIP() << "the fault shim is not built";
  struct { const char* which; const char* faults; } cases[] = {
      {"existing", ""},
      {"existing-eio", "fchmodat=EIO"},
      {"unopened", "openat:new=EMFILE"},
      {"restat", "fstat:new=EIO@1"},
      {"at-once", "fstat:new=EIO"},
  };
  for (const auto& c : cases) {
    setenv("MARL_TREE_CASE", c.which, 1);
    EXPECT_EQ(shim_rerun::run("MakeDirectoryTreeShimChild.OneCase", c.faults), 0) << c.which;
  }
  unsetenv("MARL_TREE_CASE");
}

// The tree of the deferred cases: old (a directory) with old/file, link (an
// own link to old), dangling (a link to nothing), ro (unwritable to nobody).
void make_deferred_tree() {
  ASSERT_EQ(mkdir("old", 0755), 0);
  ASSERT_EQ(symlink("old", "link"), 0);
  ASSERT_EQ(close(open("old/file", O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(symlink("nowhere", "dangling"), 0);
}

// The -v lines and the failures of the directory step, reported to a log
// that records (growable: one line per directory, many of them), print
// nothing during the step and then exactly what the step prints at once, on
// each stream; the names live no longer than the step.
TEST(MakeDirsForFile, MessagesRecordedPrintAsAtOnce) {
  const std::string deep = "n/" + std::string("a/b/c/d/e/f/g/h/i/j/k/l/m/o/p/q/r/") + "leaf";
  const char* names[] = {"a/b c/d/leaf", "link/new/x/leaf", "old/file/x/leaf", "dangling/x/leaf",
                         deep.c_str(), "plain"};
  for (const char* name : names) {
    // In a child each, in a scratch tree of its own: the at-once run, then the
    // recorded one (which must print nothing until its log is printed).
    auto step = [name](bool recorded) {
      return child_process::run([name, recorded] {
        record_program_name("install");
        in_scratch_dir scratch;
        make_deferred_tree();
        install_settings settings;
        settings.copy.verbose = true;
        std::string dest = name;
        size_t offset;
        report_log log;
        log.growable = true;
        reporter to{&log};
        const walk_hooks hooks = {.to = &to};
        unique_fd fd(make_dirs_for_file(dest.data(), &settings, &offset,
                                        recorded ? &hooks : nullptr));
        std::fill(dest.begin(), dest.end(), 'X');
        fflush(stdout);
        if (recorded) {
          if (log.count == 0 && strcmp(name, "plain") != 0) return 3;
          fputs("--\n", stdout);
          fputs("--\n", stderr);
          fflush(stdout);
          print_report_log(&log);
          fflush(stdout);
        }
        return fd ? 0 : 1;
      });
    };
    auto at_once = step(false), recorded = step(true);
    EXPECT_EQ(recorded.status, at_once.status) << name;
    EXPECT_EQ(recorded.out, "--\n" + at_once.out) << name;
    EXPECT_EQ(recorded.err, "--\n" + at_once.err) << name;
    EXPECT_EQ(at_once.out.empty() && at_once.err.empty(), strcmp(name, "plain") == 0) << name;
  }
}

// The metalog lines of the directories made, collected: byte for byte the
// lines written at once, in the order the directories were made, and
// nothing written to the metalog meanwhile; appended later, the same file.
TEST(MakeDirsForFile, MetalogLinesCollectedAreTheLinesWrittenAtOnce) {
  std::string written, collected, after_append;
  std::vector<size_t> ends;
  for (bool collect : {false, true}) {
    test_support::scratch_dir scratch("marl-mkdirs");
    umask(022);
    ASSERT_EQ(mkdir((scratch / "stage").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((scratch / "stage/old").c_str(), 0700), 0);
    metalog log;
    const std::string log_name = scratch / "meta";
    ASSERT_TRUE(open_metalog(&log, {.name = log_name.c_str(), .create_mode = 0644, .owner = 0,
                                    .group = 0}));
    set_staging_root(&log, (scratch / "stage").c_str(), "/");
    install_settings settings;
    settings.log = &log;
    metalog_lines lines;
    for (const char* name : {"old/a b/c/leaf", "old/a b/d#/e/leaf", "new/leaf", "new/leaf2"}) {
      std::string dest = scratch.path + "/stage/" + name;
      size_t offset;
      unique_fd fd(make_dirs_for_file(dest.data(), &settings, &offset, nullptr,
                                      collect ? &lines : nullptr));
      EXPECT_TRUE(fd) << name;
    }
    EXPECT_EQ(log.failures, 0u);
    if (!collect) {
      written = test_support::read_file(log_name);
    } else {
      EXPECT_EQ(test_support::read_file(log_name), "") << "nothing written meanwhile";
      collected.assign(lines.text, lines.length);
      ends.assign(lines.ends, lines.ends + lines.count);
      std::vector<int> errors(static_cast<size_t>(lines.count));
      append_lines(&log, lines.text, lines.ends, lines.count, errors.data());
      after_append = test_support::read_file(log_name);
      free_metalog_lines(&lines);
    }
    close(log.fd);
    free(log.owner_field);
    free(log.group_field);
    set_staging_root(&log, nullptr, nullptr);
  }
  EXPECT_EQ(written,
            "./old/a\\040b type=dir uid=0 gid=0 mode=0755\n"
            "./old/a\\040b/c type=dir uid=0 gid=0 mode=0755\n"
            "./old/a\\040b/d\\043 type=dir uid=0 gid=0 mode=0755\n"
            "./old/a\\040b/d\\043/e type=dir uid=0 gid=0 mode=0755\n"
            "./new type=dir uid=0 gid=0 mode=0755\n");
  EXPECT_EQ(collected, written);
  EXPECT_EQ(after_append, written);
  ASSERT_EQ(ends.size(), 5u);
  for (size_t i = 0; i < ends.size(); ++i) EXPECT_EQ(written[ends[i] - 1], '\n') << i;
  EXPECT_EQ(ends.back(), written.size());
}

// The settler and the reporter given reach the walk: asked where a
// component is made, and a refused link's message is recorded.
TEST(MakeDirsForFile, TheHooksReachTheWalk) {
  record_program_name("install");
  in_scratch_dir scratch;
  ASSERT_EQ(mkdir("old", 0755), 0);
  struct asked {
    std::string calls;
    static bool settle(void* arg, int, const char* name, size_t length) {
      static_cast<asked*>(arg)->calls += std::string(name, length) + "\n";
      return false;
    }
  } settler;
  install_settings settings;
  report_log log;
  reporter to{&log};
  const walk_hooks hooks = {.to = &to, .settle = asked::settle, .settle_arg = &settler};
  std::string dest = "old/a/b/leaf";
  size_t offset;
  unique_fd fd(make_dirs_for_file(dest.data(), &settings, &offset, &hooks));
  EXPECT_TRUE(fd);
  EXPECT_EQ(settler.calls, "a\nb\n");
  EXPECT_EQ(log.count, 0);
  if (geteuid() != 0) return;
  // Another user's link into root's directory: refused, recorded.
  ASSERT_EQ(symlink("old", "theirs"), 0);
  ASSERT_EQ(lchown("theirs", 65534, 65534), 0);
  dest = "theirs/x/leaf";
  testing::internal::CaptureStderr();
  EXPECT_EQ(make_dirs_for_file(dest.data(), &settings, &offset, &hooks), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(settler.calls, "a\nb\ntheirs\n");
  testing::internal::CaptureStderr();
  print_report_log(&log);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "install: not following symbolic link 'theirs': it belongs to another user and leads "
            "to a directory that user does not own\n");
}

// A failure reported to a log prints as at once, both quoting styles.
TEST(ReportLeadingFailure, RecordedPrintsAsAtOnce) {
  record_program_name("install");
  for (bool locale : {false, true}) {
    for (bool not_made : {false, true}) {
      const walk_result failure = {.end = 6, .not_made = not_made};
      std::string name = "ro/a b/c\nd";
      testing::internal::CaptureStderr();
      report_leading_failure(name.c_str(), failure, EACCES, locale);
      const std::string at_once = testing::internal::GetCapturedStderr();
      EXPECT_NE(at_once, "");
      report_log log;
      reporter to{&log};
      report_leading_failure(name.c_str(), failure, EACCES, locale, &to);
      std::fill(name.begin(), name.end(), 'X');
      testing::internal::CaptureStderr();
      print_report_log(&log);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), at_once) << locale << not_made;
    }
  }
}

}  // namespace
