// SPDX-License-Identifier: MIT
#include "src/install/report.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "lib/diagnostics.h"

namespace {

// Calls print_debug_line directly, so the packing done by report_debug_line plays no part in these
// tests.
std::string line_for(const install_outcome& outcome, const char* backup) {
  testing::internal::CaptureStdout();
  print_debug_line("src", "dir/dest", outcome, backup);
  // Pushes text still in the stdio buffer into the redirected output before the capture is read.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(DebugLine, PhrasesInTheirOrder) {
  // Sets the name that every expected line starts with, so that it does not depend on how the test
  // binary is called.
  record_program_name("install");
  const std::string start = "install: 'src' -> 'dir/dest': ";
  // The initializers name only the fields that matter; the others keep the defaults of
  // install_outcome. Designated initializers must follow the order of declaration, so reordering
  // the fields of that struct stops these rows from compiling.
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
  // The whole line is compared, newline included, so an extra phrase or a doubled separator fails
  // as surely as a missing one.
  for (const auto& c : cases) EXPECT_EQ(line_for(c.outcome, c.backup), start + c.phrases + "\n");
}

// What -C found different comes first, each difference in a fixed order.
TEST(DebugLine, WhatTheComparisonFoundDifferent) {
  record_program_name("install");
  const std::string start = "install: 'src' -> 'dir/dest': ";
  // The last row ORs its bits with the group first, yet expects size, mode, owner, group: the
  // order comes from the table in print_debug_line, not from how the bits were combined.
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
    // A copy method is set in every case so that the expected ", read and written" shows the
    // differences standing before it, joined by the usual separator.
    const install_outcome outcome = {.method = COPY_READ_WRITE, .differed = c.differed};
    EXPECT_EQ(line_for(outcome, nullptr), start + c.phrases + ", read and written\n");
  }
}

// Takes seconds as an argument, so the expected text does not depend on a clock.
std::string summary_for(const run_tally& tally, double seconds, sequential_reason why) {
  testing::internal::CaptureStdout();
  print_run_summary(tally, seconds, why);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(RunSummary, CountsBytesSecondsAndTheWorkers) {
  record_program_name("install");
  // The counts add up to 3 + 2 + 1 = 6 files, the number that worker_files is measured against in
  // the rows below.
  const run_tally tally = {.installed = 3, .left_alone = 2, .failed = 1, .bytes = 12345};
  // The 1.25 passed below prints as 1.250 because the summary has three decimals.
  const std::string start = "install: summary: files installed 3, left alone 2, failed 1; "
                            "bytes 12345; seconds 1.250; ";
  // Rows with worker_files 6 or SEQUENTIAL_NOT expect the short form, rows with 0 expect only the
  // reason, and rows with 3 or 4 and a reason expect both. The workers field does not choose the
  // form; it is only printed.
  struct {
    int workers, worker_files;
    sequential_reason why;
    std::string end;
  } cases[] = {
      {3, 6, SEQUENTIAL_NOT, "workers 3"},
      // Workers for some of the files, with no reason for the rest: no "then" part.
      {2, 4, SEQUENTIAL_NOT, "workers 2"},
      {2, 4, SEQUENTIAL_DEPENDENT,
       "workers 2 for 4 files, the others one after another (a source could depend on an earlier "
       "file)"},
      {0, 0, SEQUENTIAL_FORM, "one after another (one destination file)"},
      {0, 0, SEQUENTIAL_JOBS, "one after another (--jobs=1)"},
      {0, 0, SEQUENTIAL_ONE_FILE, "one after another (one file)"},
      {0, 0, SEQUENTIAL_FEW_FILES, "one after another (too few files for workers)"},
      {0, 0, SEQUENTIAL_DEPENDENT, "one after another (a source could depend on an earlier file)"},
      {0, 0, SEQUENTIAL_NO_WORKERS, "one after another (no worker could be started)"},
      {0, 0, SEQUENTIAL_ONE_PROCESSOR, "one after another (one processor)"},
      {0, 0, SEQUENTIAL_OUT_OF_SPACE, "one after another (a file ran out of space)"},
      {0, 0, SEQUENTIAL_RUN_ENDED, "one after another (a file ended the run)"},
      {2, 3, SEQUENTIAL_OUT_OF_SPACE,
       "workers 2 for 3 files, the others one after another (a file ran out of space)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row: the file counts stay at 6 in total while the worker numbers
    // change.
    run_tally with = tally;
    with.workers = c.workers;
    with.worker_files = c.worker_files;
    EXPECT_EQ(summary_for(with, 1.25, c.why), start + c.end + "\n");
  }
}

// Failed, left alone or installed; only files installed count their bytes;
// the first refused change of owner brings the hint, and only it.
TEST(RunSummary, CountFileAndTheOwnerHint) {
  record_program_name("install");
  run_tally tally;
  // Started before the first count_file, so a hint given too early, for a file with no refusal,
  // would show up in the text compared at the end.
  testing::internal::CaptureStderr();
  count_file(&tally, true, {.method = COPY_READ_WRITE, .bytes = 10});
  // Its 7 bytes must not be counted: the file was left alone, so nothing was installed.
  count_file(&tally, true, {.left_identical = true, .bytes = 7});
  // Failed and refused at once: this must raise the failed count and also bring the hint.
  count_file(&tally, false, {.owner_refused = true});
  // The second refusal finds owner_hint_given set by the first and must add nothing to standard
  // error.
  count_file(&tally, false, {.owner_refused = true});
  // Fails with a size set, to show that the bytes of a failed file are left out as well.
  count_file(&tally, false, {.bytes = 5});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tally.installed, 1);
  EXPECT_EQ(tally.left_alone, 1);
  EXPECT_EQ(tally.failed, 3);
  // Only the first file adds to the sum: 10, not 10 + 7 + 5 = 22.
  EXPECT_EQ(tally.bytes, 10u);
  // Equality with the full text also proves the hint came once, since a second copy would make the
  // captured text longer.
  EXPECT_EQ(err, "install: hint: only a privileged user may give a file another owner or group; "
                 "-U with -M FILE records them in FILE instead\n");
}

}  // namespace
