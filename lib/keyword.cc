// SPDX-License-Identifier: MIT
// Keyword matching, its two diagnostics and the list of valid words.
#include "lib/keyword.h"
#include "lib/keyword_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

// The default usage-failure action: end the process with failure_status.
void exit_with_failure_status() { exit(failure_status); }

// The value bytes of keyword index.
const char* value_at(const void* values, size_t value_size, ptrdiff_t index) {
  // The value type is unknown here, so the offset is counted in bytes: index 3 of 4-byte values
  // starts at byte 12. The index must not be negative.
  return static_cast<const char*>(values) + value_size * static_cast<size_t>(index);
}

// True when keywords i and j have different values (always, without values).
bool values_differ(const void* values, size_t value_size, ptrdiff_t i, ptrdiff_t j) {
  // Without values no two words count as synonyms, so two partial matches are ambiguous.
  if (!values) return true;
  return memcmp(value_at(values, value_size, i), value_at(values, value_size, j), value_size) != 0;
}

}  // namespace

usage_failure_fn usage_failure_action = exit_with_failure_status;

// Returns the index of an exact match or of the only meaning abbreviated, -1 for no match and -2
// for an ambiguous one. With "none" and "numbered" of different values, "no" gives 0, "n" gives -2
// and "x" gives -1. An empty argument is a prefix of every word.
ptrdiff_t match_keyword(const char* argument, const char* const* keywords, const void* values,
                        size_t value_size) {
  size_t length = strlen(argument);
  ptrdiff_t candidate = -1;
  bool ambiguous = false;
  for (ptrdiff_t i = 0; keywords[i]; i++) {
    if (strncmp(keywords[i], argument, length) != 0) continue;
    // An exact match wins even after an ambiguity was noted, so a word that begins another one can
    // still be chosen.
    if (strlen(keywords[i]) == length) return i;
    if (candidate == -1) {
      candidate = i;
    } else if (values_differ(values, value_size, candidate, i)) {
      ambiguous = true;
    }
  }
  return ambiguous ? -2 : candidate;
}

void report_bad_keyword(const char* context, const char* argument, ptrdiff_t problem) {
  const char* format =
      problem == -1 ? _("invalid argument %s for %s") : _("ambiguous argument %s for %s");
  // Both quoted texts are in use within one call, hence the separate slots 0 and 1. Status 0 makes
  // error() return, so the list of words can follow.
  error(0, 0, format, quote_styled_n(0, locale_quoting_style, argument),
        quote_locale_n(1, context));
}

void list_valid_keywords(const char* const* keywords, const void* values, size_t value_size) {
  fputs(_("Valid arguments are:"), stderr);
  // Index of the word that began the current line. Values 1, 1, 2 put the first two words on one
  // line and the third on the next; equal values that are not adjacent get separate lines.
  ptrdiff_t opener = 0;
  for (ptrdiff_t i = 0; keywords[i]; i++) {
    if (i == 0 || values_differ(values, value_size, opener, i)) {
      fprintf(stderr, "\n  - %s", quote_locale(keywords[i]));
      opener = i;
    } else {
      fprintf(stderr, ", %s", quote_locale(keywords[i]));
    }
  }
  putc('\n', stderr);
}

ptrdiff_t match_keyword_or_die(const char* context, const char* argument,
                               const char* const* keywords, const void* values,
                               size_t value_size, usage_failure_fn failure_action) {
  ptrdiff_t result = match_keyword(argument, keywords, values, value_size);
  if (result >= 0) return result;
  report_bad_keyword(context, argument, result);
  list_valid_keywords(keywords, values, value_size);
  // With a null action, or one that returns, the caller gets -1 for an ambiguous word too.
  if (failure_action) failure_action();
  return -1;
}
