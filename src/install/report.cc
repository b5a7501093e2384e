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

}  // namespace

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
