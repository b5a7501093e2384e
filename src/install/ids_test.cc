// SPDX-License-Identifier: MIT
#include "src/install/ids.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(ParseIdNumber, StrictNumbersUpToThirtyTwoBits) {
  struct { const char* text; bool ok; uint32_t id; } cases[] = {
      {"0", true, 0},
      {"4294967295", true, 4294967295u},
      {"0x10", true, 16},
      {"010", true, 8},
      {"+5", true, 5},
      {" 7", true, 7},
      {"4294967296", false, 0},
      {"18446744073709551616", false, 0},
      {"12abc", false, 0},
      {"-1", false, 0},
      {" -1", false, 0},
      {"", false, 0},
      {"1k", false, 0},
      {"08", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t id = 12345;
    EXPECT_EQ(parse_id_number(c.text, &id), c.ok) << c.text;
    EXPECT_EQ(id, c.ok ? c.id : 12345u) << c.text;
  }
}

TEST(ResolveIds, NamesFirstThenNumbers) {
  uint32_t id = 99;
  ASSERT_TRUE(resolve_user_id("root", &id));
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(resolve_user_id("1234", &id));
  EXPECT_EQ(id, 1234u);
  EXPECT_FALSE(resolve_user_id("no-such-user-marl", &id));
  EXPECT_FALSE(resolve_user_id("4294967296", &id));

  const group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  std::string name = root_group->gr_name;
  ASSERT_TRUE(resolve_group_id(name.c_str(), &id));
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(resolve_group_id("0x20", &id));
  EXPECT_EQ(id, 32u);
  EXPECT_FALSE(resolve_group_id("no-such-group-marl", &id));
  EXPECT_FALSE(resolve_group_id("12abc", &id));
}

TEST(NamesOfIds, FromTheDatabasesOrNone) {
  char* user = user_name_of(0);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "root");
  free(user);
  const group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  std::string expected = root_group->gr_name;
  char* name = group_name_of(0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(expected, name);
  free(name);
  EXPECT_EQ(user_name_of(3999999999u), nullptr);
  EXPECT_EQ(group_name_of(3999999999u), nullptr);
}

}  // namespace
