// SPDX-License-Identifier: MIT
#include "lib/report_log.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

void print_diagnostic(const report_entry& e) {
  if (!e.names[0]) {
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
  free(e.owned[0]);
  free(e.owned[1]);
}

void print_line(const report_entry& e) {
  if (e.names[1])
    printf(_(e.format), report_name(e, 0), report_name(e, 1));
  else
    printf(_(e.format), report_name(e, 0));
}

}  // namespace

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

void report(reporter* to, const report_entry& entry) {
  report_log* log = to->log;
  if (!log) {
    print_entry(entry);
    return;
  }
  if (log->count == report_log_size) {
    log->overflowed = true;
    free(entry.owned[0]);
    free(entry.owned[1]);
    return;
  }
  log->entries[log->count++] = entry;
}

void report_error(reporter* to, int errnum, const char* format, const char* name0,
                  const char* name1, report_quoting quoting) {
  report_entry entry;
  entry.errnum = errnum;
  entry.format = format;
  entry.names[0] = name0;
  entry.names[1] = name1;
  entry.quoting[0] = entry.quoting[1] = quoting;
  report(to, entry);
}

void report_error_owning(reporter* to, int errnum, const char* format, char* name,
                         report_quoting quoting) {
  report_entry entry;
  entry.errnum = errnum;
  entry.format = format;
  entry.names[0] = name;
  entry.quoting[0] = quoting;
  entry.owned[0] = name;
  report(to, entry);
}

void report_line(reporter* to, const char* format, const char* name0, const char* name1) {
  report_entry entry;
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
  if (!prints_at_once(to)) {
    entry.names[0] = entry.owned[0] = duplicate_string(name0);
    if (name1) entry.names[1] = entry.owned[1] = duplicate_string(name1);
  }
  report(to, entry);
}

void print_report_log(report_log* log) {
  // A file reports at most report_log_size messages.
  MARL_CHECK(!log->overflowed);
  for (int i = 0; i < log->count; ++i) print_entry(log->entries[i]);
  log->count = 0;
}

void drop_reports(report_log* log, int keep) {
  for (int i = keep; i < log->count; ++i) {
    free(log->entries[i].owned[0]);
    free(log->entries[i].owned[1]);
  }
  if (log->count > keep) log->count = keep;
  log->overflowed = false;
}

bool log_has_error(const report_log& log, int a, int b, int from) {
  for (int i = from; i < log.count; ++i)
    if (log.entries[i].errnum == a || log.entries[i].errnum == b) return true;
  return false;
}
