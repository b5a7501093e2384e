// SPDX-License-Identifier: MIT
// hash_set_find: entries in chains are found by an equal probe at another
// address, absent ones are not, and a stored entry is found by identity
// before any comparison.
#include "lib/hash_set.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "tests/support/number_entries.h"

namespace {

using test_support::number_equal;
using test_support::number_hash;
bool never_equal(const void*, const void*) { return false; }

TEST(HashSetFindTest, FindsEqualEntriesInChains) {
  // Multiples of the 11 buckets share bucket 0 with 0, so chains form.
  std::vector<uint64_t> stored = {0, 11, 22, 33, 5, 16, 7};
  hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
  ASSERT_EQ(set->bucket_count, 11u);
  for (uint64_t& value : stored) ASSERT_EQ(hash_set_insert_unique(set, &value), 1);
  ASSERT_EQ(set->bucket_count, 11u);

  for (uint64_t value : std::vector<uint64_t>{0, 11, 22, 33, 5, 16, 7, 44, 27, 3}) {
    SCOPED_TRACE(value);
    const uint64_t probe = value;  // an equal number at another address
    void* found = hash_set_find(set, &probe);
    if (std::find(stored.begin(), stored.end(), value) != stored.end()) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*static_cast<const uint64_t*>(found), value);
    } else {
      EXPECT_EQ(found, nullptr);
    }
  }
  hash_set_destroy(set);
}

TEST(HashSetFindTest, AStoredEntryIsFoundByIdentity) {
  uint64_t eleven = 11;
  hash_set* identity = hash_set_create(7, number_hash, never_equal, nullptr);
  ASSERT_EQ(hash_set_insert_unique(identity, &eleven), 1);
  EXPECT_EQ(hash_set_find(identity, &eleven), &eleven);
  const uint64_t copy = eleven;
  EXPECT_EQ(hash_set_find(identity, &copy), nullptr);
  hash_set_destroy(identity);
}

}  // namespace
