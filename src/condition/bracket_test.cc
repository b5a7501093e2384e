// SPDX-License-Identifier: MIT
// Unit tests of the name check of the "[" form: only a final component of
// exactly "[" counts.
#include "src/condition/bracket.h"

#include <gtest/gtest.h>

namespace {

TEST(BracketName, OnlyAFinalComponentOfExactlyOneBracket) {
  struct name_case {
    const char* argv0;
    bool bracket;
  } cases[] = {
      {"[", true},       {"/usr/local/bin/[", true}, {"./[", true},  {"a/b/[", true},
      {"test", false},   {"/bin/test", false},       {"", false},    {"[[", false},
      {"[ ", false},     {"]", false},               {"/[/test", false}, {"/", false},
      {"[/", false},     {"x[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bracket_name(c.argv0), c.bracket) << c.argv0;
}

// Under a program prefix, "[" after it counts too; nothing else does.
TEST(BracketName, AfterTheProgramPrefix) {
  struct name_case {
    const char* argv0;
    bool bracket;
  } cases[] = {
      {"marl-[", true},      {"/usr/bin/marl-[", true}, {"[", true},
      {"marl-test", false},  {"marl-", false},          {"marl-[[", false},
      {"x-[", false},        {"marl-[/x", false},       {"arl-[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_bracket_name(c.argv0, "marl-"), c.bracket) << c.argv0;
}

}  // namespace
