// SPDX-License-Identifier: MIT
// The primaries of test: unary file and string tests, binary string
// (equality and collation order), integer and file comparisons, integer validation, "-l" length operands and the
// comparison of decimal integers of any length. File tests never report a
// system error: a file that cannot be examined makes the primary false.
#pragma once

#include "src/condition/operands.h"

// The cursor is at a dash pair: consumes it and the operand after it and
// returns the unary primary's value ("%s: unary operator expected" for an
// unknown one).
bool apply_unary_test(operand_cursor& at);
// The cursor is at the left operand (or at the "-l" before it when
// left_is_length): consumes the whole binary primary and returns its value.
bool apply_comparison(operand_cursor& at, bool left_is_length);
// Returns operand's text from its "-" or first digit on (blanks around it
// allowed) or reports "invalid integer %s".
const char* validate_integer(const char* operand);
// Negative, zero or positive as a collates before, equal to or after b in
// the current locale's LC_COLLATE order (the "<" and ">" primaries).
int collate_strings(const char* a, const char* b);
// Negative, zero or positive as the integer written in a (an optional "-",
// digits, then anything but a digit) is below, equal to or above b's.
int compare_decimal_strings(const char* a, const char* b);
