// SPDX-License-Identifier: MIT
#include "lib/number.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>

namespace {

// Checks xstrtoumax with tables of texts, with death tests for bad bases, and with random texts
// whose base-10 results are compared with decimal_expectation, a small separate parser. A value is
// compared only when the status is not NUMBER_INVALID, and the random test bounds the end pointer
// under the same rule. In the first table base 0 lets the prefix choose the base: 0x10 gives 16
// and 010 gives 8, while 08 stops after its 0, since 8 is no octal digit.
TEST(NumberTest, IdTextsInBaseZeroWithTheEmptySuffixList) {
  struct {
    const char* text;
    number_status status;
    uintmax_t value;  // checked unless the status is NUMBER_INVALID
  } cases[] = {
      {"0x10", NUMBER_OK, 16},
      {"0X1f", NUMBER_OK, 31},
      {"010", NUMBER_OK, 8},
      {"+5", NUMBER_OK, 5},
      {" 7", NUMBER_OK, 7},
      {"\t\n 9", NUMBER_OK, 9},
      {"0", NUMBER_OK, 0},
      {"4294967296", NUMBER_OK, 4294967296u},
      {"18446744073709551615", NUMBER_OK, UINTMAX_MAX},
      {"18446744073709551616", NUMBER_OVERFLOW, UINTMAX_MAX},
      {"12abc", NUMBER_BAD_SUFFIX, 12},
      {"7 ", NUMBER_BAD_SUFFIX, 7},
      {"0x", NUMBER_BAD_SUFFIX, 0},
      {"08", NUMBER_BAD_SUFFIX, 0},
      {"99999999999999999999k", NUMBER_BAD_SUFFIX_OVERFLOW, UINTMAX_MAX},
      {"-0", NUMBER_INVALID, 0},
      {" -1", NUMBER_INVALID, 0},
      {"-18446744073709551616", NUMBER_INVALID, 0},
      {"", NUMBER_INVALID, 0},
      {"  ", NUMBER_INVALID, 0},
      {"abc", NUMBER_INVALID, 0},
      {"+", NUMBER_INVALID, 0},
      {"+-1", NUMBER_INVALID, 0},
  };
  for (const auto& c : cases) {
    uintmax_t value = 12345;
    EXPECT_EQ(xstrtoumax(c.text, nullptr, 0, &value, ""), c.status) << c.text;
    if (c.status != NUMBER_INVALID) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

// The end pointer is expected to be set for a bad suffix too: 12abc leaves it at offset 2, just
// past the digits.
TEST(NumberTest, OtherBasesSuffixListsAndTheEndPointer) {
  struct {
    const char* text;
    int base;
    const char* suffixes;
    number_status status;
    uintmax_t value;
    size_t end_offset;
  } cases[] = {
      {"ff", 16, "", NUMBER_OK, 255, 2},
      {"z", 36, "", NUMBER_OK, 35, 1},
      {"010", 10, "", NUMBER_OK, 10, 3},
      {"12abc", 10, nullptr, NUMBER_OK, 12, 2},  // no list: the caller judges the rest
      {"12abc", 10, "", NUMBER_BAD_SUFFIX, 12, 2},
      {"12k", 10, "kM", NUMBER_BAD_SUFFIX, 12, 2},  // no suffix carries a multiplier
      {"12", 10, "kM", NUMBER_OK, 12, 2},
  };
  for (const auto& c : cases) {
    uintmax_t value = 0;
    char* end = nullptr;
    EXPECT_EQ(xstrtoumax(c.text, &end, c.base, &value, c.suffixes), c.status) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end_offset) << c.text;
  }
  // Without a digit the result is NUMBER_INVALID, whether or not a suffix list is given.
  uintmax_t value = 0;
  EXPECT_EQ(xstrtoumax("k", nullptr, 10, &value, ""), NUMBER_INVALID);
  EXPECT_EQ(xstrtoumax("", nullptr, 10, &value, "kM"), NUMBER_INVALID);
}

TEST(NumberDeathTest, BaseOutsideZeroToThirtySixIsAnAssertion) {
  uintmax_t value;
  // EXPECT_DEATH matches this as a regular expression against what the dying child prints, so it
  // follows the file name, function name and wording of the assertion.
  const char* message =
      "lib/number.cc:[0-9]+: xstrtoumax: Assertion `0 <= strtol_base && strtol_base <= 36' failed";
  EXPECT_DEATH(xstrtoumax("1", nullptr, 37, &value, ""), message);
  EXPECT_DEATH(xstrtoumax("1", nullptr, -1, &value, ""), message);
}

// The expected category of a base-10 text from first principles: blanks,
// an optional plus, decimal digits (saturating), then anything else.
number_status decimal_expectation(const std::string& text, uintmax_t* value) {
  size_t i = 0;
  while (i < text.size() && strchr(" \t\n\v\f\r", text[i]) && text[i]) i++;
  if (i < text.size() && text[i] == '+') i++;
  // Remembers where digits must begin; if i has not moved after the loop, there was no number.
  size_t digits = i;
  bool overflow = false;
  unsigned __int128 number = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
    // Clamping at each step keeps the 128-bit product small however long the text is. A clamped
    // number exceeds the limit again at the next digit, so it stays at UINTMAX_MAX.
    if (number > UINTMAX_MAX) {
      overflow = true;
      number = UINTMAX_MAX;
    }
    i++;
  }
  // Leaves *value unset. A minus sign also ends here, because only a plus is skipped above.
  if (i == digits) return NUMBER_INVALID;
  *value = static_cast<uintmax_t>(number);
  // The two conditions are combined with OR, so this relies on NUMBER_BAD_SUFFIX_OVERFLOW being
  // the OR of its two parts.
  int status = overflow ? NUMBER_OVERFLOW : NUMBER_OK;
  if (i < text.size()) status |= NUMBER_BAD_SUFFIX;
  return static_cast<number_status>(status);
}

TEST(NumberTest, RandomBytesNeverCrashAndDecimalResultsAgree) {
  // The fixed seed draws the same texts in each run, so a failure can be repeated.
  std::mt19937 random(31122026);
  const char alphabet[] = "0123456789      +-xX\t\nabfkzZ\x80\xff.";
  for (int round = 0; round < 50000; round++) {
    std::string text(random() % 30, '0');
    // Leaving out the terminator of the alphabet keeps zero bytes out of the text, so its C string
    // length equals text.size().
    for (char& c : text) c = alphabet[random() % (sizeof alphabet - 1)];
    // A heap block of exactly the needed size lets a memory checker notice a read past the zero
    // byte.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    memcpy(exact.get(), text.c_str(), text.size() + 1);
    int base = static_cast<int>(random() % 37);
    const char* lists[] = {nullptr, "", "kM"};
    const char* suffixes = lists[random() % 3];
    uintmax_t value = 0;
    char* end = nullptr;
    number_status status = xstrtoumax(exact.get(), &end, base, &value, suffixes);
    SCOPED_TRACE(text);
    ASSERT_GE(status, NUMBER_OK);
    ASSERT_LE(status, NUMBER_INVALID);
    // These three are the only blanks in the alphabet. A minus after them must be refused in every
    // base.
    size_t blanks = text.find_first_not_of(" \t\n");
    if (blanks != std::string::npos && text[blanks] == '-') {
      EXPECT_EQ(status, NUMBER_INVALID);
    }
    if (status != NUMBER_INVALID) {
      ASSERT_GE(end, exact.get());
      ASSERT_LE(end, exact.get() + text.size());
    }
    // A null list accepts trailing text, which decimal_expectation reports as a bad suffix, so
    // only the empty list is comparable. That is about 1 round in 111, or some 450 of the 50000.
    if (base == 10 && suffixes && suffixes[0] == '\0') {
      uintmax_t expected = 0;
      number_status expected_status = decimal_expectation(text, &expected);
      EXPECT_EQ(status, expected_status);
      if (expected_status != NUMBER_INVALID) {
        EXPECT_EQ(value, expected);
      }
    }
  }
}

}  // namespace
