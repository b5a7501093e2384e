// SPDX-License-Identifier: MIT
// Unit tests of the integer helpers: compare_decimal_strings over integers
// of any length and validate_integer's accepted forms and diagnostics.
#include "src/condition/primaries.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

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
