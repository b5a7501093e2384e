// SPDX-License-Identifier: MIT
// Reports printed at once and reports recorded in a log, then printed: the
// same bytes on the same streams, in the same order; a log records raw names
// and numbers, prints nothing until asked, and frees the names it owns once
// they are printed.
#include "lib/report_log.h"

#include <errno.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <thread>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "tests/support/child_process.h"

namespace {

// A printer of the module that owns its message: two names and a number.
void print_pair(const report_entry& e) {
  printf("%s+%s=%ld\n", report_name(e, 0), report_name(e, 1), e.numbers[0]);
}

// Every kind of report once, with names that need quoting.
void report_each(reporter* to) {
  report_error(to, ENOENT, N_("cannot stat %s"), "a b");
  report_line(to, N_("removed %s\n"), "it's");
  report_line(to, N_("%s -> %s (unbackup)\n"), "d~", "d");
  report_error(to, 0, N_("%s and %s are the same file"), "x", "y\n");
  report_error(to, EPERM, N_("setting permissions for %s"), "p q", nullptr, QUOTE_LOCALE);
  report_error(to, EIO, N_("failed to set default file creation context for %s"), "s t",
               nullptr, QUOTE_SHELL_ALWAYS);
  report_error(to, 0, N_("warning: %s: context lookup failed"), "c:d", nullptr,
               QUOTE_SHELL_COLON);
  report_error(to, ENOTDIR, N_("waiting for strip"), nullptr);
  report_error_owning(to, ENOENT, "%s", duplicate_string("raw dir"), QUOTE_NONE);
  report_error_owning(to, EACCES, N_("cannot synchronize %s"), duplicate_string("owned dir"));
  report_entry entry;
  entry.print = print_pair;
  entry.names[0] = "l";
  entry.names[1] = entry.owned[0] = duplicate_string("r s");
  entry.numbers[0] = 42;
  report(to, entry);
}

TEST(Report, ALogPrintsWhatReportsPrintAtOnce) {
  auto at_once = child_process::run([] {
    record_program_name("prog");
    reporter to;
    EXPECT_TRUE(prints_at_once(&to));
    report_each(&to);
    fflush(stdout);
  });
  auto logged = child_process::run([] {
    record_program_name("prog");
    report_log log;
    // Recorded by another thread, printed by this one.
    std::thread worker([&log] {
      reporter to{&log};
      report_each(&to);
    });
    worker.join();
    fputs("before\n", stdout);
    fflush(stdout);
    fputs("before\n", stderr);
    print_report_log(&log);
    fflush(stdout);
    return log.count;
  });
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.out, "before\n" + at_once.out);
  EXPECT_EQ(logged.err, "before\n" + at_once.err);
  EXPECT_EQ(at_once.err,
            "prog: cannot stat 'a b': No such file or directory\n"
            "prog: 'x' and 'y'$'\\n' are the same file\n"
            "prog: setting permissions for 'p q': Operation not permitted\n"
            "prog: failed to set default file creation context for 's t': "
            "Input/output error\n"
            "prog: warning: 'c:d': context lookup failed\n"
            "prog: waiting for strip: Not a directory\n"
            "prog: raw dir: No such file or directory\n"
            "prog: cannot synchronize 'owned dir': Permission denied\n");
  EXPECT_EQ(at_once.out,
            "removed \"it's\"\n"
            "'d~' -> 'd' (unbackup)\n"
            "'l'+'r s'=42\n");
}

TEST(Report, ALogKeepsTheRawNamesAndTheErrorNumber) {
  report_log log;
  reporter to{&log};
  EXPECT_FALSE(prints_at_once(&to));
  report_error(&to, EIO, N_("error writing %s"), "f");
  ASSERT_EQ(log.count, 1);
  EXPECT_EQ(log.entries[0].print, nullptr);
  EXPECT_EQ(log.entries[0].errnum, EIO);
  EXPECT_STREQ(log.entries[0].format, "error writing %s");
  EXPECT_STREQ(log.entries[0].names[0], "f");
  EXPECT_EQ(log.entries[0].names[1], nullptr);
  log.count = 0;
}

// A file reporting more than a log holds is a program error: the log keeps
// the first report_log_size messages (what did not fit is freed), and
// printing it aborts.
TEST(Report, ALogThatOverflowedAbortsWhenPrinted) {
  auto r = child_process::run([] {
    report_log log;
    reporter to{&log};
    for (int i = 0; i <= report_log_size; ++i)
      report_error_owning(&to, 0, N_("cannot synchronize %s"), duplicate_string("f"));
    if (log.count != report_log_size || !log.overflowed) return 1;
    print_report_log(&log);
    return 0;
  });
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Assertion `!log->overflowed' failed."), std::string::npos) << r.err;
}

// Reports of names that live only while they are reported (the buffer is
// overwritten at once), the copied forms.
void report_copies(reporter* to, int round) {
  char name[32];
  snprintf(name, sizeof name, "dir %d", round);
  report_error_copied(to, EACCES, N_("cannot stat %s"), name);
  report_error_copied(to, 0, N_("%s and %s are the same file"), name, "y z");
  report_error_copied(to, EPERM, N_("setting permissions for %s"), name, nullptr, QUOTE_LOCALE);
  report_line_copied(to, N_("removed %s\n"), name);
  memset(name, 'X', sizeof name - 1);
}

// A growable log records many times report_log_size messages in order and
// prints them as they would have been printed at once; it never overflows.
TEST(Report, AGrowableLogPrintsWhatReportsPrintAtOnce) {
  constexpr int rounds = 3 * report_log_size;
  auto at_once = child_process::run([] {
    record_program_name("prog");
    reporter to;
    for (int round = 0; round < rounds; ++round) report_copies(&to, round);
    fflush(stdout);
  });
  auto logged = child_process::run([] {
    record_program_name("prog");
    report_log log;
    log.growable = true;
    reporter to{&log};
    for (int round = 0; round < rounds; ++round) report_copies(&to, round);
    if (log.overflowed || log.count != 4 * rounds) return 1;
    fputs("before\n", stdout);
    fflush(stdout);
    fputs("before\n", stderr);
    print_report_log(&log);
    fflush(stdout);
    return log.count + (log.more ? 2 : 0);
  });
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.out, "before\n" + at_once.out);
  EXPECT_EQ(logged.err, "before\n" + at_once.err);
  EXPECT_NE(at_once.err.find("prog: cannot stat 'dir 35': Permission denied\n"
                             "prog: 'dir 35' and 'y z' are the same file\n"),
            std::string::npos)
      << at_once.err;
  EXPECT_NE(at_once.out.find("removed 'dir 35'\n"), std::string::npos) << at_once.out;
}

// Beyond the fixed array, a growable log keeps the error numbers, drops what
// the caller drops (freeing the names; ASan sees a leak) and keeps the rest.
TEST(Report, AGrowableLogDropsAndFindsBeyondItsArray) {
  report_log log;
  log.growable = true;
  reporter to{&log};
  for (int i = 0; i < 2 * report_log_size; ++i)
    report_error_copied(&to, i == report_log_size + 3 ? EEXIST : 0, N_("cannot stat %s"), "n");
  ASSERT_EQ(log.count, 2 * report_log_size);
  ASSERT_NE(log.more, nullptr);
  EXPECT_EQ(report_at(log, report_log_size + 3).errnum, EEXIST);
  EXPECT_STREQ(report_at(log, report_log_size + 3).names[0], "n");
  EXPECT_TRUE(log_has_error(log, EEXIST, EEXIST));
  EXPECT_TRUE(log_has_error(log, EEXIST, EEXIST, report_log_size + 3));
  EXPECT_FALSE(log_has_error(log, EEXIST, EEXIST, report_log_size + 4));
  drop_reports(&log, report_log_size + 3);
  EXPECT_EQ(log.count, report_log_size + 3);
  EXPECT_FALSE(log_has_error(log, EEXIST, EEXIST));
  EXPECT_NE(log.more, nullptr);
  drop_reports(&log, 2);
  EXPECT_EQ(log.count, 2);
  EXPECT_EQ(log.more, nullptr);
  drop_reports(&log);
  EXPECT_EQ(log.count, 0);
}

// The copied forms copy only into a log: printed at once, the name is used
// as it is (nothing is allocated, nothing owned).
TEST(Report, CopiedFormsCopyOnlyWhenRecorded) {
  report_log log;
  reporter to{&log};
  char name[] = "kept";
  report_error_copied(&to, 0, N_("cannot stat %s"), name);
  ASSERT_EQ(log.count, 1);
  EXPECT_NE(log.entries[0].names[0], name);
  EXPECT_EQ(log.entries[0].owned[0], log.entries[0].names[0]);
  EXPECT_EQ(log.entries[0].owned[1], nullptr);
  drop_reports(&log);
}

}  // namespace
