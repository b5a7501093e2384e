// SPDX-License-Identifier: MIT
#include "src/condition/operands.h"

#include <stdarg.h>
#include <stdlib.h>

#include "lib/diagnostics.h"
#include "lib/diagnostics_internal.h"
#include "lib/i18n.h"
#include "lib/quote.h"

bool is_comparison_token(const char* operand) {
  static const char* const tokens[] = {"=",   "==",  "!=",  "<",   ">",   "-nt", "-ot",
                                       "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
  for (const char* token : tokens)
    if (strcmp(operand, token) == 0) return true;
  return false;
}

// The second character is not checked against the known tests, so "-q" and "--" pass too, while
// "-" and "-nt" do not.
bool is_dash_pair(const char* operand) {
  return operand[0] == '-' && operand[1] != '\0' && operand[2] == '\0';
}

void report_syntax_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted_error_v(0, 0, format, args);
  va_end(args);
  // Never returns, so value-returning callers may end with this call.
  exit(status_syntax_error);
}

void report_missing_argument(const operand_cursor& at) {
  // Names the last operand in the list, wherever the cursor stands.
  report_syntax_error(_("missing argument after %s"), quote_locale(at.operands[at.end - 1]));
}

void advance_expecting_more(operand_cursor& at) {
  // On return the cursor is on an existing operand, which callers read without another check.
  ++at.next;
  if (at_end(at)) report_missing_argument(at);
}
