// SPDX-License-Identifier: MIT
// The reporter: the sink every message about one file goes through, passed
// to the work on that file (never found through a global). A reporter
// without a log prints each message at once; one with a log (a worker
// thread's) records it there, with its error number, its raw names and its
// numbers, and the main thread prints the log later, in order. Formatting,
// translation and quoting (whose slots and locale are process-wide) thus
// only ever happen on the main thread. A message is a diagnostic on
// standard error, an output line, or any other text whose printer the
// module that owns the message gives.
#pragma once

#include <stddef.h>

// How a name of a message is quoted when it is printed.
enum report_quoting : unsigned char {
  QUOTE_NAME,          // quoted(slot, name): a file name
  QUOTE_LOCALE,        // quote_locale_n(slot, name)
  QUOTE_SHELL_ALWAYS,  // the shell-escape-always style
  QUOTE_SHELL_COLON,   // the shell-escape style, a colon quoted too
  QUOTE_NONE,          // the name as it is (the format is not translated)
};

struct report_entry;

// Prints one recorded message (main thread only).
using report_printer = void (*)(const report_entry& entry);

// One message: format is the untranslated message id (marked with N_()),
// names the raw names (null after the last one), which must live until the
// message is printed, unless the reporter owns them (owned, freed once
// printed); numbers are what else the printer needs.
struct report_entry {
  report_printer print = nullptr;  // null: a diagnostic (see report_error)
  int errnum = 0;
  const char* format = nullptr;
  const char* names[3] = {};
  report_quoting quoting[3] = {};
  char* owned[2] = {};
  long numbers[2] = {};
};

// The most messages one file's work reports (a failure, the removal of what
// it made, a -v line and a --debug line, with room to spare).
inline constexpr int report_log_size = 12;

// The messages one file's work recorded in a worker thread, in order. A
// fixed array: recording never allocates, so it cannot fail. A log of the
// main thread whose owner sets growable records any number of messages: the
// first report_log_size in entries, the rest in more (checked allocation,
// freed once the log is printed or dropped to report_log_size or fewer).
// Reach the messages by index through report_at.
struct report_log {
  int count = 0;
  bool overflowed = false;  // more than report_log_size, not growable: a program error
  bool growable = false;    // main thread only
  int more_room = 0;        // entries more has room for
  report_entry* more = nullptr;
  report_entry entries[report_log_size];
};

// The index-th message of log (index < log.count).
inline report_entry& report_at(report_log& log, int index) {
  return index < report_log_size ? log.entries[index] : log.more[index - report_log_size];
}
inline const report_entry& report_at(const report_log& log, int index) {
  return index < report_log_size ? log.entries[index] : log.more[index - report_log_size];
}

// Where the messages of one file's work go: printed at once (no log), or
// recorded into log for the main thread.
struct reporter {
  report_log* log = nullptr;
};

// Whether to prints at once (and may therefore flush standard output or
// print around a message of its own).
inline bool prints_at_once(const reporter* to) { return to->log == nullptr; }

// Prints entry now or records it, as to says; entry's owned blocks are the
// reporter's from here on.
void report(reporter* to, const report_entry& entry);

// The diagnostic error(0, errnum, _(format), NAME0, NAME1), each name
// quoted as quoting says into its own slot (name1 null when format names one
// file, name0 null when it names none), printed or recorded.
void report_error(reporter* to, int errnum, const char* format, const char* name0,
                  const char* name1 = nullptr, report_quoting quoting = QUOTE_NAME);

// The same with a name the reporter owns from here on (a heap block).
void report_error_owning(reporter* to, int errnum, const char* format, char* name,
                         report_quoting quoting = QUOTE_NAME);

// The output line printf(_(format), quoted(0, name0), quoted(1, name1)),
// printed or recorded; format marked with N_().
void report_line(reporter* to, const char* format, const char* name0,
                 const char* name1 = nullptr);

// report_error, recorded with copies of the names that the reporter owns
// (for names that do not live until the log is printed).
void report_error_copied(reporter* to, int errnum, const char* format, const char* name0,
                         const char* name1 = nullptr, report_quoting quoting = QUOTE_NAME);

// The same, recorded with copies of the names that the reporter owns (for
// names that do not live until the log is printed).
void report_line_copied(reporter* to, const char* format, const char* name0,
                        const char* name1 = nullptr);

// The name of entry quoted as the entry says, into slot index.
const char* report_name(const report_entry& entry, int index);

// Prints every message of log in order, as each would have been printed at
// once, and empties it (freeing its growth). Main thread only.
void print_report_log(report_log* log);

// Drops the messages of log from the keep-th on, unprinted (keep 0: all),
// freeing what they own (and the growth of a log left with report_log_size
// messages or fewer).
void drop_reports(report_log* log, int keep = 0);

// Whether a message of log (from the from-th on) has one of the error
// numbers a and b.
bool log_has_error(const report_log& log, int a, int b, int from = 0);
