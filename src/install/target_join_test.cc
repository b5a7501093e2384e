// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "src/install/target.h"

namespace {

// The place of the name in the result is optional: without it the joined
// name is the same.
TEST(JoinDirAndName, WithoutThePlaceOfTheName) {
  struct { const char* dir; const char* name; const char* joined; } cases[] = {
      {"dir", "a", "dir/a"}, {"", "/a", "./a"}, {"/", "a", "/a"}};
  for (const auto& c : cases) {
    char* joined = join_dir_and_name(c.dir, c.name, nullptr);
    EXPECT_STREQ(joined, c.joined) << c.dir << " + " << c.name;
    free(joined);
  }
}

// A result that fits the room given is written there (its terminator
// included); one that does not is allocated, and the room is left alone.
TEST(JoinDirAndName, InTheRoomWhenItFits) {
  struct { const char* dir; const char* name; size_t room; bool in_room; } cases[] = {
      {"dir", "a", 6, true},     // "dir/a" and its terminator: exactly the room
      {"dir", "a", 5, false},    // one byte short
      {"", "/a", 4, true},       // "./a"
      {"/usr/bin", "x", 0, false},
  };
  for (const auto& c : cases) {
    char room[8];
    memset(room, '#', sizeof room);
    char* tail = nullptr;
    char* joined = join_dir_and_name(c.dir, c.name, &tail, false, std::span<char>(room, c.room));
    EXPECT_EQ(joined == room, c.in_room) << c.dir << " + " << c.name << " in " << c.room;
    EXPECT_STREQ(tail, c.name);
    if (joined != room) {
      EXPECT_EQ(room[0], '#');
      free(joined);
    }
  }
}

}  // namespace
