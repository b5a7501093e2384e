// SPDX-License-Identifier: MIT
// xstrtoumax: strtoumax with strict checks and five result categories.
#include "lib/number.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "lib/check.h"
#include "lib/i18n.h"

namespace {

// True when byte is one of the tolerated suffix letters (never the zero
// byte that ends the text).
bool in_suffix_list(const char* valid_suffixes, char byte) {
  return byte != '\0' && strchr(valid_suffixes, byte) != nullptr;
}

}  // namespace

number_status xstrtoumax(const char* text, char** end, int base, uintmax_t* value,
                         const char* valid_suffixes) {
  int strtol_base = base;
  MARL_CHECK(0 <= strtol_base && strtol_base <= 36);
  char* local_end;
  char** stop = end ? end : &local_end;
  errno = 0;
  const unsigned char* scan = reinterpret_cast<const unsigned char*>(text);
  // strtoumax skips the same leading space, in the same locale.
  while (locale_isspace(*scan)) scan++;
  if (*scan == '-') {
    *stop = const_cast<char*>(text);
    return NUMBER_INVALID;
  }
  uintmax_t number = strtoumax(text, stop, base);
  int status = NUMBER_OK;
  if (*stop == text) {
    // No digits: only a leading suffix letter (meaning 1) may stand alone.
    if (!valid_suffixes || !in_suffix_list(valid_suffixes, **stop)) return NUMBER_INVALID;
    number = 1;
  } else if (errno != 0) {
    if (errno != ERANGE) return NUMBER_INVALID;
    status = NUMBER_OVERFLOW;
  }
  if (!valid_suffixes || **stop == '\0') {
    *value = number;
    return static_cast<number_status>(status);
  }
  // No suffix letter carries a multiplier in this system, so every trailing
  // byte is an invalid suffix.
  *value = number;
  return static_cast<number_status>(status | NUMBER_BAD_SUFFIX);
}
