// SPDX-License-Identifier: MIT
// Install's hand-out policy, without threads: which runs get workers (and
// why the others go one file after another), and, file by file, which may
// be handed out after the ones before it.
#include "src/install/hand_out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/backup/backup.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

struct scratch_dir : test_support::scratch_dir {
  scratch_dir() : test_support::scratch_dir("marl-hand-out") {}
};

TEST(WorkersForRun, WorkersOrTheReasonForNone) {
  struct row {
    int jobs, files, processors;
    int workers;
    sequential_reason why;
  } rows[] = {
      {4, 100, 8, 4, SEQUENTIAL_NOT},
      {4, 3, 8, 3, SEQUENTIAL_NOT},  // no more workers than files
      {4, 2, 1, 2, SEQUENTIAL_NOT},  // an explicit count pools any number
      {max_jobs, 1000, 2, max_jobs, SEQUENTIAL_NOT},
      {1, 100, 8, 1, SEQUENTIAL_JOBS},
      {4, 1, 8, 1, SEQUENTIAL_ONE_FILE},
      {0, 1, 8, 1, SEQUENTIAL_ONE_FILE},
      {0, pool_min_files - 1, 8, 1, SEQUENTIAL_FEW_FILES},
      {0, pool_min_files, 8, default_max_jobs, SEQUENTIAL_NOT},
      {0, 1000, 2, 2, SEQUENTIAL_NOT},
      {0, 1000, 1, 1, SEQUENTIAL_ONE_PROCESSOR},
      {0, 1000, 64, default_max_jobs, SEQUENTIAL_NOT},
  };
  for (const row& r : rows) {
    sequential_reason why = SEQUENTIAL_NO_WORKERS;
    EXPECT_EQ(workers_for_run(r.jobs, r.files, r.processors, &why), r.workers)
        << r.jobs << " " << r.files << " " << r.processors;
    EXPECT_EQ(why, r.why) << r.jobs << " " << r.files << " " << r.processors;
  }
}

// With a strip program for every file the program's choice goes further;
// an explicit count stays what it is.
TEST(WorkersForRun, MoreWorkersForStripPrograms) {
  EXPECT_EQ(workers_for_run(0, 1000, 64, nullptr, true), default_max_program_jobs);
  EXPECT_EQ(workers_for_run(0, 1000, 4, nullptr, true), 4);
  EXPECT_EQ(workers_for_run(0, 1000, 64, nullptr, false), default_max_jobs);
  EXPECT_EQ(workers_for_run(2, 1000, 64, nullptr, true), 2);
  EXPECT_EQ(workers_for_run(0, pool_min_files - 1, 64, nullptr, true), 1);
}

// Files spread over several directories: a few more workers, as the
// processors allow; strip programs still choose theirs; --jobs is --jobs.
TEST(WorkersForRun, MoreWorkersForFilesInSeveralDirectories) {
  EXPECT_EQ(workers_for_run(0, 1000, 64, nullptr, false, true), default_max_spread_jobs);
  EXPECT_GT(default_max_spread_jobs, default_max_jobs);
  EXPECT_EQ(workers_for_run(0, 1000, 2, nullptr, false, true), 2);
  EXPECT_EQ(workers_for_run(0, 1000, 64, nullptr, true, true), default_max_program_jobs);
  EXPECT_EQ(workers_for_run(2, 1000, 64, nullptr, false, true), 2);
  EXPECT_EQ(workers_for_run(0, pool_min_files - 1, 64, nullptr, false, true), 1);
}

// The processors this process may run on: one when bound to one.
TEST(ProcessorsAvailable, FollowsTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(processors_available(), CPU_COUNT(&all));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  auto r = child_process::run([first] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 2;
    return processors_available();
  });
  EXPECT_EQ(r.status, 1);
}

// A sequence of files and the verdict on each, in order, for one policy.
struct step {
  const char* source;  // relative to the scratch directory ("" stays empty)
  const char* dest;    // the destination's final component
  hand_out_verdict verdict;
};

struct policy_case {
  const char* what;
  bool backups;
  std::vector<step> steps;
};

TEST(MayHandOut, EachFileAfterTheOnesBefore) {
  static const std::string long_name(240, 'n');
  const policy_case cases[] = {
      {"independent files, a missing one and a directory", false,
       {{"src/a", "a", HAND_OUT},
        {"src/missing", "missing", HAND_OUT},
        {"src/sub", "sub", HAND_OUT},
        {"other/b", "b", HAND_OUT}}},
      {"a destination named twice", false,
       {{"src/a", "a", HAND_OUT}, {"other/a", "a", HELD_NAME_TWICE}}},
      {"a source in the destination directory, its own destination", false,
       {{"dst/old", "old", HAND_OUT}}},
      {"a source that a file in progress writes", false,
       {{"src/a", "old", HAND_OUT}, {"dst/old", "x", HELD_SOURCE_WRITTEN}}},
      {"a destination that a file in progress reads", false,
       {{"dst/old", "a", HAND_OUT}, {"src/a", "old", HELD_DEST_READ}}},
      {"held files leave no names behind", false,
       {{"src/a", "a", HAND_OUT},
        {"other/a", "a", HELD_NAME_TWICE},
        {"src/link", "b", HELD_SOURCE_KIND},
        {"other/b", "b", HAND_OUT}}},
      {"a source through a linked directory", false,
       {{"linkdir/a", "a", HELD_SOURCE_DIRECTORY}}},
      {"a source in a missing directory", false, {{"nowhere/a", "a", HELD_SOURCE_DIRECTORY}}},
      {"a symbolic link", false, {{"src/link", "link", HELD_SOURCE_KIND}}},
      {"a file with a second link", false, {{"src/hard", "hard", HELD_SOURCE_KIND}}},
      {"an empty destination name", false, {{"src/a", "", HELD_SOURCE_KIND}}},
      {"a destination name with a slash", false, {{"src/a", "a/b", HELD_SOURCE_KIND}}},
      // With backups, a name that is, or may become, another's backup.
      {"backups of plain names", true, {{"src/a", "a", HAND_OUT}, {"other/b", "b", HAND_OUT}}},
      {"a simple backup name", true, {{"src/a", "a", HAND_OUT}, {"src/a~", "a~", HELD_BACKUP_NAME}}},
      {"a source named like a backup", true, {{"src/a~", "b", HELD_BACKUP_NAME}}},
      {"a numbered backup name", true, {{"src/a.~12~", "a.~12~", HELD_BACKUP_NAME}}},
      {"names like backups without backups", false,
       {{"src/a~", "a~", HAND_OUT}, {"src/a.~12~", "a.~12~", HAND_OUT}}},
      {"not quite numbered backup names", true,
       {{"src/a.~~", "a.~~", HELD_BACKUP_NAME},  // ends in the simple suffix
        {"src/a.~1", "a.~1", HAND_OUT},
        {"src/a~1", "a~1", HAND_OUT}}},
      {"a name whose backup name would be shortened", true,
       {{"src/long", long_name.c_str(), HELD_BACKUP_NAME}}},
  };
  choose_backup_suffix(nullptr);
  for (const policy_case& c : cases) {
    scratch_dir dir;
    for (const char* sub : {"src", "src/sub", "other", "dst"}) mkdir((dir / sub).c_str(), 0755);
    for (const char* name : {"src/a", "other/a", "other/b", "dst/old", "src/hard", "src/a~",
                             "src/a.~12~", "src/a.~~", "src/a.~1", "src/a~1", "src/long"})
      close(open((dir / name).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_EQ(symlink("a", (dir / "src/link").c_str()), 0);
    ASSERT_EQ(symlink("src", (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(link((dir / "src/hard").c_str(), (dir / "other/hard").c_str()), 0);
    struct stat dest_dir;
    ASSERT_EQ(stat((dir / "dst").c_str(), &dest_dir), 0);
    hand_out_check check;
    ASSERT_TRUE(start_hand_out(&check, c.backups));
    long item = 0;
    std::vector<std::string> sources, dests;
    for (const step& s : c.steps) {
      sources.push_back(dir / s.source);
      dests.push_back(s.dest);
    }
    // A file held is not handed out: the next one takes its number.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      hand_out_verdict verdict =
          may_hand_out(&check, item, sources[i].c_str(), dest_dir, dests[i].c_str());
      EXPECT_EQ(verdict, c.steps[i].verdict) << c.what << ": " << c.steps[i].source;
      if (verdict == HAND_OUT) ++item;
    }
    end_hand_out(&check);
  }
}

// With another simple suffix, a name ending in "~" is a backup name only
// in the numbered form ".~DIGITS~".
TEST(MayHandOut, NumberedBackupNamesBesideAnotherSuffix) {
  struct row {
    const char* name;
    hand_out_verdict verdict;
  } rows[] = {
      {"a.bak", HELD_BACKUP_NAME},    // the simple suffix
      {".~1~", HELD_BACKUP_NAME},     // the shortest numbered form
      {"a.~12~", HELD_BACKUP_NAME},
      {"a~", HAND_OUT},               // too short for a number
      {"a.~~", HAND_OUT},             // no digits
      {"ab~~", HAND_OUT},
      {"123~", HAND_OUT},             // digits only, no ".~" before them
      {"abc1~", HAND_OUT},            // digits not after "~"
      {"a~1~", HAND_OUT},             // "~" not after "."
      {"ab-~", HAND_OUT},             // a character below the digits
      {"ab:~", HAND_OUT},             // a character above them
      {"a.~1", HAND_OUT},
  };
  scratch_dir dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "dst").c_str(), 0755);
  struct stat dest_dir;
  ASSERT_EQ(stat((dir / "dst").c_str(), &dest_dir), 0);
  std::string source = dir / "src/missing";
  choose_backup_suffix(".bak");
  for (const row& r : rows) {
    hand_out_check check;
    ASSERT_TRUE(start_hand_out(&check, true));
    EXPECT_EQ(may_hand_out(&check, 0, source.c_str(), dest_dir, r.name), r.verdict) << r.name;
    end_hand_out(&check);
  }
  choose_backup_suffix(nullptr);
}

// A directory is its device and its inode: the same inode number on
// another device is another directory, with names of its own.
TEST(MayHandOut, DirectoriesOnTwoDevices) {
  scratch_dir dir;
  mkdir((dir / "src").c_str(), 0755);
  mkdir((dir / "dst").c_str(), 0755);
  close(open((dir / "src/a").c_str(), O_WRONLY | O_CREAT, 0644));
  struct stat here, there;
  ASSERT_EQ(stat((dir / "dst").c_str(), &here), 0);
  there = here;
  there.st_dev = here.st_dev + 1;
  struct stat src_dir;
  ASSERT_EQ(stat((dir / "src").c_str(), &src_dir), 0);
  hand_out_check check;
  ASSERT_TRUE(start_hand_out(&check, false));
  std::string source = dir / "src/a";
  EXPECT_EQ(may_hand_out(&check, 0, source.c_str(), here, "a"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 1, source.c_str(), there, "a"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), there, "a"), HELD_NAME_TWICE);
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), here, "a"), HELD_NAME_TWICE);
  // The source's own name, src/a, is read: writing it waits, on its own
  // device only.
  struct stat src_other = src_dir;
  src_other.st_dev = src_dir.st_dev + 1;
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), src_other, "a"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 3, source.c_str(), src_dir, "a"), HELD_DEST_READ);
  end_hand_out(&check);
}

// The reasons the summary gives for the files held.
TEST(MayHandOut, TheReasonsForTheFilesHeld) {
  EXPECT_EQ(reason_for(HAND_OUT), SEQUENTIAL_NOT);
  EXPECT_EQ(reason_for(HELD_NO_MEMORY), SEQUENTIAL_NO_WORKERS);
  for (hand_out_verdict held :
       {HELD_NAME_TWICE, HELD_BACKUP_NAME, HELD_SOURCE_DIRECTORY, HELD_SOURCE_KIND,
        HELD_SOURCE_WRITTEN, HELD_DEST_READ})
    EXPECT_EQ(reason_for(held), SEQUENTIAL_DEPENDENT);
}

// The same final component into two destination directories is two files;
// into one, the second waits.
TEST(MayHandOut, NamesAreTheDestinationDirectorysOwn) {
  scratch_dir dir;
  for (const char* sub : {"src", "one", "two"}) mkdir((dir / sub).c_str(), 0755);
  close(open((dir / "src/a").c_str(), O_WRONLY | O_CREAT, 0644));
  struct stat one, two;
  ASSERT_EQ(stat((dir / "one").c_str(), &one), 0);
  ASSERT_EQ(stat((dir / "two").c_str(), &two), 0);
  hand_out_check check;
  ASSERT_TRUE(start_hand_out(&check, false));
  std::string source = dir / "src/a";
  EXPECT_EQ(may_hand_out(&check, 0, source.c_str(), one, "a"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 1, source.c_str(), two, "a"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), one, "a"), HELD_NAME_TWICE);
  end_hand_out(&check);
}

// Only the files in progress count: once the oldest is handed back, its
// names are free again, and the ones after it still hold theirs; the
// names written are what a walk asks about.
TEST(MayHandOut, OnlyTheFilesInProgressCount) {
  scratch_dir dir;
  for (const char* sub : {"src", "one"}) mkdir((dir / sub).c_str(), 0755);
  close(open((dir / "src/a").c_str(), O_WRONLY | O_CREAT, 0644));
  struct stat one;
  ASSERT_EQ(stat((dir / "one").c_str(), &one), 0);
  hand_out_check check;
  ASSERT_TRUE(start_hand_out(&check, false));
  std::string source = dir / "src/a";
  EXPECT_EQ(may_hand_out(&check, 0, source.c_str(), one, "x"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 1, source.c_str(), one, "y"), HAND_OUT);
  EXPECT_TRUE(name_in_progress(check, one, "xz", 1));
  EXPECT_FALSE(name_in_progress(check, one, "xz", 2));
  EXPECT_FALSE(name_in_progress(check, one, "a", 1));  // read, not written
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), one, "x"), HELD_NAME_TWICE);
  hand_back(&check);
  EXPECT_FALSE(name_in_progress(check, one, "x", 1));
  EXPECT_TRUE(name_in_progress(check, one, "y", 1));
  EXPECT_EQ(may_hand_out(&check, 2, source.c_str(), one, "x"), HAND_OUT);
  EXPECT_EQ(may_hand_out(&check, 3, source.c_str(), one, "y"), HELD_NAME_TWICE);
  // Around the ring: names handed out and back many times over.
  for (long item = 3; item < 3 + 3 * pool_ring_size; ++item) {
    hand_back(&check);
    EXPECT_EQ(may_hand_out(&check, item, source.c_str(), one, item % 2 ? "y" : "x"), HAND_OUT)
        << item;
  }
  end_hand_out(&check);
}

}  // namespace
