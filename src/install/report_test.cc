// SPDX-License-Identifier: MIT
#include "src/install/report.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "lib/diagnostics.h"

namespace {

std::string line_for(const install_outcome& outcome, const char* backup) {
  testing::internal::CaptureStdout();
  print_debug_line("src", "dir/dest", outcome, backup);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(DebugLine, PhrasesInTheirOrder) {
  record_program_name("install");
  const std::string start = "install: 'src' -> 'dir/dest': ";
  struct {
    install_outcome outcome;
    const char* backup;
    std::string phrases;
  } cases[] = {
      {{.method = COPY_CLONED}, nullptr, "cloned"},
      {{.method = COPY_IN_KERNEL}, nullptr, "copied in the kernel"},
      {{.method = COPY_HOLES}, nullptr, "copied hole by hole"},
      {{.method = COPY_READ_WRITE}, nullptr, "read and written"},
      {{.left_identical = true}, nullptr, "left alone as identical"},
      {{.left_identical = true, .relabeled = true}, nullptr, "left alone as identical, relabeled"},
      // A name that needs quoting is quoted as in diagnostics.
      {{.method = COPY_IN_KERNEL, .backed_up = true}, "dir/dest.~1~",
       "copied in the kernel, backed up to 'dir/dest.~1~'"},
      {{.method = COPY_READ_WRITE, .backed_up = true}, "dir/it's",
       "read and written, backed up to \"dir/it's\""},
      {{.method = COPY_CLONED, .backed_up = true, .stripped = true, .relabeled = true,
        .published = PUBLISHED_BY_RENAME},
       "dir/dest~", "cloned, backed up to 'dir/dest~', stripped, relabeled, published by rename"},
      {{.method = COPY_HOLES, .stripped = true, .published = PUBLISHED_BY_LINK}, nullptr,
       "copied hole by hole, stripped, published by link"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_for(c.outcome, c.backup), start + c.phrases + "\n");
}

// What -C found different comes first, each difference in a fixed order.
TEST(DebugLine, WhatTheComparisonFoundDifferent) {
  record_program_name("install");
  const std::string start = "install: 'src' -> 'dir/dest': ";
  struct {
    unsigned differed;
    std::string phrases;
  } cases[] = {
      {DIFFERED_NO_DEST, "no destination to compare"},
      {DIFFERED_UNREAD, "could not be compared"},
      {DIFFERED_TYPE, "type differed"},
      {DIFFERED_SPECIAL, "not compared: set-ID or sticky bit"},
      {DIFFERED_SIZE, "size differed"},
      {DIFFERED_MODE, "mode differed"},
      {DIFFERED_OWNER, "owner differed"},
      {DIFFERED_GROUP, "group differed"},
      {DIFFERED_CONTEXT, "context differed"},
      {DIFFERED_CONTENTS, "contents differed"},
      {DIFFERED_GROUP | DIFFERED_SIZE | DIFFERED_MODE | DIFFERED_OWNER,
       "size differed, mode differed, owner differed, group differed"},
  };
  for (const auto& c : cases) {
    const install_outcome outcome = {.method = COPY_READ_WRITE, .differed = c.differed};
    EXPECT_EQ(line_for(outcome, nullptr), start + c.phrases + ", read and written\n");
  }
}

std::string summary_for(const run_tally& tally, double seconds, const run_workers& used) {
  testing::internal::CaptureStdout();
  print_run_summary(tally, seconds, used);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(RunSummary, CountsBytesSecondsAndTheWorkers) {
  record_program_name("install");
  const run_tally tally = {.installed = 3, .left_alone = 2, .failed = 1, .bytes = 12345};
  const std::string start = "install: summary: files installed 3, left alone 2, failed 1; "
                            "bytes 12345; seconds 1.250; ";
  struct {
    run_workers used;
    std::string end;
  } cases[] = {
      {{.workers = 3, .files = 6, .reason = SEQUENTIAL_NOT}, "workers 3"},
      {{.workers = 2, .files = 4, .reason = SEQUENTIAL_DEPENDENT},
       "workers 2 for 4 files, then one after another (a source could depend on an earlier "
       "file)"},
      {{.reason = SEQUENTIAL_FORM}, "one after another (one destination file)"},
      {{.reason = SEQUENTIAL_LIST}, "one after another (--files-from)"},
      {{.reason = SEQUENTIAL_JOBS}, "one after another (--jobs=1)"},
      {{.reason = SEQUENTIAL_ONE_FILE}, "one after another (one file)"},
      {{.reason = SEQUENTIAL_FEW_FILES}, "one after another (too few files for workers)"},
      {{.reason = SEQUENTIAL_LEADING}, "one after another (-D)"},
      {{.reason = SEQUENTIAL_STRIP}, "one after another (-s)"},
      {{.reason = SEQUENTIAL_CONTEXT}, "one after another (security contexts)"},
      {{.reason = SEQUENTIAL_COMPARE}, "one after another (-C)"},
      {{.reason = SEQUENTIAL_BACKUP}, "one after another (backups)"},
      {{.reason = SEQUENTIAL_ATOMIC}, "one after another (--atomic)"},
      {{.reason = SEQUENTIAL_SYNC}, "one after another (--sync)"},
      {{.reason = SEQUENTIAL_DEBUG}, "one after another (--debug)"},
      {{.reason = SEQUENTIAL_METALOG}, "one after another (-M)"},
      {{.reason = SEQUENTIAL_DEPENDENT},
       "one after another (a source could depend on an earlier file)"},
      {{.reason = SEQUENTIAL_NO_WORKERS}, "one after another (no worker could be started)"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_for(tally, 1.25, c.used), start + c.end + "\n");
}

// Failed, left alone or installed; only files installed count their bytes;
// the first refused change of owner brings the hint, and only it.
TEST(RunSummary, CountFileAndTheOwnerHint) {
  record_program_name("install");
  run_tally tally;
  testing::internal::CaptureStderr();
  count_file(&tally, true, {.method = COPY_READ_WRITE, .bytes = 10});
  count_file(&tally, true, {.left_identical = true, .bytes = 7});
  count_file(&tally, false, {.owner_refused = true});
  count_file(&tally, false, {.owner_refused = true});
  count_file(&tally, false, {.bytes = 5});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tally.installed, 1);
  EXPECT_EQ(tally.left_alone, 1);
  EXPECT_EQ(tally.failed, 3);
  EXPECT_EQ(tally.bytes, 10u);
  EXPECT_EQ(err, "install: hint: only a privileged user may give a file another owner or group; "
                 "-U with -M FILE records them in FILE instead\n");
}

}  // namespace
