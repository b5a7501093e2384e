// SPDX-License-Identifier: MIT
// The layers under lib/quote.h, for its tests: the slot table and the
// quoting engine with their options, and the locale's quotation marks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/quote.h"

// Flag bits of quoting_options.flags.
enum {
  QUOTE_DROP_ZERO_BYTES = 1,
};

// Bits in one word of quoting_options.extra_quoted.
constexpr int quote_set_word_bits = 32;

struct quoting_options {
  quoting_style style;
  int flags;
  // bit c % quote_set_word_bits of word c / quote_set_word_bits: byte c forces quoting
  uint32_t extra_quoted[256 / quote_set_word_bits];
};

// The slot layer: quotes length bytes of text (SIZE_MAX: zero-terminated)
// into the slot's buffer, zero bytes dropped, and returns it.
const char* quote_into_slot(int slot, const char* text, size_t length,
                            const quoting_options* options);

// The engine: writes at most size bytes of the quoted form (plus a zero byte
// when there is room) and returns the full length of the quoted form. A
// style outside the enumeration aborts.
size_t quote_into_buffer(char* buffer, size_t size, const char* text, size_t length,
                         quoting_style style, int flags, const uint32_t* extra_quoted);

// The default quotation mark for message_id ("`" or "'") from the locale's
// character set.
const char* locale_quote_mark(const char* message_id);
