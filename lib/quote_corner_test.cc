// SPDX-License-Identifier: MIT
// Corners of the quoting engine: zero bytes inside the shell styles, and
// control bytes and DEL in a multibyte locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdint.h>

#include <string>

#include "lib/quote.h"
#include "lib/quote_internal.h"

namespace {

class QuoteCorner : public ::testing::Test {
 protected:
  void TearDown() override { setlocale(LC_ALL, "C"); }
};

// Quotes length bytes of text through a slot (which drops zero bytes).
std::string through_slot(quoting_style style, const char* text, size_t length) {
  quoting_options options = {style, 0, {}};
  return quote_into_slot(0, text, length, &options);
}

TEST_F(QuoteCorner, ZeroBytesAreDroppedInTheShellStyles) {
  ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
  EXPECT_EQ(through_slot(shell_escape_quoting_style, "a\0b", 3), "ab");
  EXPECT_EQ(through_slot(shell_escape_quoting_style, "a\0 b", 4), "'a b'");
  EXPECT_EQ(through_slot(shell_escape_always_quoting_style, "a\0b", 3), "'ab'");
  // The double-quote form of a text with an apostrophe drops them too.
  EXPECT_EQ(through_slot(shell_escape_always_quoting_style, "it's\0", 5), "\"it's\"");
}

TEST_F(QuoteCorner, ControlBytesAndDeleteAreEscapedInEveryLocale) {
  struct control_case {
    quoting_style style;
    const char* text;
    const char* expected;
  } cases[] = {
      {shell_escape_always_quoting_style, "\x01", "''$'\\001'"},
      {shell_escape_always_quoting_style, "a\x7f", "'a'$'\\177'"},
      {shell_escape_quoting_style, "\x1f", "''$'\\037'"},
      {shell_escape_quoting_style, "\x7f" "b", "''$'\\177''b'"},
      {locale_quoting_style, "\x01\x7f", "'\\001\\177'"},
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ASSERT_NE(setlocale(LC_ALL, locale), nullptr) << locale;
    for (const control_case& c : cases) {
      std::string expected = c.expected;
      if (c.style == locale_quoting_style && std::string(locale) == "C.UTF-8")
        expected = "\xe2\x80\x98" + expected.substr(1, expected.size() - 2) + "\xe2\x80\x99";
      EXPECT_EQ(quote_styled_n(0, c.style, c.text), expected) << locale << " " << c.text;
    }
  }
}

}  // namespace
