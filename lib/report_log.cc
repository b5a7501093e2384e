// SPDX-License-Identifier: MIT
#include "lib/report_log.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

// Frees what entry owns.
void free_owned(const report_entry& e) {
  free(e.owned[0]);
  free(e.owned[1]);
}

// Frees the growth of log, which holds no message beyond its array.
void free_growth(report_log* log) {
  // Callers lower count to report_log_size or less around this call, since report_at would
  // otherwise index through the null pointer. Zeroing the room lets a reused log grow afresh.
  free(log->more);
  log->more = nullptr;
  log->more_room = 0;
}

// Records entry in the growth of the growable log (full array).
void record_beyond(report_log* log, const report_entry& entry) {
  const int index = log->count - report_log_size;
  // The room is used up exactly when index reaches it. With count 12, index is 0 and equals the
  // initial room of 0, so the first message past the array allocates.
  if (index == log->more_room) {
    int64_t room = log->more_room;
    log->more = static_cast<report_entry*>(
        grow_array(log->more, &room, 8, INT32_MAX - report_log_size, sizeof(report_entry)));
    log->more_room = static_cast<int>(room);
  }
  log->more[index] = entry;
  ++log->count;
}

// The diagnostic entry of report_error.
report_entry error_entry(int errnum, const char* format, const char* name0, const char* name1,
                         report_quoting quoting) {
  report_entry entry;
  entry.errnum = errnum;
  entry.format = format;
  entry.names[0] = name0;
  entry.names[1] = name1;
  entry.quoting[0] = entry.quoting[1] = quoting;
  return entry;
}

// Makes the names of entry copies that it owns when to records it.
void own_names_if_recorded(const reporter* to, report_entry* entry) {
  if (prints_at_once(to)) return;
  // Null names stay null, because the printers take a null second name to mean a format with one
  // name.
  for (int i = 0; i < 2; ++i)
    if (entry->names[i]) entry->names[i] = entry->owned[i] = duplicate_string(entry->names[i]);
}

void print_diagnostic(const report_entry& e) {
  if (!e.names[0]) {
    // Passing the text through "%s" keeps a percent sign in it from being read as a conversion.
    error(0, e.errnum, "%s", _(e.format));
    return;
  }
  const char* format = e.quoting[0] == QUOTE_NONE ? e.format : _(e.format);
  const char* first = report_name(e, 0);
  if (e.names[1])
    error(0, e.errnum, format, first, report_name(e, 1));
  else
    error(0, e.errnum, format, first);
}

void print_entry(const report_entry& e) {
  if (e.print) e.print(e);
  else print_diagnostic(e);
  // Freed last, because names may point into the owned blocks while the message is printed.
  free_owned(e);
}

void print_line(const report_entry& e) {
  if (e.names[1])
    printf(_(e.format), report_name(e, 0), report_name(e, 1));
  else
    printf(_(e.format), report_name(e, 0));
}

}  // namespace

// The index also selects the quoting slot, so both names of a message can be passed to one call.
// QUOTE_NONE returns the stored pointer itself, valid only as long as the name.
const char* report_name(const report_entry& entry, int index) {
  const char* name = entry.names[index];
  switch (entry.quoting[index]) {
    case QUOTE_LOCALE:
      return quote_locale_n(index, name);
    case QUOTE_SHELL_ALWAYS:
      return quote_styled_n(index, shell_escape_always_quoting_style, name);
    case QUOTE_SHELL_COLON:
      return quote_styled_colon_n(index, shell_escape_quoting_style, name);
    case QUOTE_NONE:
      return name;
    case QUOTE_NAME:
      break;
  }
  return quoted(index, name);
}

// The entry is copied as a plain struct, so pointers are shared, not duplicated. On each path its
// owned blocks are freed or left to the log, and the caller must not free them.
void report(reporter* to, const report_entry& entry) {
  report_log* log = to->log;
  if (!log) {
    print_entry(entry);
    return;
  }
  if (log->count >= report_log_size) {
    if (log->growable) {
      record_beyond(log, entry);
      return;
    }
    log->overflowed = true;
    // Ownership has already passed to the reporter, so a message that is not kept must still be
    // freed here.
    free_owned(entry);
    return;
  }
  log->entries[log->count++] = entry;
}

void report_error(reporter* to, int errnum, const char* format, const char* name0,
                  const char* name1, report_quoting quoting) {
  report(to, error_entry(errnum, format, name0, name1, quoting));
}

void report_error_copied(reporter* to, int errnum, const char* format, const char* name0,
                         const char* name1, report_quoting quoting) {
  report_entry entry = error_entry(errnum, format, name0, name1, quoting);
  // Must come before report, which stores the pointers as they are at that moment.
  own_names_if_recorded(to, &entry);
  report(to, entry);
}

void report_error_owning(reporter* to, int errnum, const char* format, char* name,
                         report_quoting quoting) {
  report_entry entry = error_entry(errnum, format, name, nullptr, quoting);
  // The same block is both name and owned, so it is read for printing and then freed once.
  entry.owned[0] = name;
  report(to, entry);
}

void report_line(reporter* to, const char* format, const char* name0, const char* name1) {
  report_entry entry;
  // The quoting stays at its zero default, QUOTE_NAME, so print_line quotes both names as file
  // names.
  entry.print = print_line;
  entry.format = format;
  entry.names[0] = name0;
  entry.names[1] = name1;
  report(to, entry);
}

void report_line_copied(reporter* to, const char* format, const char* name0,
                        const char* name1) {
  report_entry entry;
  entry.print = print_line;
  entry.format = format;
  entry.names[0] = name0;
  entry.names[1] = name1;
  own_names_if_recorded(to, &entry);
  report(to, entry);
}

void print_report_log(report_log* log) {
  // A file reports at most report_log_size messages.
  MARL_CHECK(!log->overflowed);
  for (int i = 0; i < log->count; ++i) print_entry(report_at(*log, i));
  // print_entry has freed each message's blocks, so the count must drop to zero or a later
  // drop_reports would free them again.
  log->count = 0;
  free_growth(log);
}

void drop_reports(report_log* log, int keep) {
  // Runs before count is lowered, while report_at can still reach the dropped messages.
  for (int i = keep; i < log->count; ++i) free_owned(report_at(*log, i));
  if (log->count > keep) log->count = keep;
  log->overflowed = false;
  // With 24 messages, keep 15 leaves three in the growth, which stays allocated for reuse; keep 2
  // releases it.
  if (log->count <= report_log_size) free_growth(log);
}

// Output lines carry errnum 0, so passing 0 matches them too. Pass one number twice to look for it
// alone.
bool log_has_error(const report_log& log, int a, int b, int from) {
  for (int i = from; i < log.count; ++i) {
    const report_entry& entry = report_at(log, i);
    if (entry.errnum == a || entry.errnum == b) return true;
  }
  return false;
}
