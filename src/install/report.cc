// SPDX-License-Identifier: MIT
#include "src/install/report.h"

#include <stdio.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

// Between two phrases of the line.
constexpr char separator[] = ", ";

// The phrase for how the data of a copy came (null for none).
const char* method_phrase(copy_method method) {
  switch (method) {
    case COPY_CLONED:
      return _("cloned");
    case COPY_IN_KERNEL:
      return _("copied in the kernel");
    case COPY_HOLES:
      return _("copied hole by hole");
    case COPY_READ_WRITE:
      return _("read and written");
    case COPY_NONE:
      break;
  }
  return nullptr;
}

// Writes phrase, after the separator unless it is the first of the line.
void put_phrase(const char* phrase, bool* first) {
  if (!*first) fputs(separator, stdout);
  fputs(phrase, stdout);
  *first = false;
}

// The facts of an outcome in the numbers of a report entry: numbers[0] the
// copy method, numbers[1] the flags below and the publish kind above them.
enum outcome_flag : long {
  OUTCOME_NONE = 0,
  OUTCOME_LEFT_IDENTICAL = 1,
  OUTCOME_BACKED_UP = 2,
  OUTCOME_STRIPPED = 4,
  OUTCOME_RELABELED = 8,
  OUTCOME_PUBLISH_SHIFT = 4,
};

void print_recorded_debug_line(const report_entry& e) {
  long flags = e.numbers[1];
  install_outcome outcome;
  outcome.method = static_cast<copy_method>(e.numbers[0]);
  outcome.left_identical = flags & OUTCOME_LEFT_IDENTICAL;
  outcome.backed_up = flags & OUTCOME_BACKED_UP;
  outcome.stripped = flags & OUTCOME_STRIPPED;
  outcome.relabeled = flags & OUTCOME_RELABELED;
  outcome.published = static_cast<publish_kind>(flags >> OUTCOME_PUBLISH_SHIFT);
  print_debug_line(e.names[0], e.names[1], outcome, e.names[2]);
}

}  // namespace

void report_debug_line(reporter* to, const char* source, const char* dest,
                       const install_outcome& outcome, char* backup) {
  report_entry entry;
  entry.print = print_recorded_debug_line;
  entry.names[0] = source;
  entry.names[1] = dest;
  entry.names[2] = entry.owned[0] = backup;
  entry.numbers[0] = outcome.method;
  entry.numbers[1] = (outcome.left_identical ? OUTCOME_LEFT_IDENTICAL : OUTCOME_NONE) |
                     (outcome.backed_up ? OUTCOME_BACKED_UP : OUTCOME_NONE) |
                     (outcome.stripped ? OUTCOME_STRIPPED : OUTCOME_NONE) |
                     (outcome.relabeled ? OUTCOME_RELABELED : OUTCOME_NONE) |
                     (static_cast<long>(outcome.published) << OUTCOME_PUBLISH_SHIFT);
  report(to, entry);
}

void print_debug_line(const char* source, const char* dest, const install_outcome& outcome,
                      const char* backup) {
  printf("%s: %s -> %s: ", invocation_name, quoted(0, source), quoted(1, dest));
  bool first = true;
  if (outcome.left_identical) put_phrase(_("left alone as identical"), &first);
  if (const char* how = method_phrase(outcome.method)) put_phrase(how, &first);
  if (outcome.backed_up && backup) {
    if (!first) fputs(separator, stdout);
    printf(_("backed up to %s"), quoted(2, backup));
    first = false;
  }
  if (outcome.stripped) put_phrase(_("stripped"), &first);
  if (outcome.relabeled) put_phrase(_("relabeled"), &first);
  if (outcome.published == PUBLISHED_BY_RENAME) put_phrase(_("published by rename"), &first);
  if (outcome.published == PUBLISHED_BY_LINK) put_phrase(_("published by link"), &first);
  putchar('\n');
}
