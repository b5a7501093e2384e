// SPDX-License-Identifier: MIT
// Quoting of names inside messages. The escaping styles show control
// characters, bytes that form no character and the invisible format
// characters (bidirectional controls, directional marks, the zero-width
// no-break space) as escapes. A quoted text lives in a numbered slot until
// the next quoting call with the same slot; no call changes errno. The first
// call sets the locale up (lib/i18n.h).
#pragma once

// The styles the engine produces: shell-escape (the text as it is unless a
// shell would need quotes), shell-escape-always (always quoted for a
// shell) and locale (between the locale's quotation marks, with backslash
// escapes).
enum quoting_style : int {
  shell_escape_quoting_style,
  shell_escape_always_quoting_style,
  locale_quoting_style,
};

// The locale style into slot 0 / the given slot.
const char* quote_locale(const char* text);
const char* quote_locale_n(int slot, const char* text);
// The given style into the given slot.
const char* quote_styled_n(int slot, quoting_style style, const char* text);
// As quote_styled_n, with ':' also forcing quotes.
const char* quote_styled_colon_n(int slot, quoting_style style, const char* text);

// A file name quoted for a message in the shell-escape-always style, in slot 0
// or the given slot: the form every name in a diagnostic takes.
inline const char* quoted(int slot, const char* name) {
  return quote_styled_n(slot, shell_escape_always_quoting_style, name);
}
inline const char* quoted(const char* name) { return quoted(0, name); }
