// SPDX-License-Identifier: MIT
// hash_set_find_with: the lookup for callers naming the set's functions
// answers exactly as hash_set_find does, and a set made with other functions
// is searched with its own.
#include "lib/hash_set.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "tests/support/number_entries.h"

namespace {

using test_support::all_in_one_bucket;
using test_support::number_equal;
using test_support::number_hash;
bool never_equal(const void*, const void*) { return false; }

TEST(HashSetFindWithTest, AnswersAsHashSetFind) {
  // Multiples of the 11 buckets share bucket 0 with 0, so chains form.
  std::vector<uint64_t> stored = {0, 11, 22, 33, 5, 16, 7};
  hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
  ASSERT_EQ(set->bucket_count, 11u);
  for (uint64_t& value : stored) ASSERT_EQ(hash_set_insert_unique(set, &value), 1);
  ASSERT_EQ(set->bucket_count, 11u);

  for (uint64_t value : std::vector<uint64_t>{0, 11, 22, 33, 5, 16, 7, 44, 27, 3}) {
    SCOPED_TRACE(value);
    const uint64_t probe = value;  // an equal number at another address
    void* expected = hash_set_find(set, &probe);
    EXPECT_EQ((hash_set_find_with<number_hash, number_equal>(set, &probe)), expected);
    if (std::find(stored.begin(), stored.end(), value) != stored.end()) {
      ASSERT_NE(expected, nullptr);
      EXPECT_EQ(*static_cast<const uint64_t*>(expected), value);
    } else {
      EXPECT_EQ(expected, nullptr);
    }
  }
  // A stored entry is found by identity, before any comparison.
  hash_set* identity = hash_set_create(7, number_hash, never_equal, nullptr);
  ASSERT_EQ(hash_set_insert_unique(identity, &stored[1]), 1);
  EXPECT_EQ((hash_set_find_with<number_hash, never_equal>(identity, &stored[1])), &stored[1]);
  const uint64_t copy = stored[1];
  EXPECT_EQ((hash_set_find_with<number_hash, never_equal>(identity, &copy)), nullptr);
  hash_set_destroy(identity);
  hash_set_destroy(set);
}

TEST(HashSetFindWithTest, ASetMadeWithOtherFunctionsUsesItsOwn) {
  uint64_t five = 5;
  hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
  ASSERT_EQ(hash_set_insert_unique(set, &five), 1);
  const uint64_t probe = 5;
  // Searching bucket 0, or comparing with never_equal, would miss it.
  EXPECT_EQ((hash_set_find_with<all_in_one_bucket, number_equal>(set, &probe)), &five);
  EXPECT_EQ((hash_set_find_with<number_hash, never_equal>(set, &probe)), &five);
  hash_set_destroy(set);
}

}  // namespace
