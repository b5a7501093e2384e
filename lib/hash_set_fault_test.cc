// SPDX-License-Identifier: MIT
// The hash set when its bucket array cannot be grown, when a growth leaves
// chain nodes idle, and when a duplicate is offered without asking for the
// stored entry.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "lib/hash_set.h"
#include "lib/hash_set_internal.h"

namespace {

// Entries are pointers to numbers; a number's home bucket is itself modulo
// the bucket count.
size_t number_hash(const void* entry, size_t count) {
  return *static_cast<const uint64_t*>(entry) % count;
}
bool number_equal(const void* a, const void* b) {
  return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
}

int released = 0;
void count_release(void*) { released++; }

void* no_zeroed_memory(size_t, size_t) { return nullptr; }

TEST(HashSetFault, GrowthWithoutABucketArrayFailsAndKeepsTheSet) {
  std::vector<uint64_t> values = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
  ASSERT_EQ(set->bucket_count, 11u);
  for (int i = 0; i < 9; i++) ASSERT_EQ(hash_set_insert_unique(set, &values[i]), 1);
  // Nine of eleven heads in use: the next insertion grows the set first.
  hash_set_allocator saved = hash_set_allocation;
  hash_set_allocation.allocate_zeroed = no_zeroed_memory;
  EXPECT_EQ(hash_set_insert_unique(set, &values[9]), -1);
  hash_set_allocation = saved;
  EXPECT_EQ(set->bucket_count, 11u);
  EXPECT_EQ(set->entry_count, 9u);
  EXPECT_EQ(hash_set_find(set, &values[9]), nullptr);
  for (int i = 0; i < 9; i++) EXPECT_EQ(hash_set_find(set, &values[i]), &values[i]);
  EXPECT_EQ(hash_set_insert_unique(set, &values[9]), 1);
  EXPECT_EQ(set->bucket_count, 17u);
  hash_set_destroy(set);
}

TEST(HashSetFault, NodesLeftIdleByGrowthAreFreedWithTheSet) {
  // 11 shares bucket 0 of 11 with 0 (an overflow node) but has a bucket of
  // its own among 17: the growth leaves that node idle.
  std::vector<uint64_t> values = {0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  released = 0;
  hash_set* set = hash_set_create(7, number_hash, number_equal, count_release);
  for (uint64_t& value : values) ASSERT_EQ(hash_set_insert_unique(set, &value), 1);
  ASSERT_EQ(set->bucket_count, 17u);
  ASSERT_NE(set->spare_nodes, nullptr);
  EXPECT_EQ(set->spare_nodes->next, nullptr);
  for (uint64_t& value : values) EXPECT_EQ(hash_set_find(set, &value), &value);
  hash_set_destroy(set);  // the leak checker of sanitized builds sees the node freed
  EXPECT_EQ(released, static_cast<int>(values.size()));
}

TEST(HashSetFault, DuplicateWithoutRoomForTheStoredEntry) {
  uint64_t stored = 5, probe = 5;
  hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
  ASSERT_EQ(hash_set_insert_unique(set, &stored), 1);
  EXPECT_EQ(hash_set_insert_unique(set, &probe), 0);
  EXPECT_EQ(set->entry_count, 1u);
  EXPECT_EQ(hash_set_find(set, &probe), &stored);
  hash_set_destroy(set);
}

}  // namespace
