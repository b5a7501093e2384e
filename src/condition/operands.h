// SPDX-License-Identifier: MIT
// test's operand list: the evaluator's position in it (a plain value handed
// to every step of the evaluation), the tokens the grammar is read by, and
// the syntax errors reported from it, which end the process with status 2.
#pragma once

#include <string.h>

// test's exit statuses.
inline constexpr int status_true = 0;
inline constexpr int status_false = 1;
inline constexpr int status_syntax_error = 2;

// Where the evaluation stands in the argument vector.
struct operand_cursor {
  char* const* operands;  // the argument vector: index 0 is the program name
  int end;                // the first index past the last operand
  int next;               // index of the next operand to consume; only moves forward
};

// True when the operand at index is exactly token (false past the end).
inline bool operand_is(const operand_cursor& at, int index, const char* token) {
  return index < at.end && strcmp(at.operands[index], token) == 0;
}
// True when every operand has been consumed.
inline bool at_end(const operand_cursor& at) { return at.next >= at.end; }

// True for the fourteen binary operators "=", "==", "!=", "<", ">", "-nt",
// "-ot", "-ef", "-eq", "-ne", "-lt", "-le", "-gt", "-ge" and nothing else.
bool is_comparison_token(const char* operand);
// True for an operand of exactly two bytes whose first byte is '-'.
bool is_dash_pair(const char* operand);

// Prints "<program>: <message>" built from format and ends the process with
// status 2. The format is expected to be looked up in the catalogue already.
[[noreturn]] void report_syntax_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// report_syntax_error("missing argument after %s") naming the last operand
// of the whole list.
[[noreturn]] void report_missing_argument(const operand_cursor& at);
// Advances past the next operand and reports a missing argument when that
// reaches the end.
void advance_expecting_more(operand_cursor& at);
