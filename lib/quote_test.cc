// SPDX-License-Identifier: MIT
#include "lib/quote.h"
#include "lib/quote_internal.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/made_locale.h"

namespace {

// Runs the quoting engine and its slot layer through tables of inputs for several locales, then
// through checks of buffer limits, slot reuse, errno and aborts. A table row names a locale and an
// entry point; run_table selects the locale, quote_via makes the call, and the result is compared
// before the next call reuses slot 0. The locale and LOCPATH are state of the whole process, so
// the fixture resets them around its tests. Locales that may not be installed are made on the
// spot, and their tests are skipped when that fails.
#define LQ "\xe2\x80\x98"
// As macros the marks join neighbouring string literals. Keeping them separate literals also
// matters: written as one, the a in "\x98a" would be read as part of the hex escape.
#define RQ "\xe2\x80\x99"

// Which entry point a case goes through.
enum entry { LOCALE, ALWAYS, ESCAPE, ESCAPE_COLON };

// The input reaches quote_via through c_str(), so a zero byte would end it early; texts with zero
// bytes are tested through quote_into_slot and quote_into_buffer, which take a length.
struct quote_case {
  const char* locale;
  entry via;
  std::string input;
  std::string expected;
};

// Each route ends in slot 0, so the returned pointer shows this text only until the next call
// here.
const char* quote_via(entry via, const char* text) {
  switch (via) {
    case LOCALE: return quote_locale(text);
    case ALWAYS: return quote_styled_n(0, shell_escape_always_quoting_style, text);
    case ESCAPE: return quote_styled_n(0, shell_escape_quoting_style, text);
    case ESCAPE_COLON: return quote_styled_colon_n(0, shell_escape_quoting_style, text);
  }
  return nullptr;
}

class QuoteTest : public ::testing::Test {
 protected:
  // gettext consults LANGUAGE and could return a translated quotation mark; LOCPATH changes where
  // the C library looks for locales. Both must be out of the way before a locale is selected.
  void SetUp() override {
    unsetenv("LANGUAGE");
    unsetenv("LOCPATH");
  }
  // Tests with made locales set LOCPATH, and neither it nor their locale may carry over into the
  // next test.
  void TearDown() override {
    unsetenv("LOCPATH");
    setlocale(LC_ALL, "C");
  }
  // Returns void because ASSERT_NE returns from the enclosing function on failure. It leaves only
  // this helper, not the test that called it.
  void use_locale(const char* name) {
    ASSERT_NE(setlocale(LC_ALL, name), nullptr) << "locale " << name << " is not available";
  }
  void run_table(const quote_case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const quote_case& c = cases[i];
      // Selecting the locale for every row lets rows of different locales stand in one table in
      // any order.
      use_locale(c.locale);
      EXPECT_EQ(quote_via(c.via, c.input.c_str()), c.expected)
          << "case " << i << " in " << c.locale << ", input \"" << c.input << "\"";
    }
  }
};

// Only the closing mark is escaped inside the text. In C both marks are an apostrophe, so it's
// gains a backslash; in UTF-8 it does not, while an inner RQ does and an inner LQ does not. Bytes
// that decode to nothing printable appear in octal: \xc3 before x is invalid and gives \303 alone,
// the cut-off \xe2\x80 gives \342\200, and \xc2\x85 decodes but is a control character, so both
// its bytes are escaped.
const quote_case locale_cases[] = {
    {"C", LOCALE, "a b", "'a b'"},
    {"C", LOCALE, "it's", "'it\\'s'"},
    {"C", LOCALE, "a\nb", "'a\\nb'"},
    {"C", LOCALE, "\x80", "'\\200'"},
    {"C", LOCALE, "a\\b", "'a\\\\b'"},
    {"C", LOCALE, "", "''"},
    {"C", LOCALE, "\a\b\f\r\t\v", "'\\a\\b\\f\\r\\t\\v'"},
    {"C", LOCALE, "\x01\x7f", "'\\001\\177'"},
    {"C", LOCALE, "\"x\" `y`", "'\"x\" `y`'"},
    {"C", LOCALE, "$HOME;*?", "'$HOME;*?'"},
    {"C", LOCALE, "caf\xc3\xa9", "'caf\\303\\251'"},
    {"POSIX", LOCALE, "it's", "'it\\'s'"},
    {"C.UTF-8", LOCALE, "a b", LQ "a b" RQ},
    {"C.UTF-8", LOCALE, "it's", LQ "it's" RQ},
    {"C.UTF-8", LOCALE, "x" RQ "y", LQ "x\\" RQ "y" RQ},
    {"C.UTF-8", LOCALE, "x" LQ "y", LQ "x" LQ "y" RQ},
    {"C.UTF-8", LOCALE, "caf\xc3\xa9", LQ "caf\xc3\xa9" RQ},
    {"C.UTF-8", LOCALE, "\xf0\x9f\x98\x80", LQ "\xf0\x9f\x98\x80" RQ},
    {"C.UTF-8", LOCALE, "a\xc3", LQ "a\\303" RQ},
    {"C.UTF-8", LOCALE, "\xc3x", LQ "\\303x" RQ},
    {"C.UTF-8", LOCALE, "a\xe2\x80", LQ "a\\342\\200" RQ},
    {"C.UTF-8", LOCALE, "\x80z", LQ "\\200z" RQ},
    {"C.UTF-8", LOCALE, "\xc2\x85", LQ "\\302\\205" RQ},
    {"C.UTF-8", LOCALE, "a\nb\\", LQ "a\\nb\\\\" RQ},
};

TEST_F(QuoteTest, LocaleStyle) { run_table(locale_cases, std::size(locale_cases)); }

// A newline closes the single quotes and opens a $'...' section, and the next printable character
// closes that again: a, newline, b gives 'a'$'\n''b'. Adjacent unprintable bytes share one
// section. A text with an apostrophe becomes the shorter double-quoted form only if everything
// else in it is harmless there: don't qualifies, don't$ does not, and # or ~ qualifies only as the
// first character.
const quote_case always_cases[] = {
    {"C", ALWAYS, "a b", "'a b'"},
    {"C", ALWAYS, "", "''"},
    {"C", ALWAYS, "a\nb", "'a'$'\\n''b'"},
    {"C", ALWAYS, "don't", "\"don't\""},
    {"C", ALWAYS, "it's a", "\"it's a\""},
    {"C", ALWAYS, "don't$", "'don'\\''t$'"},
    {"C", ALWAYS, "\x80", "''$'\\200'"},
    {"C", ALWAYS, "a\\b", "'a\\b'"},
    {"C", ALWAYS, "a\x01\x02z", "'a'$'\\001\\002''z'"},
    {"C", ALWAYS, "a\t", "'a'$'\\t'"},
    {"C", ALWAYS, "a\n'", "'a'$'\\n'\\'''"},
    {"C", ALWAYS, "'", "\"'\""},
    {"C", ALWAYS, "#it's", "\"#it's\""},
    {"C", ALWAYS, "it's#", "'it'\\''s#'"},
    {"C", ALWAYS, "~it's", "\"~it's\""},
    {"C", ALWAYS, "it's~", "'it'\\''s~'"},
    {"C", ALWAYS, "it's@home", "\"it's@home\""},
    {"C", ALWAYS, "Az09%+,-./:]_ 's", "\"Az09%+,-./:]_ 's\""},
    {"C", ALWAYS, "it's\n", "'it'\\''s'$'\\n'"},
    {"C", ALWAYS, "{", "'{'"},
    {"C", ALWAYS, "$(rm -rf ~)", "'$(rm -rf ~)'"},
    {"C", ALWAYS, "\xc3\xa9's", "''$'\\303\\251'\\''s'"},
    {"C.UTF-8", ALWAYS, "\xc3\xa9's", "\"\xc3\xa9's\""},
    {"C.UTF-8", ALWAYS, "a\xc3", "'a'$'\\303'"},
    {"C.UTF-8", ALWAYS, "caf\xc3\xa9\n", "'caf\xc3\xa9'$'\\n'"},
    {"C.UTF-8", ALWAYS, RQ, "'" RQ "'"},
    {"C.UTF-8", ALWAYS, "\x80\x80x", "''$'\\200\\200''x'"},
};

TEST_F(QuoteTest, ShellEscapeAlwaysStyle) { run_table(always_cases, std::size(always_cases)); }

TEST_F(QuoteTest, ApostropheFallbackRefusedBySpecialCharacters) {
  use_locale("C");
  // The characters of shell_special plus backslash and question mark, which
  // harmless_in_double_quotes refuses separately.
  for (const char* p = "!$&()*;<=>[^|\\?\"`"; *p != '\0'; ++p) {
    std::string input = std::string("x'") + *p;
    // The apostrophe closes the quotes, stands escaped and reopens them, so x'$ becomes 'x'\''$'.
    std::string expected = std::string("'x'\\''") + *p + "'";
    EXPECT_EQ(quote_styled_n(0, shell_escape_always_quoting_style, input.c_str()), expected);
  }
}

// The text stays bare unless a character forces quotes, and the position can decide: # and ~ count
// only at the start, a brace only when it is the whole text. An empty text gets '' so that it
// remains a word. The colon variant only adds a reason to quote; it does not rule out double
// quotes, hence "a:b's".
const quote_case escape_cases[] = {
    {"C", ESCAPE, "file.txt", "file.txt"},
    {"C", ESCAPE, "a:b", "a:b"},
    {"C", ESCAPE_COLON, "a:b", "'a:b'"},
    {"C", ESCAPE_COLON, "a:b's", "\"a:b's\""},
    {"C", ESCAPE_COLON, "ab", "ab"},
    {"C", ESCAPE, "", "''"},
    {"C", ESCAPE_COLON, "", "''"},
    {"C", ESCAPE, "#x", "'#x'"},
    {"C", ESCAPE, "x#y", "x#y"},
    {"C", ESCAPE, "~x", "'~x'"},
    {"C", ESCAPE, "x~", "x~"},
    {"C", ESCAPE, "{", "'{'"},
    {"C", ESCAPE, "}", "'}'"},
    {"C", ESCAPE, "{}", "{}"},
    {"C", ESCAPE, "a{b}", "a{b}"},
    {"C", ESCAPE, "a b", "'a b'"},
    {"C", ESCAPE, "it's", "\"it's\""},
    {"C", ESCAPE, "a\\b", "'a\\b'"},
    {"C", ESCAPE, "a?", "'a?'"},
    {"C", ESCAPE, "-_.,%+/@]", "-_.,%+/@]"},
    {"C", ESCAPE, "a\nb", "'a'$'\\n''b'"},
    {"C", ESCAPE, "caf\xc3\xa9", "'caf'$'\\303\\251'"},
    {"C.UTF-8", ESCAPE, "caf\xc3\xa9", "caf\xc3\xa9"},
    {"C.UTF-8", ESCAPE, RQ, RQ},
    {"C.UTF-8", ESCAPE, "\xc3", "''$'\\303'"},
    {"C.UTF-8", ESCAPE, "a\xe2\x80", "'a'$'\\342\\200'"},
};

TEST_F(QuoteTest, ShellEscapeStyle) { run_table(escape_cases, std::size(escape_cases)); }

TEST_F(QuoteTest, ShellEscapeQuotesEveryShellSpecialByte) {
  use_locale("C");
  // Backslash and question mark are absent because forces_quotes tests them apart from
  // shell_special; the table above covers them.
  for (const char* p = "!$&()*;<=>[^|\"`"; *p != '\0'; ++p) {
    std::string input = std::string("x") + *p;
    EXPECT_EQ(quote_styled_n(0, shell_escape_quoting_style, input.c_str()), "'" + input + "'");
  }
}

// Asks for the marks by character set directly, without the gettext lookup that quote_locale makes
// first.
TEST_F(QuoteTest, MarksOfTheLocaleCharacterSet) {
  use_locale("C");
  EXPECT_STREQ(locale_quote_mark("`"), "'");
  EXPECT_STREQ(locale_quote_mark("'"), "'");
  use_locale("C.UTF-8");
  EXPECT_STREQ(locale_quote_mark("`"), LQ);
  EXPECT_STREQ(locale_quote_mark("'"), RQ);
}

TEST_F(QuoteTest, DoubleByteCharacterSets) {
  test_support::locale_place gbk = test_support::made_locale("C", "GBK");
  test_support::locale_place gb18030 = test_support::made_locale("C", "GB18030");
  if (!gbk.why_not.empty() || !gb18030.why_not.empty())
    GTEST_SKIP() << gbk.why_not << gb18030.why_not;
  // Must be set before the locale is selected. Both locales are looked up under gbk.dir, so this
  // relies on made_locale placing them in one directory.
  setenv("LOCPATH", gbk.dir.c_str(), 1);
  // The marks of GB18030; U+4E57 is the bytes 81 5C there and in GBK, its
  // second byte a backslash; 81 40 (U+4E02) has a harmless second byte.
  use_locale("C.GB18030");
  EXPECT_STREQ(quote_locale("a"), "\xa1\xae" "a" "\xa1\xaf");
  // The bytes A1 AF inside the text are the closing mark itself, so a backslash goes before the
  // pair and the pair is then copied whole.
  EXPECT_STREQ(quote_locale("x\xa1\xafy"), "\xa1\xae" "x\\\xa1\xafy" "\xa1\xaf");
  EXPECT_STREQ(quote_styled_n(0, shell_escape_quoting_style, "\x81\x40"), "\x81\x40");
  // The character is printable, but its second byte 5C forces the quotes through
  // has_special_trail_byte.
  EXPECT_STREQ(quote_styled_n(0, shell_escape_quoting_style, "\x81\x5c"), "'\x81\x5c'");
  use_locale("C.GBK");
  // locale_quote_mark knows only UTF-8 and GB18030 by name; GBK falls through to the plain
  // apostrophe.
  EXPECT_STREQ(quote_locale("a"), "'a'");
  EXPECT_STREQ(quote_styled_n(0, shell_escape_quoting_style, "\x81\x40"), "\x81\x40");
  EXPECT_STREQ(quote_styled_n(0, shell_escape_quoting_style, "\x81\x5c"), "'\x81\x5c'");
  EXPECT_STREQ(quote_styled_n(0, shell_escape_quoting_style, "\x81\x60"), "'\x81\x60'");
  // With a harmless second byte the character does not stand in the way of the double-quoted form.
  EXPECT_STREQ(quote_styled_n(0, shell_escape_always_quoting_style, "it's\x81\x40"), "\"it's\x81\x40\"");
  // Between double quotes a shell would take the trailing backslash or grave
  // accent as its own, so these stay between single quotes.
  EXPECT_STREQ(quote_styled_n(0, shell_escape_always_quoting_style, "it's\x81\x5c"),
               "'it'\\''s\x81\x5c'");
  EXPECT_STREQ(quote_styled_n(0, shell_escape_always_quoting_style, "it's\x81\x60"),
               "'it'\\''s\x81\x60'");
}

// The UTF-8 bytes of code point c.
std::string utf8(char32_t c) {
  std::string bytes;
  // The three forms reach up to U+FFFF, enough for the code points used below. U+061C takes the
  // second form and gives D8 9C; U+202A takes the third and gives E2 80 AA.
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xc0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    bytes += static_cast<char>(0xe0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    bytes += static_cast<char>(0x80 | (c & 0x3f));
  }
  return bytes;
}

// A backslash and three octal digits for each byte.
std::string octal(const std::string& bytes) {
  std::string text;
  // The unsigned type keeps bytes from 0x80 up positive, so the top digit is at most 3: E2 gives
  // \342.
  for (unsigned char b : bytes) {
    text += '\\';
    text += static_cast<char>('0' + (b >> 6));
    text += static_cast<char>('0' + ((b >> 3) & 7));
    text += static_cast<char>('0' + (b & 7));
  }
  return text;
}

// The directional formatting characters, the marks and the zero-width
// no-break space are escaped as their bytes in every escaping style, in
// the selected locale; printable neighbours of theirs stay as they are.
void expect_invisible_format_characters_escaped(const char* locale) {
  const char32_t hidden[] = {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067,
                             0x2068, 0x2069, 0x200E, 0x200F, 0x061C, 0xFEFF};
  // Mostly characters next to or near a hidden range, such as U+202F just after U+202E, so that a
  // range that is too wide is caught. U+00E9 is an ordinary letter.
  const char32_t shown[] = {0x2010, 0x202F, 0x2070, 0x061B, 0xFEFC, 0x00E9};
  // Every name other than C is taken as a UTF-8 locale; a caller passing another character set
  // would get wrong expectations.
  bool utf8_locale = strcmp(locale, "C") != 0;
  std::string lq = utf8_locale ? LQ : "'", rq = utf8_locale ? RQ : "'";
  // One expected text serves both kinds of locale. In C each byte is unprintable by itself, in
  // UTF-8 the whole character is treated as hidden, and both give the same octal digits.
  for (char32_t c : hidden) {
    std::string name = "a";
    name.append(utf8(c)).append("b");
    std::string escaped = octal(utf8(c));
    std::string between_marks = lq;
    between_marks.append("a").append(escaped).append("b").append(rq);
    // The letters on both sides show the section being opened and closed: U+200E gives
    // 'a'$'\342\200\216''b'.
    std::string shell = "'a'$'";
    shell.append(escaped).append("''b'");
    const unsigned code = static_cast<unsigned>(c);
    EXPECT_EQ(quote_locale(name.c_str()), between_marks) << locale << " U+" << std::hex << code;
    EXPECT_EQ(quote_styled_n(0, shell_escape_always_quoting_style, name.c_str()), shell)
        << locale << " U+" << std::hex << code;
    EXPECT_EQ(quote_styled_n(0, shell_escape_quoting_style, name.c_str()), shell)
        << locale << " U+" << std::hex << code;
  }
  // In C the bytes of the shown characters are escaped as well, so they stay unchanged only in
  // UTF-8.
  if (!utf8_locale) return;
  for (char32_t c : shown) {
    std::string name = "a";
    name.append(utf8(c)).append("b");
    const unsigned code = static_cast<unsigned>(c);
    EXPECT_EQ(quote_locale(name.c_str()), lq + name + rq) << locale << " U+" << std::hex << code;
    EXPECT_EQ(quote_styled_n(0, shell_escape_quoting_style, name.c_str()), name)
        << locale << " U+" << std::hex << code;
  }
}

TEST_F(QuoteTest, InvisibleFormatCharactersAreEscaped) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    use_locale(locale);
    expect_invisible_format_characters_escaped(locale);
  }
}

// The expected marks are still those of UTF-8, so this holds while gettext finds no German
// translation for them.
TEST_F(QuoteTest, InvisibleFormatCharactersAreEscapedInAGermanLocale) {
  test_support::locale_place place = test_support::made_locale("de_DE", "UTF-8");
  if (!place.why_not.empty()) GTEST_SKIP() << place.why_not;
  setenv("LOCPATH", place.dir.c_str(), 1);
  use_locale("de_DE.UTF-8");
  expect_invisible_format_characters_escaped("de_DE.UTF-8");
}

TEST_F(QuoteTest, ZeroBytesAreDroppedBySlotsButNotByTheEngine) {
  use_locale("C");
  quoting_options options = {locale_quoting_style, 0, {}};
  // quote_into_slot adds QUOTE_DROP_ZERO_BYTES to the flags itself, so the 0 in options does not
  // matter here.
  EXPECT_STREQ(quote_into_slot(0, "a\0b", 3, &options), "'ab'");
  char buffer[32];
  // Without the flag the zero byte becomes \000: two marks, two letters and four escape bytes make
  // 8.
  EXPECT_EQ(quote_into_buffer(buffer, sizeof buffer, "a\0b", 3, locale_quoting_style, 0, nullptr),
            8u);
  EXPECT_STREQ(buffer, "'a\\000b'");
}

TEST_F(QuoteTest, EngineCountsWhatDoesNotFit) {
  use_locale("C");
  char buffer[8];
  // The filler shows which bytes the engine left alone.
  memset(buffer, 'Z', sizeof buffer);
  // Three bytes fill the space exactly, so no zero byte is written and buffer[3] keeps its Z. With
  // size 4 below, the terminator fits.
  EXPECT_EQ(quote_into_buffer(buffer, 3, "abc", SIZE_MAX, shell_escape_quoting_style, 0, nullptr),
            3u);
  EXPECT_EQ(std::string(buffer, 4), "abcZ");
  EXPECT_EQ(quote_into_buffer(buffer, 4, "abc", SIZE_MAX, shell_escape_quoting_style, 0, nullptr),
            3u);
  EXPECT_STREQ(buffer, "abc");
  // The fallback form is shorter than the first form that did not fit.
  EXPECT_EQ(quote_into_buffer(buffer, sizeof buffer, "a'b", SIZE_MAX,
                              shell_escape_always_quoting_style, 0, nullptr),
            5u);
  // The single-quoted form takes all 8 bytes and leaves no room for a terminator. quote_double
  // then restarts at length 0, so 5 bytes and a zero byte replace it.
  EXPECT_STREQ(buffer, "\"a'b\"");
  // With size 0 nothing is stored, so a null buffer is allowed and the call only measures.
  EXPECT_EQ(quote_into_buffer(nullptr, 0, "a\nb", SIZE_MAX, shell_escape_always_quoting_style, 0,
                              nullptr),
            strlen("'a'$'\\n''b'"));
}

TEST_F(QuoteTest, SlotsKeepTheirResultsUntilReused) {
  use_locale("C");
  const char* first = quote_locale_n(0, "one");
  const char* second = quote_styled_n(1, shell_escape_always_quoting_style, "two");
  EXPECT_STREQ(first, "'one'");
  EXPECT_STREQ(second, "'two'");
  // This is slot 0 again, so the text behind first is overwritten, while slot 1 is untouched.
  const char* third = quote_locale("three");
  EXPECT_STREQ(third, "'three'");
  EXPECT_STREQ(second, "'two'");
  // A far slot makes the ones before it; all keep their own results.
  const char* far = quote_locale_n(40, "far");
  EXPECT_STREQ(quote_locale_n(0, "zero"), "'zero'");
  // Growing the table moves the slot records, not the buffers they point to, so pointers handed
  // out earlier remain valid.
  EXPECT_STREQ(second, "'two'");
  EXPECT_STREQ(far, "'far'");
  // Slot 7 came into being with slot 40, with size 0 and no buffer. The first pass therefore only
  // measures, and the second writes into a new buffer.
  EXPECT_STREQ(quote_locale_n(7, "seven"), "'seven'");
}

TEST_F(QuoteTest, LongTextsGrowTheSlotBuffer) {
  use_locale("C");
  std::string long_name(1000, 'x');
  std::string longer(5000, '\n');
  // The quoted form has 1002 bytes, more than the 256 of the static buffer slot 0 starts with. The
  // 5000 newlines then need 10002 bytes and make it grow again.
  EXPECT_EQ(quote_locale(long_name.c_str()), "'" + long_name + "'");
  std::string expected = "'";
  for (int i = 0; i < 5000; ++i) expected += "\\n";
  EXPECT_EQ(quote_locale_n(0, longer.c_str()), expected + "'");
  // A short text reuses the large buffer; its own zero byte must cut off what the long one left
  // there.
  EXPECT_STREQ(quote_locale("short"), "'short'");
  EXPECT_EQ(quote_locale_n(3, long_name.c_str()), "'" + long_name + "'");
}

TEST_F(QuoteTest, ErrnoIsKept) {
  use_locale("C.UTF-8");
  // Every one of these bytes fails to decode, which makes mbrtowc set errno, and the octal form is
  // long enough to make a slot buffer grow.
  std::string big(3000, '\x80');
  const struct {
    int slot;
    const char* text;
  } calls[] = {{0, "a"}, {0, big.c_str()}, {9, "x"}, {12, big.c_str()}, {1, "\xc3"}};
  // Slots 9 and 12 can also make the table grow. Two different errno values per call keep a call
  // that stores one fixed value from passing by chance.
  for (const auto& call : calls) {
    errno = ENOENT;
    quote_styled_n(call.slot, shell_escape_always_quoting_style, call.text);
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    quote_locale_n(call.slot, call.text);
    EXPECT_EQ(errno, EACCES);
  }
  errno = EPERM;
  quote_styled_colon_n(20, shell_escape_quoting_style, big.c_str());
  EXPECT_EQ(errno, EPERM);
  // Calls the engine without the slot layer, which saves errno a second time and could hide a loss
  // here.
  char buffer[64];
  errno = ENOTDIR;
  quote_into_buffer(buffer, sizeof buffer, "\x80\xc3", SIZE_MAX, locale_quoting_style, 0, nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

// EXPECT_EXIT runs each call in a child process, so the abort does not end the test program.
// INT_MAX is refused because slot n needs a table of n + 1 slots, a count that must fit in an int.
// The unknown style passes the slot checks and aborts in the engine's switch.
TEST(QuoteDeathTest, BadSlotNumbersAndAStyleOutsideTheEnumerationAbort) {
  quoting_options options = {locale_quoting_style, 0, {}};
  EXPECT_EXIT(quote_into_slot(-1, "a", SIZE_MAX, &options), ::testing::KilledBySignal(SIGABRT),
              "");
  EXPECT_EXIT(quote_into_slot(INT_MAX, "a", SIZE_MAX, &options),
              ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(quote_styled_n(0, static_cast<quoting_style>(11), "a"),
              ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
