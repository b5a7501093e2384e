// SPDX-License-Identifier: MIT
#include "lib/hash_set.h"
#include "lib/hash_set_internal.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <vector>

#include "tests/support/number_entries.h"

namespace {

using test_support::all_in_one_bucket;
using test_support::number_equal;
using test_support::number_hash;
// The smallest index that breaks the hasher's contract: valid results run from 0 to count - 1, so
// the set must abort on it.
size_t out_of_range(const void*, size_t count) { return count; }

int released = 0;
void count_release(void*) { released++; }

// Owns the numbers a test stores; stable addresses.
struct numbers {
  std::vector<uint64_t*> items;
  // Each number gets its own heap block, because the set keeps raw pointers and a vector of plain
  // values would move them as it grows.
  uint64_t* make(uint64_t value) {
    items.push_back(new uint64_t(value));
    return items.back();
  }
  ~numbers() {
    for (uint64_t* item : items) delete item;
  }
};

// The allocation seam: fails every allocation after `allowed` more succeed
// (negative: never fails).
long allowed = -1;
// Zero is tested before the decrement, so a budget that runs out stays at 0 and keeps failing;
// going below 0 would mean unlimited memory again.
void* limited_malloc(size_t size) {
  if (allowed == 0) return nullptr;
  if (allowed > 0) allowed--;
  return malloc(size);
}
void* limited_calloc(size_t count, size_t size) {
  if (allowed == 0) return nullptr;
  if (allowed > 0) allowed--;
  return calloc(count, size);
}
struct limited_allocation {
  // Initialised before the constructor body runs, so it holds the functions that were in place
  // before the limited ones are installed.
  hash_set_allocator saved = hash_set_allocation;
  limited_allocation() {
    allowed = -1;
    hash_set_allocation = {limited_malloc, limited_calloc};
  }
  // Restoring here puts the allocator back even when a failed ASSERT returns early from a test.
  ~limited_allocation() {
    hash_set_allocation = saved;
    allowed = -1;
  }
};

// The entries of every bucket, checking that each sits in its home bucket
// and that the counts agree with the contents.
std::map<size_t, std::multiset<uint64_t>> layout(const hash_set* set) {
  std::map<size_t, std::multiset<uint64_t>> result;
  size_t used = 0, entries = 0;
  for (size_t i = 0; i < set->bucket_count; i++) {
    const hash_set_node* head = &set->buckets[i];
    // An empty head must have no chain, since both finding and moving entries skip such a bucket
    // without looking at next.
    if (!head->entry) {
      EXPECT_EQ(head->next, nullptr) << "bucket " << i;
      continue;
    }
    used++;
    for (const hash_set_node* node = head; node; node = node->next) {
      EXPECT_EQ(set->hasher(node->entry, set->bucket_count), i);
      // A multiset keeps duplicates visible and ignores chain order, so two layouts compare equal
      // when each bucket holds the same numbers.
      result[i].insert(*static_cast<const uint64_t*>(node->entry));
      entries++;
    }
  }
  EXPECT_EQ(used, set->used_buckets);
  EXPECT_EQ(entries, set->entry_count);
  return result;
}

size_t spare_count(const hash_set* set) {
  size_t n = 0;
  for (const hash_set_node* node = set->spare_nodes; node; node = node->next) n++;
  return n;
}

// Worked cases: 7 / 0.8 gives 8, which is raised to 10 and made odd, 11. 10 / 0.8 gives 12, then
// 13. 100 / 0.8 gives 125, a multiple of 5, so 127 is taken.
TEST(HashSetTest, BucketCountsArePrimesFromTheRequestedSize) {
  struct {
    size_t requested;
    size_t buckets;
  } cases[] = {
      {0, 11},   {7, 11},     {8, 11},     {9, 11},   {10, 13},
      {61, 79},  {100, 127},  {1000, 1259}, {89, 113}, {127, 163},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_set_bucket_count_for(c.requested), c.buckets) << c.requested;
  }
}

TEST(HashSetTest, TooLargeRequestsFail) {
  // As a float SIZE_MAX rounds to 2^64, so the quotient is past the range of size_t and is refused
  // before conversion.
  EXPECT_EQ(hash_set_bucket_count_for(SIZE_MAX), 0u);
  // Here the quotient, 1.25 * 2^60, still fits in size_t but exceeds the limit on bucket counts.
  EXPECT_EQ(hash_set_bucket_count_for(size_t{1} << 60), 0u);
  EXPECT_EQ(hash_set_create(SIZE_MAX, number_hash, number_equal, nullptr), nullptr);
}

TEST(HashSetTest, CreateFailsCleanlyWhenAllocationFails) {
  limited_allocation seam;
  allowed = 0;
  EXPECT_EQ(hash_set_create(61, number_hash, number_equal, nullptr), nullptr);
  allowed = 1;  // the set block, but not the bucket array
  EXPECT_EQ(hash_set_create(61, number_hash, number_equal, nullptr), nullptr);
}

// Inserts 0, 1, 2, ... (each in its own bucket until the count passes them)
// and records every bucket count the set goes through.
std::vector<size_t> growth_sequence(size_t requested, size_t steps) {
  numbers store;
  hash_set* set = hash_set_create(requested, number_hash, number_equal, nullptr);
  std::vector<size_t> seen = {set->bucket_count};
  // Ends only once enough different counts were seen, so it relies on the hasher spreading the
  // values and filling new heads.
  for (uint64_t value = 0; seen.size() < steps; value++) {
    EXPECT_EQ(hash_set_insert_unique(set, store.make(value)), 1);
    if (set->bucket_count != seen.back()) seen.push_back(set->bucket_count);
  }
  // Called for the checks inside it; the returned map is not needed.
  layout(set);
  hash_set_destroy(set);
  return seen;
}

TEST(HashSetTest, GrowthFollowsThePrimeSequence) {
  // From 79: 79 * 1.414 * 0.8 is cut to 89, and 89 / 0.8 to 111, which is 3 * 37, so the next
  // count is 113.
  EXPECT_EQ(growth_sequence(61, 5), (std::vector<size_t>{79, 113, 163, 233, 331}));
  EXPECT_EQ(growth_sequence(7, 5), (std::vector<size_t>{11, 17, 23, 37, 53}));
}

TEST(HashSetTest, GrowsOnTheInsertionAfterSixtyFourUsedBuckets) {
  numbers store;
  hash_set* set = hash_set_create(61, number_hash, number_equal, nullptr);
  for (uint64_t value = 0; value < 64; value++) {
    ASSERT_EQ(hash_set_insert_unique(set, store.make(value)), 1);
  }
  EXPECT_EQ(set->bucket_count, 79u);
  EXPECT_EQ(set->used_buckets, 64u);
  // The threshold is 0.8 * 79 = 63.2 and is tested before an entry is added. With 63 heads in use
  // the 64th entry still fits; with 64 in use this one grows the set first.
  ASSERT_EQ(hash_set_insert_unique(set, store.make(64)), 1);
  EXPECT_EQ(set->bucket_count, 113u);
  EXPECT_EQ(set->entry_count, 65u);
  for (uint64_t value = 0; value <= 64; value++) {
    uint64_t probe = value;
    const void* found = hash_set_find(set, &probe);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, store.items[value]);
  }
  hash_set_destroy(set);
}

// Growth is decided by the heads in use, not by the entries: one head holds an entry here and the
// other 999 sit in overflow nodes.
TEST(HashSetTest, EntriesSharingOneBucketNeverGrowTheSet) {
  numbers store;
  hash_set* set = hash_set_create(61, all_in_one_bucket, number_equal, nullptr);
  for (uint64_t value = 0; value < 1000; value++) {
    ASSERT_EQ(hash_set_insert_unique(set, store.make(value)), 1);
  }
  EXPECT_EQ(set->bucket_count, 79u);
  EXPECT_EQ(set->used_buckets, 1u);
  EXPECT_EQ(set->entry_count, 1000u);
  uint64_t probe = 500;
  EXPECT_EQ(hash_set_find(set, &probe), store.items[500]);
  probe = 1000;
  EXPECT_EQ(hash_set_find(set, &probe), nullptr);
  hash_set_destroy(set);
}

TEST(HashSetTest, AnEqualEntryIsNotAddedAndTheStoredOneIsReturned) {
  numbers store;
  hash_set* set = hash_set_create(7, all_in_one_bucket, number_equal, nullptr);
  uint64_t* first = store.make(42);
  uint64_t* other = store.make(7);
  ASSERT_EQ(hash_set_insert(set, first), first);
  ASSERT_EQ(hash_set_insert(set, other), other);  // an overflow node
  // The two stored entries cover both places a match can be found, the head and a chain node.
  for (uint64_t* stored : {first, other}) {
    uint64_t* twin = store.make(*stored);
    void* existing = nullptr;
    EXPECT_EQ(hash_set_insert_unique(set, twin, &existing), 0);
    EXPECT_EQ(existing, stored);
    EXPECT_EQ(hash_set_insert(set, twin), stored);
    EXPECT_EQ(hash_set_insert(set, stored), stored);  // the same pointer
  }
  // Inserting a stored pointer again returns that pointer whether or not it was added, so only the
  // count shows that nothing was added.
  EXPECT_EQ(set->entry_count, 2u);
  EXPECT_EQ(set->used_buckets, 1u);
  hash_set_destroy(set);
}

TEST(HashSetTest, FailedNodeAllocationLeavesTheSetUnchanged) {
  limited_allocation seam;
  numbers store;
  hash_set* set = hash_set_create(7, all_in_one_bucket, number_equal, nullptr);
  ASSERT_EQ(hash_set_insert_unique(set, store.make(1)), 1);
  // The first entry went into the head without a node; a second in the same bucket needs one. The
  // numbers themselves come from new and are not limited.
  allowed = 0;
  EXPECT_EQ(hash_set_insert_unique(set, store.make(2)), -1);
  EXPECT_EQ(hash_set_insert(set, store.make(3)), nullptr);
  EXPECT_EQ(set->entry_count, 1u);
  allowed = -1;
  EXPECT_EQ(hash_set_insert_unique(set, store.make(2)), 1);
  hash_set_destroy(set);
}

// Numbers 113 i + 1 fill distinct buckets of 79 but all share bucket 1 of
// 113, so growing needs a new node for nearly every head; extra numbers
// 8927 k + 1 add overflow nodes to bucket 1 of the old array as well.
hash_set* colliding_set(numbers* store) {
  hash_set* set = hash_set_create(61, number_hash, number_equal, nullptr);
  // 8927 is 79 * 113, so these land in bucket 1 under either count. They must go in first: after
  // the loop below 64 heads are in use, and another insertion would grow the set.
  for (uint64_t k = 1; k <= 3; k++) hash_set_insert_unique(set, store->make(8927 * k + 1));
  // Modulo 79 the step is 34, which has no common factor with 79, so 64 values reach 64 different
  // heads. The value 1 joins the chain in bucket 1.
  for (uint64_t i = 0; i < 64; i++) hash_set_insert_unique(set, store->make(113 * i + 1));
  return set;
}

TEST(HashSetTest, GrowthRollsBackCompletelyWhenANodeAllocationFails) {
  for (long successes : {0L, 1L, 10L, 40L}) {
    SCOPED_TRACE(successes);
    // Made anew on each pass, so the set is built with unlimited memory before the budget is set.
    limited_allocation seam;
    numbers store;
    hash_set* set = colliding_set(&store);
    ASSERT_EQ(set->bucket_count, 79u);
    ASSERT_EQ(set->used_buckets, 64u);
    hash_set_node* old_buckets = set->buckets;
    auto before = layout(set);

    allowed = 1 + successes;  // the new bucket array, then this many nodes
    EXPECT_EQ(hash_set_insert_unique(set, store.make(113 * 64 + 1)), -1);
    EXPECT_EQ(set->bucket_count, 79u);
    EXPECT_EQ(set->buckets, old_buckets);
    // Moving entries back may change their order within a chain, so contents per bucket are
    // compared rather than nodes.
    EXPECT_EQ(layout(set), before);
    for (uint64_t* item : store.items) {
      // The refused number is already in the store, as its last item, but must not be in the set.
      if (*item == 113 * 64 + 1) continue;
      EXPECT_EQ(hash_set_find(set, item), item);
    }

    // The nodes made on the failed attempt are spares now and serve again.
    size_t spares = spare_count(set);
    // The set needs its three original overflow nodes again after the rollback, so the surplus
    // equals the nodes newly allocated.
    EXPECT_EQ(spares, static_cast<size_t>(successes));
    allowed = -1;
    EXPECT_EQ(hash_set_insert_unique(set, store.items.back()), 1);
    EXPECT_EQ(set->bucket_count, 113u);
    // 3 extra numbers, 64 heads' worth and the one retried make 68, all in bucket 1 of 113.
    EXPECT_EQ(set->entry_count, 68u);
    auto after = layout(set);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[1].size(), 68u);
    hash_set_destroy(set);
  }
}

TEST(HashSetTest, DestroyReleasesEveryEntryOnce) {
  numbers store;
  released = 0;
  hash_set* set = hash_set_create(7, number_hash, number_equal, count_release);
  // The 100 distinct multiples of 3 make the set grow several times, so entries lost or doubled by
  // a move would change the count of releases.
  for (uint64_t value = 0; value < 100; value++) hash_set_insert(set, store.make(value * 3));
  ASSERT_EQ(set->entry_count, 100u);
  hash_set_destroy(set);
  EXPECT_EQ(released, 100);

  released = 0;
  hash_set_destroy(hash_set_create(7, number_hash, number_equal, count_release));
  EXPECT_EQ(released, 0);
}

TEST(HashSetDeathTest, ProgrammingErrorsAbort) {
  numbers store;
  // The statement runs in a child process, so the abort does not end the test program.
  EXPECT_DEATH(
      {
        hash_set* set = hash_set_create(7, number_hash, number_equal, nullptr);
        hash_set_insert_unique(set, nullptr);
      },
      "");
  EXPECT_DEATH(
      {
        hash_set* set = hash_set_create(7, out_of_range, number_equal, nullptr);
        hash_set_insert(set, store.make(1));
      },
      "");
}

TEST(StringHashTest, RotatesAndAddsSignedBytes) {
  struct {
    const char* text;
    size_t n;
    size_t hash;
  } cases[] = {
      {"", 7, 0},
      {"a", 1000, 97},
      {"ab", 100000, (97u << 9) + 98},
      {"\x80", 1000, 488},   // 2^64 - 128
      {"\xff\x01", 7, 0},    // -1 rotated is -1; plus 1 is 0
  };
  // For "ab", 97 rotated by 9 is 49664, plus 98 is 49762. For the byte 0x80, 2^64 ends in 616, and
  // 616 - 128 leaves 488 modulo 1000.
  for (const auto& c : cases) EXPECT_EQ(string_hash(c.text, c.n), c.hash) << c.text;
}

}  // namespace
