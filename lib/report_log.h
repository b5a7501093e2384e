// SPDX-License-Identifier: MIT
// Reporting one file's messages: a diagnostic or an output line that names
// files. On the main thread a report is printed at once; in a worker thread
// that has a message log, it is recorded there instead, with its error
// number and the raw names, and the main thread prints the log later, in
// order. Formatting, translation and quoting (whose slots and locale are
// process-wide) therefore only ever happen on the main thread.
#pragma once

#include <stddef.h>

// How a name of a message is quoted when it is printed.
enum report_quoting : unsigned char {
  QUOTE_NAME,    // quoted(slot, name): a file name
  QUOTE_LOCALE,  // quote_locale_n(slot, name)
};

// What a recorded message is.
enum report_kind : unsigned char {
  REPORT_DIAGNOSTIC,  // error(0, errnum, format, names...) on standard error
  REPORT_LINE,        // printf(format, names...) on standard output
  REPORT_ANNOUNCE,    // the "SOURCE -> DEST" line of a copy (announce_copy)
};

// One recorded message: format is the untranslated message id, names the
// raw names, which must live until the log is printed.
struct report_entry {
  report_kind kind;
  report_quoting quoting;
  int errnum;
  const char* format;
  const char* names[3];
};

// The most messages one file's work reports (a failure, the removal of what
// it made and a -v line, with room to spare).
inline constexpr int report_log_size = 8;

// The messages one file's work recorded in a worker thread, in order. A
// fixed array: recording never allocates, so it cannot fail.
struct report_log {
  int count = 0;
  bool overflowed = false;  // more than report_log_size: a program error
  report_entry entries[report_log_size];
};

// Makes this thread record its reports into log (null: print them at once
// again). Worker threads only.
void record_reports_into(report_log* log);

// Whether this thread records its reports instead of printing them.
bool reports_recorded();

// The diagnostic error(0, errnum, _(format), quoted(0, name0), quoted(1,
// name1)) (name1 may be null when format names one file), printed or
// recorded. format must be a message id marked with N_().
void report_error(int errnum, const char* format, const char* name0,
                  const char* name1 = nullptr, report_quoting quoting = QUOTE_NAME);

// The output line printf(_(format), quoted(0, name0), quoted(1, name1)),
// printed or recorded; format marked with N_().
void report_line(const char* format, const char* name0, const char* name1 = nullptr);

// The "SOURCE -> DEST" line (with " (backup: BACKUP)" when backup is not
// null) of a copy, printed or recorded.
void report_announce(const char* source, const char* dest, const char* backup);

// Prints every message of log in order, as each would have been printed at
// once, and empties it. Main thread only.
void print_report_log(report_log* log);
