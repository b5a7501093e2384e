// SPDX-License-Identifier: MIT
// Reports printed at once and reports recorded in a thread's log, then
// printed: the same bytes on the same streams, in the same order; a log
// records raw names and prints nothing until asked.
#include "lib/report_log.h"

#include <errno.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <thread>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "tests/support/child_process.h"

namespace {

// Every kind of report once, with names that need quoting.
void report_each() {
  report_error(ENOENT, N_("cannot stat %s"), "a b");
  report_line(N_("removed %s\n"), "it's");
  report_line(N_("%s -> %s (unbackup)\n"), "d~", "d");
  report_error(0, N_("%s and %s are the same file"), "x", "y\n");
  report_announce("src/f", "dst/f", nullptr);
  report_announce("src/f", "dst/f", "dst/f~");
  report_error(EPERM, N_("setting permissions for %s"), "p q", nullptr, QUOTE_LOCALE);
}

TEST(Report, ALogPrintsWhatReportsPrintAtOnce) {
  auto at_once = child_process::run([] {
    record_program_name("prog");
    report_each();
    fflush(stdout);
  });
  auto logged = child_process::run([] {
    record_program_name("prog");
    report_log log;
    // Recorded by another thread, printed by this one.
    std::thread worker([&log] {
      record_reports_into(&log);
      report_each();
      record_reports_into(nullptr);
    });
    worker.join();
    fputs("before\n", stdout);
    print_report_log(&log);
    fflush(stdout);
    return log.count;
  });
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.out, "before\n" + at_once.out);
  EXPECT_EQ(logged.err, at_once.err);
  EXPECT_EQ(at_once.err,
            "prog: cannot stat 'a b': No such file or directory\n"
            "prog: 'x' and 'y'$'\\n' are the same file\n"
            "prog: setting permissions for 'p q': Operation not permitted\n");
  EXPECT_EQ(at_once.out,
            "removed \"it's\"\n"
            "'d~' -> 'd' (unbackup)\n"
            "'src/f' -> 'dst/f'\n"
            "'src/f' -> 'dst/f' (backup: 'dst/f~')\n");
}

TEST(Report, ALogKeepsTheRawNamesAndTheErrorNumber) {
  report_log log;
  record_reports_into(&log);
  EXPECT_TRUE(reports_recorded());
  report_error(EIO, N_("error writing %s"), "f");
  record_reports_into(nullptr);
  EXPECT_FALSE(reports_recorded());
  ASSERT_EQ(log.count, 1);
  EXPECT_EQ(log.entries[0].kind, REPORT_DIAGNOSTIC);
  EXPECT_EQ(log.entries[0].errnum, EIO);
  EXPECT_STREQ(log.entries[0].format, "error writing %s");
  EXPECT_STREQ(log.entries[0].names[0], "f");
}

// A file reporting more than a log holds is a program error: the log keeps
// the first report_log_size messages, and printing it aborts.
TEST(Report, ALogThatOverflowedAbortsWhenPrinted) {
  auto r = child_process::run([] {
    report_log log;
    record_reports_into(&log);
    for (int i = 0; i <= report_log_size; ++i) report_line(N_("removed %s\n"), "f");
    record_reports_into(nullptr);
    if (log.count != report_log_size || !log.overflowed) return 1;
    print_report_log(&log);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Assertion `!log->overflowed' failed."), std::string::npos) << r.err;
}

}  // namespace
