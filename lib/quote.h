// SPDX-License-Identifier: MIT
// Quoting of names inside messages. The escaping styles show control
// characters, bytes that form no character and the invisible format
// characters (bidirectional controls, directional marks, the zero-width
// no-break space) as escapes. A quoted text lives in a numbered slot until
// the next quoting call with the same slot; no call changes errno. The first
// call sets the locale up (lib/i18n.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

// The styles the engine produces.
enum quoting_style : int {
  literal_quoting_style,
  shell_escape_quoting_style,
  shell_escape_always_quoting_style,
  c_quoting_style,
  locale_quoting_style,
  clocale_quoting_style,
  custom_quoting_style,
};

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
  const char* left_mark;     // custom style only
  const char* right_mark;
};

// The locale style into slot 0 / the given slot.
const char* quote_locale(const char* text);
const char* quote_locale_n(int slot, const char* text);
// Any style but custom (which aborts) into slot 0 / the given slot.
const char* quote_styled(quoting_style style, const char* text);
const char* quote_styled_n(int slot, quoting_style style, const char* text);
// As quote_styled_n, with ':' also forcing quotes.
const char* quote_styled_colon_n(int slot, quoting_style style, const char* text);

// The slot layer: quotes length bytes of text (SIZE_MAX: zero-terminated)
// into the slot's buffer and returns it.
const char* quote_into_slot(int slot, const char* text, size_t length,
                            const quoting_options* options);

// The engine: writes at most size bytes of the quoted form (plus a zero byte
// when there is room) and returns the full length of the quoted form.
size_t quote_into_buffer(char* buffer, size_t size, const char* text, size_t length,
                         quoting_style style, int flags, const uint32_t* extra_quoted,
                         const char* left_mark, const char* right_mark);

// The default quotation mark for message_id ("`" or "'") in style, from the
// locale's character set.
const char* locale_quote_mark(const char* message_id, quoting_style style);

// A file name quoted for a message in the shell-escape-always style, in slot 0
// or the given slot: the form every name in a diagnostic takes.
inline const char* quoted(int slot, const char* name) {
  return quote_styled_n(slot, shell_escape_always_quoting_style, name);
}
inline const char* quoted(const char* name) { return quoted(0, name); }
