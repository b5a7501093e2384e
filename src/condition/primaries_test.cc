// SPDX-License-Identifier: MIT
// Unit tests of the primaries' helpers: the collation order of "<" and ">"
// in the POSIX locale and in one whose order is not that of the bytes,
// compare_decimal_strings over integers of any length and validate_integer's
// accepted forms and diagnostics.
#include "src/condition/primaries.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/made_locale.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

struct collation_case {
  std::vector<std::string> operands;  // one binary primary, "-l" on either side allowed
  bool in_c;                          // its value in the POSIX locale (byte order)
  bool in_german;                     // and in de_DE.UTF-8
};

// apply_comparison on operands (after a program name) must consume them all.
bool compare_operands(const std::vector<std::string>& operands) {
  std::vector<std::string> args = {"test"};
  args.insert(args.end(), operands.begin(), operands.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  operand_cursor at{argv.data(), static_cast<int>(argv.size()), 1};
  bool value = apply_comparison(at, operands[0] == "-l");
  EXPECT_EQ(at.next, at.end) << operands[0] << " " << operands[1] << " " << operands[2];
  return value;
}

TEST(CollationOrder, ByBytesInCByTheLocaleInGerman) {
  const collation_case cases[] = {
      {{"a", "<", "B"}, false, true},
      {{"B", "<", "a"}, true, false},
      {{"a", ">", "B"}, true, false},
      {{"B", ">", "a"}, false, true},
      {{"a", "<", "b"}, true, true},
      {{"\xc3\xa4", "<", "b"}, false, true},  // a-umlaut: byte 0xc3 in C, beside a in German
      {{"abc", "<", "abc"}, false, false},
      {{"abc", ">", "abc"}, false, false},
      {{"", "<", "a"}, true, true},
      {{"a", ">", ""}, true, true},
      {{"-l", "a", "<", "B"}, false, true},  // "-l" is skipped, as next to "="
      {{"B", "<", "-l", "a"}, true, false},
      {{"-l", "a", ">", "-l", "B"}, true, false},
  };
  ASSERT_STREQ(setlocale(LC_COLLATE, "C"), "C");
  for (const auto& c : cases) EXPECT_EQ(compare_operands(c.operands), c.in_c) << c.operands[1];
  EXPECT_EQ(collate_strings("abc", "abc"), 0);

  test_support::locale_place place = test_support::made_locale("de_DE", "UTF-8");
  if (!place.why_not.empty()) GTEST_SKIP() << place.why_not;
  setenv("LOCPATH", place.dir.c_str(), 1);
  ASSERT_NE(setlocale(LC_COLLATE, "de_DE.UTF-8"), nullptr);
  for (const auto& c : cases) EXPECT_EQ(compare_operands(c.operands), c.in_german) << c.operands[1];
  EXPECT_EQ(collate_strings("abc", "abc"), 0);
  setlocale(LC_COLLATE, "C");
  unsetenv("LOCPATH");
}

struct compare_case {
  const char* a;
  const char* b;
  int expected;  // sign of the result
};

TEST(CompareDecimalStrings, OrdersIntegersOfAnyLength) {
  const compare_case cases[] = {
      {"0", "0", 0},        {"-0", "0", 0},       {"0", "-0", 0},       {"000", "-000", 0},
      {"-0", "-0", 0},      {"007", "7", 0},      {"7", "007", 0},      {"1", "2", -1},
      {"2", "1", 1},        {"10", "9", 1},       {"9", "10", -1},      {"100", "099", 1},
      {"-1", "0", -1},      {"0", "-1", 1},       {"-1", "-0", -1},     {"-0", "-1", 1},
      {"-0", "5", -1},      {"5", "-0", 1},       {"-10", "-9", -1},    {"-9", "-10", 1},
      {"-12", "-13", 1},    {"-13", "-12", -1},   {"-5", "5", -1},      {"5", "-5", 1},
      {"12 ", "12", 0},     {"12\t ", "12  ", 0}, {"12 ", "13", -1},    {"-0 ", "0\t", 0},
      {"99999999999999999999999", "99999999999999999999998", 1},
      {"99999999999999999999998", "99999999999999999999999", -1},
      {"-99999999999999999999999", "-99999999999999999999998", -1},
      {"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567891", -1},
      {"1234567890123456789012345678901234567890", "0001234567890123456789012345678901234567890", 0},
      {"100000000000000000000000000000000000000", "99999999999999999999999999999999999999", 1},
      {"-100000000000000000000000000000000000000", "-99999999999999999999999999999999999999", -1},
      {"18446744073709551616", "18446744073709551615", 1},
      {"-9223372036854775809", "-9223372036854775808", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sign(compare_decimal_strings(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(CompareDecimalStrings, HugeIntegersWithoutConversion) {
  std::string a(100000, '9'), b(100000, '9');
  b.back() = '8';
  EXPECT_GT(compare_decimal_strings(a.c_str(), b.c_str()), 0);
  EXPECT_LT(compare_decimal_strings(("-" + a).c_str(), ("-" + b).c_str()), 0);
  EXPECT_EQ(compare_decimal_strings(("000" + a).c_str(), a.c_str()), 0);
  EXPECT_GT(compare_decimal_strings(("1" + b).c_str(), a.c_str()), 0);
}

TEST(ValidateInteger, ReturnsTextFromSignOrFirstDigit) {
  struct valid_case {
    const char* operand;
    const char* result;
  } cases[] = {
      {"12", "12"},   {" 12 ", "12 "}, {"\t7\t", "7\t"}, {"+12", "12"},  {"-5", "-5"},
      {"  -5", "-5"}, {"0", "0"},      {"-0", "-0"},     {"+0", "0"},    {"007", "007"},
      {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto& c : cases) EXPECT_STREQ(validate_integer(c.operand), c.result) << c.operand;
}

TEST(ValidateIntegerDeathTest, ReportsInvalidIntegers) {
  const char* const invalid[] = {"",    " ",   "+",   "-",   "+-1", "--1", "1.0", "0x10",
                                 "1e3", "1 2", "abc", "1a",  "\xd9\xa3", "- 1", "1-", "\n1"};
  for (const char* operand : invalid) {
    // The program name is this test program's; only the message is checked.
    std::string expected = std::string(": invalid integer '");
    EXPECT_EXIT(validate_integer(operand), testing::ExitedWithCode(2), expected) << operand;
  }
}

}  // namespace
