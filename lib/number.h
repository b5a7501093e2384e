// SPDX-License-Identifier: MIT
// The strict unsigned number parser used for numeric option arguments (user
// and group IDs): no negative numbers, no trailing garbage, overflow
// reported rather than wrapped.
#pragma once

#include <stdint.h>

// Result categories of xstrtoumax; the overflow bit combines with the
// invalid-suffix value.
enum number_status {
  NUMBER_OK = 0,                  // a valid number
  NUMBER_OVERFLOW = 1,            // too large; the value is UINTMAX_MAX
  NUMBER_BAD_SUFFIX = 2,          // a valid number followed by other bytes
  NUMBER_BAD_SUFFIX_OVERFLOW = 3, // both of the above
  NUMBER_INVALID = 4,             // no number, a negative one, or a bad text
};

// Converts text in base (0 to 36; anything else is a programming error that
// aborts) with strtoumax rules into *value. end, when given, receives where
// the conversion stopped. valid_suffixes, when given, lists the suffix
// letters tolerated after the number; none carries a multiplier, so any
// trailing byte gives NUMBER_BAD_SUFFIX (or its overflow form).
number_status xstrtoumax(const char* text, char** end, int base, uintmax_t* value,
                         const char* valid_suffixes);
