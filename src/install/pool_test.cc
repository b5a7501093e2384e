// SPDX-License-Identifier: MIT
// The worker pool: which runs get workers, and where the hand-out stops (the
// first file that might depend on an earlier one), with every file before
// it installed by the workers.
#include "src/install/pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/copy/copy.h"
#include "src/install/metalog.h"
#include "src/install/settings.h"
#include "tests/support/scratch_dir.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-pool") {}
};

void write_file(const std::string& name, const std::string& data) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

TEST(WorkersForRun, TheSequentialWayWhereTheRunCallsForIt) {
  scratch_dir dir;
  int fd = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct change {
    const char* what;
    void (*apply)(install_settings*);
  };
  const change sequential[] = {
      {"-s", [](install_settings* s) { s->strip_after_copy = true; }},
      {"-C", [](install_settings* s) { s->skip_if_same = true; }},
      {"-b", [](install_settings* s) { s->backup_type = BACKUP_SIMPLE; }},
      {"--atomic", [](install_settings* s) { s->atomic = true; }},
      {"--sync", [](install_settings* s) { s->sync_data = true; }},
      {"SELinux", [](install_settings* s) { s->selinux_on = true; }},
      {"--preserve-context", [](install_settings* s) { s->preserve_context = true; }},
      {"--debug", [](install_settings* s) { s->debug = true; }},
      {"-M", [](install_settings* s) {
         static metalog open_log;
         s->log = &open_log;
       }},
  };
  for (const change& c : sequential) {
    install_settings settings;
    c.apply(&settings);
    EXPECT_EQ(workers_for_run(4, settings, false, fd, 100), 1) << c.what;
  }
  const install_settings plain;
  EXPECT_EQ(workers_for_run(4, plain, false, fd, 100), 4);
  EXPECT_EQ(workers_for_run(4, plain, false, fd, 3), 3);
  EXPECT_EQ(workers_for_run(1, plain, false, fd, 100), 1);
  EXPECT_EQ(workers_for_run(4, plain, true, fd, 100), 1) << "-D";
  EXPECT_EQ(workers_for_run(4, plain, false, -1, 100), 1) << "a target -D makes";
  EXPECT_EQ(workers_for_run(4, plain, false, fd, 1), 1);
  // The program's choice: none below the measured file count, at most
  // default_max_jobs above it.
  EXPECT_EQ(workers_for_run(0, plain, false, fd, pool_min_files - 1), 1);
  int chosen = workers_for_run(0, plain, false, fd, 1000);
  EXPECT_TRUE(chosen >= 1 && chosen <= default_max_jobs) << chosen;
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
      {"a directory", {"src/a", "src"}, 1},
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
    for (const std::string& s : c.sources) names.push_back(dir / s);
    std::vector<char*> sources;
    for (std::string& s : names) sources.push_back(s.data());

    std::string target = dir / "dst";
    int fd = open(target.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    install_settings settings;
    copy_run_state state;
    install_run run;
    run.engine = copy_options_for(settings);
    run.copy = &state;
    bool all_ok = true;
    int done = install_with_workers(settings, &run, 3, target.c_str(), fd, sources.data(),
                                    static_cast<int>(sources.size()), &all_ok);
    EXPECT_EQ(done, c.handed_out) << c.what;
    bool missing_done = false;
    for (int i = 0; i < done; ++i) {
      const std::string& s = c.sources[i];
      std::string final = s.substr(s.rfind('/') + 1);
      if (final == "missing") {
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

}  // namespace
