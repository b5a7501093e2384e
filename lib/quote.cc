// SPDX-License-Identifier: MIT
// Quoting of names inside messages: the quoting engine, the locale's
// quotation marks and the slot table that holds quoted results.
#include "lib/quote.h"
#include "lib/quote_internal.h"

#include <ctype.h>
#include <errno.h>
#include <langinfo.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "lib/alloc.h"
#include "lib/i18n.h"

namespace {

// Bytes below this are ASCII; from space to tilde they are printable.
constexpr unsigned char ascii_limit = 0x80;
constexpr unsigned char first_printable_ascii = ' ';
constexpr unsigned char last_printable_ascii = '~';

// Locale names this long or longer count as unreadable.
constexpr size_t locale_name_limit = 257;

// Size of slot 0's static buffer.
constexpr size_t slot0_static_size = 256;

// Output of the engine: bytes past size are counted but not stored.
struct sink {
  char* buffer;
  size_t size;
  size_t length;
};

inline void put(sink& out, char c) {
  if (out.length < out.size) out.buffer[out.length] = c;
  ++out.length;
}

void put_bytes(sink& out, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) put(out, bytes[i]);
}

void put_text(sink& out, const char* text) { put_bytes(out, text, strlen(text)); }

// A backslash and three octal digits for byte c.
void put_octal(sink& out, unsigned char c) {
  put(out, '\\');
  put(out, static_cast<char>('0' + (c >> 6)));
  put(out, static_cast<char>('0' + ((c >> 3) & 7)));
  put(out, static_cast<char>('0' + (c & 7)));
}

void put_octal_bytes(sink& out, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) put_octal(out, static_cast<unsigned char>(bytes[i]));
}

// The escape letter of the seven control characters with one, else 0.
char control_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

// The text being quoted and how to split it into characters.
struct text_view {
  const char* bytes;
  size_t length;
  bool multibyte;  // MB_CUR_MAX > 1: decode with mbrtowc
};

// One character of the text: its byte count and whether it is printable.
struct character {
  size_t length;
  bool printable;
};

// True in the locales whose decoder treats an undecodable byte as a
// character of its own value: LC_CTYPE named "C" or "POSIX", or a name that
// cannot be read or is locale_name_limit bytes or longer.
bool bytes_are_characters() {
  const char* name = setlocale(LC_CTYPE, nullptr);
  if (name == nullptr || strnlen(name, locale_name_limit) >= locale_name_limit) return true;
  return strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0;
}

// The invisible format characters that can make a name read as another:
// the bidirectional embeddings and overrides (U+202A-U+202E), isolates
// (U+2066-U+2069), the left-to-right and right-to-left marks (U+200E,
// U+200F), the Arabic letter mark (U+061C) and the zero-width no-break space
// (U+FEFF). The C library calls them printable; names show them escaped, like
// control characters. (wchar_t holds the character's code point in every
// locale of the C library.)
bool is_hidden_format(wint_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C || c == 0xFEFF;
}

// Decodes the multibyte character at the start of bytes[0..count).
character decode_multibyte(const char* bytes, size_t count) {
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t length = 0;
  bool printable = true;
  do {
    wchar_t wide;
    size_t used = mbrtowc(&wide, bytes + length, count - length, &state);
    if (used == static_cast<size_t>(-1)) {
      if (length != 0) return {length, false};
      if (bytes_are_characters()) return {1, iswprint(static_cast<unsigned char>(bytes[0])) != 0};
      return {1, false};
    }
    if (used == static_cast<size_t>(-2)) return {count, false};
    if (used == 0) used = 1;
    wint_t decoded = static_cast<wint_t>(wide);
    if (!iswprint(decoded) || is_hidden_format(decoded)) printable = false;
    length += used;
  } while (!mbsinit(&state) && length < count);
  return {length, printable};
}

// The character at position i of text.
inline character character_at(const text_view& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text.bytes[i]);
  if (!text.multibyte) return {1, isprint(c) != 0};
  if (c < ascii_limit) return {1, c >= first_printable_ascii && c <= last_printable_ascii};
  return decode_multibyte(text.bytes + i, text.length - i);
}

inline bool drops(const text_view& text, size_t i, int flags) {
  return text.bytes[i] == '\0' && (flags & QUOTE_DROP_ZERO_BYTES);
}

// A byte that a later byte of a multibyte character must not be, since a
// shell reading byte by byte would take it as special.
bool shell_special_trail_byte(unsigned char c) {
  return c == '[' || c == '\\' || c == '^' || c == '|' || c == '`';
}

bool has_special_trail_byte(const char* bytes, size_t length) {
  for (size_t i = 1; i < length; ++i)
    if (shell_special_trail_byte(static_cast<unsigned char>(bytes[i]))) return true;
  return false;
}

// The bytes that a shell treats specially wherever they appear.
bool shell_special(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '(': case ')': case '*': case ';':
    case '<': case '=': case '>': case '[': case '^': case '|': case '"': case '`':
      return true;
    default:
      return false;
  }
}

// Whether the printable character at position i may stand between double
// quotes unchanged (the apostrophe fallback of the shell styles).
bool harmless_in_double_quotes(const text_view& text, size_t i, size_t length) {
  if (length > 1) return !has_special_trail_byte(text.bytes + i, length);
  unsigned char c = static_cast<unsigned char>(text.bytes[i]);
  if (shell_special(c) || c == '\\' || c == '?') return false;
  if (c == '#' || c == '~') return i == 0;
  if (c == '{' || c == '}') return text.length == 1;
  return true;
}

// The "c" form used by the apostrophe fallback: the text between double
// quotes.
void quote_double(sink& out, const text_view& text, int flags) {
  out.length = 0;
  put(out, '"');
  for (size_t i = 0; i < text.length; ++i)
    if (!drops(text, i, flags)) put(out, text.bytes[i]);
  put(out, '"');
}

// The "shell-escape-always" style: single quotes, ANSI-C sections for
// control characters and unprintable bytes, the apostrophe fallback.
void quote_shell_escape_always(sink& out, const text_view& text, int flags) {
  out.length = 0;
  put(out, '\'');
  bool escape_open = false;
  bool apostrophe = false;
  bool harmless = true;
  for (size_t i = 0; i < text.length;) {
    if (drops(text, i, flags)) {
      ++i;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text.bytes[i]);
    if (c == '\'') {
      put_text(out, "'\\''");
      escape_open = false;
      apostrophe = true;
      ++i;
      continue;
    }
    char letter = control_letter(c);
    character ch = letter ? character{1, false} : character_at(text, i);
    if (!ch.printable) {
      harmless = false;
      if (!escape_open) {
        put_text(out, "'$'");
        escape_open = true;
      }
      if (letter) {
        put(out, '\\');
        put(out, letter);
      } else {
        put_octal_bytes(out, text.bytes + i, ch.length);
      }
    } else {
      if (escape_open) {
        put_text(out, "''");
        escape_open = false;
      }
      put_bytes(out, text.bytes + i, ch.length);
      if (harmless && !harmless_in_double_quotes(text, i, ch.length)) harmless = false;
    }
    i += ch.length;
  }
  put(out, '\'');
  if (apostrophe && harmless) quote_double(out, text, flags);
}

inline bool in_set(const uint32_t* set, unsigned char c) {
  return set != nullptr && ((set[c / quote_set_word_bits] >> (c % quote_set_word_bits)) & 1);
}

// Whether the character at position i forces the "shell-escape" style to
// quote the text.
bool forces_quotes(const text_view& text, size_t i, const character& ch,
                   const uint32_t* extra_quoted) {
  unsigned char c = static_cast<unsigned char>(text.bytes[i]);
  if (!ch.printable) return true;
  for (size_t k = 0; k < ch.length; ++k)
    if (in_set(extra_quoted, static_cast<unsigned char>(text.bytes[i + k]))) return true;
  if (ch.length > 1) return has_special_trail_byte(text.bytes + i, ch.length);
  if (shell_special(c) || c == ' ' || c == '\'' || c == '\\' || c == '?') return true;
  if (c == '#' || c == '~') return i == 0;
  if (c == '{' || c == '}') return text.length == 1;
  return false;
}

// The "shell-escape" style: the text unchanged when nothing in it needs
// quoting, else the "shell-escape-always" form.
void quote_shell_escape(sink& out, const text_view& text, int flags,
                        const uint32_t* extra_quoted) {
  for (size_t i = 0; i < text.length;) {
    if (drops(text, i, flags)) {
      ++i;
      continue;
    }
    character ch = character_at(text, i);
    if (forces_quotes(text, i, ch, extra_quoted)) {
      quote_shell_escape_always(out, text, flags);
      return;
    }
    put_bytes(out, text.bytes + i, ch.length);
    i += ch.length;
  }
  if (out.length == 0) quote_shell_escape_always(out, text, flags);
}

// The quoted form between left and right marks with backslash escapes (the
// "locale" style).
void quote_between_marks(sink& out, const text_view& text, int flags, const char* left,
                         const char* right) {
  size_t right_length = strlen(right);
  put_text(out, left);
  for (size_t i = 0; i < text.length;) {
    if (drops(text, i, flags)) {
      ++i;
      continue;
    }
    if (right_length != 0 && right_length <= text.length - i &&
        memcmp(text.bytes + i, right, right_length) == 0)
      put(out, '\\');
    unsigned char c = static_cast<unsigned char>(text.bytes[i]);
    if (char letter = control_letter(c)) {
      put(out, '\\');
      put(out, letter);
      ++i;
      continue;
    }
    if (c == '\\') {
      put(out, '\\');
      put(out, '\\');
      ++i;
      continue;
    }
    character ch = character_at(text, i);
    if (ch.printable)
      put_bytes(out, text.bytes + i, ch.length);
    else
      put_octal_bytes(out, text.bytes + i, ch.length);
    i += ch.length;
  }
  put_text(out, right);
}

// The translation of message_id in the text domain, else the locale's mark.
const char* quote_mark(const char* message_id) {
  const char* translation = gettext(message_id);
  return translation != message_id ? translation : locale_quote_mark(message_id);
}

inline char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when name starts with the letters of upper (either case), followed by
// exactly rest.
bool charset_is(const char* name, const char* upper, const char* rest) {
  for (; *upper != '\0'; ++upper, ++name)
    if (ascii_upper(*name) != *upper) return false;
  return strcmp(name, rest) == 0;
}

// Slot table: slot 0 starts with a static buffer, the vector with one
// static element.
struct slot {
  size_t size;
  char* buffer;
};

char slot0_buffer[slot0_static_size];
slot slot0 = {sizeof slot0_buffer, slot0_buffer};
slot* slots = &slot0;
int slot_count = 1;

// Makes slot number n exist.
void make_slot(int n) {
  bool static_vector = slots == &slot0;
  int64_t count = slot_count;
  slot* grown = static_cast<slot*>(grow_array(static_vector ? nullptr : slots, &count,
                                              int64_t{n} - slot_count + 1, INT_MAX,
                                              sizeof(slot)));
  if (static_vector) grown[0] = slot0;
  memset(grown + slot_count, 0, static_cast<size_t>(count - slot_count) * sizeof(slot));
  slots = grown;
  slot_count = static_cast<int>(count);
}

}  // namespace

const char* locale_quote_mark(const char* message_id) {
  need_locale();
  bool left = message_id[0] == '`';
  const char* charset = nl_langinfo(CODESET);
  if (charset == nullptr || *charset == '\0') charset = "ASCII";
  if (charset_is(charset, "UTF", "-8")) return left ? "\xe2\x80\x98" : "\xe2\x80\x99";
  if (charset_is(charset, "GB", "18030")) return left ? "\xa1\xae" : "\xa1\xaf";
  return "'";
}

size_t quote_into_buffer(char* buffer, size_t size, const char* text, size_t length,
                         quoting_style style, int flags, const uint32_t* extra_quoted) {
  int saved_errno = errno;  // mbrtowc sets it for undecodable bytes
  // The marks, the character classes and the decoding are the locale's.
  need_locale();
  if (length == SIZE_MAX) length = strlen(text);
  text_view view = {text, length, MB_CUR_MAX > 1};
  sink out = {buffer, size, 0};
  switch (style) {
    case shell_escape_quoting_style:
      quote_shell_escape(out, view, flags, extra_quoted);
      break;
    case shell_escape_always_quoting_style:
      quote_shell_escape_always(out, view, flags);
      break;
    case locale_quoting_style:
      quote_between_marks(out, view, flags, quote_mark("`"), quote_mark("'"));
      break;
    default:
      abort();
  }
  if (out.length < out.size) out.buffer[out.length] = '\0';
  errno = saved_errno;
  return out.length;
}

const char* quote_into_slot(int n, const char* text, size_t length,
                            const quoting_options* options) {
  int saved_errno = errno;
  if (n < 0 || n > INT_MAX - 1) abort();
  if (n >= slot_count) make_slot(n);
  slot& s = slots[n];
  int flags = options->flags | QUOTE_DROP_ZERO_BYTES;
  size_t quoted =
      quote_into_buffer(s.buffer, s.size, text, length, options->style, flags,
                        options->extra_quoted);
  if (quoted >= s.size) {
    s.size = quoted + 1;
    if (s.buffer != slot0_buffer) free(s.buffer);
    s.buffer = static_cast<char*>(checked_malloc(s.size));
    quote_into_buffer(s.buffer, s.size, text, length, options->style, flags,
                      options->extra_quoted);
  }
  errno = saved_errno;
  return s.buffer;
}

const char* quote_locale_n(int n, const char* text) {
  static const quoting_options locale_options = {locale_quoting_style, 0, {}};
  return quote_into_slot(n, text, SIZE_MAX, &locale_options);
}

const char* quote_locale(const char* text) { return quote_locale_n(0, text); }

const char* quote_styled_n(int n, quoting_style style, const char* text) {
  quoting_options options = {style, 0, {}};
  return quote_into_slot(n, text, SIZE_MAX, &options);
}

const char* quote_styled_colon_n(int n, quoting_style style, const char* text) {
  quoting_options options = {style, 0, {}};
  options.extra_quoted[':' / quote_set_word_bits] |= 1u << (':' % quote_set_word_bits);
  return quote_into_slot(n, text, SIZE_MAX, &options);
}
