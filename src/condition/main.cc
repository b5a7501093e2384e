// SPDX-License-Identifier: MIT
// test: evaluates the conditional expression given as its operands and
// answers through its exit status: 0 true, 1 false, 2 syntax error. Under
// the name "[" it wants "]" as its last operand.
#include <stdlib.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/stream_close.h"
#include "src/condition/bracket.h"
#include "src/condition/expression.h"
#include "src/condition/operands.h"

int main(int argc, char** argv) {
  record_program_name(argv[0]);
  defer_locale_setup();
  failure_status = status_syntax_error;
  atexit(close_standard_output);
  if (is_bracket_name(argv[0], MARL_PROGRAM_PREFIX)) return evaluate_bracketed(argc, argv);
  return evaluate_operands(argc, argv);
}
