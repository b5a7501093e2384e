// SPDX-License-Identifier: MIT
#include "lib/report_log.h"

#include <stdio.h>

#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

// The log this thread records into, or null (the main thread, and every
// thread of a run without workers): a global, per thread, because the
// reports come from deep inside the copy engine and its finishing steps, and
// threading the log through every one of their functions would add one
// parameter to some forty functions that only pass it on.
thread_local report_log* current_log = nullptr;

const char* quote_as(report_quoting quoting, int slot, const char* name) {
  return quoting == QUOTE_LOCALE ? quote_locale_n(slot, name) : quoted(slot, name);
}

// Records entry into the current log; false when there is none.
bool record(const report_entry& entry) {
  report_log* log = current_log;
  if (!log) return false;
  if (log->count == report_log_size) {
    log->overflowed = true;
    return true;
  }
  log->entries[log->count++] = entry;
  return true;
}

void print_entry(const report_entry& e) {
  // (An if chain, not a switch: an entry is one of the three kinds.)
  if (e.kind == REPORT_DIAGNOSTIC) {
    if (e.names[1])
      error(0, e.errnum, _(e.format), quote_as(e.quoting, 0, e.names[0]),
            quote_as(e.quoting, 1, e.names[1]));
    else
      error(0, e.errnum, _(e.format), quote_as(e.quoting, 0, e.names[0]));
  } else if (e.kind == REPORT_LINE) {
    if (e.names[1])
      printf(_(e.format), quoted(0, e.names[0]), quoted(1, e.names[1]));
    else
      printf(_(e.format), quoted(0, e.names[0]));
  } else {
    printf("%s -> %s", quoted(0, e.names[0]), quoted(1, e.names[1]));
    if (e.names[2]) printf(_(" (backup: %s)"), quoted(0, e.names[2]));
    putchar('\n');
  }
}

}  // namespace

void record_reports_into(report_log* log) { current_log = log; }

bool reports_recorded() { return current_log != nullptr; }

void report_error(int errnum, const char* format, const char* name0, const char* name1,
                  report_quoting quoting) {
  const report_entry entry = {REPORT_DIAGNOSTIC, quoting, errnum, format, {name0, name1, nullptr}};
  if (!record(entry)) print_entry(entry);
}

void report_line(const char* format, const char* name0, const char* name1) {
  const report_entry entry = {REPORT_LINE, QUOTE_NAME, 0, format, {name0, name1, nullptr}};
  if (!record(entry)) print_entry(entry);
}

void report_announce(const char* source, const char* dest, const char* backup) {
  const report_entry entry = {REPORT_ANNOUNCE, QUOTE_NAME, 0, nullptr, {source, dest, backup}};
  if (!record(entry)) print_entry(entry);
}

void print_report_log(report_log* log) {
  // A file reports at most report_log_size messages.
  MARL_CHECK(!log->overflowed);
  for (int i = 0; i < log->count; ++i) print_entry(log->entries[i]);
  log->count = 0;
}
