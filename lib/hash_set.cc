// SPDX-License-Identifier: MIT
// The hash set: bucket counts, locating, insertion with growth, the resize
// that rolls back on allocation failure, destruction, and string_hash.
#include "lib/hash_set.h"
#include "lib/hash_set_internal.h"

#include <stdint.h>
#include <stdlib.h>

hash_set_allocator hash_set_allocation = {malloc, calloc};

namespace {

// Tuning shared by every set; all arithmetic with these is single precision.
constexpr float growth_threshold = 0.8f;
constexpr float growth_factor = 1.414f;
// 2^64 as a float: quotients at or above it cannot be converted.
constexpr float size_limit = 18446744073709551616.0f;
// Bucket arrays of 2^60 heads or more would overflow the byte size.
constexpr size_t bucket_limit = size_t{1} << 60;

// Bucket counts start from the first prime above this.
constexpr size_t smallest_bucket_candidate = 10;
// How many buckets ahead a resize prefetches entries and nodes.
constexpr ptrdiff_t prefetch_distance = 8;
// The left rotation per byte in string_hash.
constexpr unsigned string_hash_rotation = 9;

// True when the odd candidate (at least 11) is prime: divisible by 3
// rejects; then odd divisors from 5 while their square is below it.
bool is_prime(size_t candidate) {
  if (candidate % 3 == 0) return false;
  size_t divisor = 5;
  while (divisor * divisor < candidate) {
    if (candidate % divisor == 0) return false;
    divisor += 2;
  }
  return candidate % divisor != 0;
}

// The first prime at or above the odd form of candidate (at least 11), or 0
// when the all-ones value is reached.
size_t next_prime(size_t candidate) {
  if (candidate < smallest_bucket_candidate) candidate = smallest_bucket_candidate;
  candidate |= 1;
  while (candidate != SIZE_MAX && !is_prime(candidate)) candidate += 2;  // GCOVR_EXCL_BR_LINE: SIZE_MAX is never reached, callers start below 2^60
  return candidate == SIZE_MAX ? 0 : candidate;  // GCOVR_EXCL_BR_LINE: as above, never SIZE_MAX
}

// A set of buckets being filled or emptied during a resize.
struct bucket_array {
  hash_set_node* buckets;
  size_t count;
  size_t used;
};

// The home head of entry in an array of count buckets; an out-of-range hash
// is a programming error.
hash_set_node* home_bucket(const hash_set* set, hash_set_node* buckets, size_t count,
                           const void* entry) {
  size_t index = set->hasher(entry, count);
  if (index >= count) abort();
  return buckets + index;
}

// An overflow node from the spare list or newly allocated; null on failure.
hash_set_node* take_node(hash_set* set) {
  hash_set_node* node = set->spare_nodes;
  if (node) {
    set->spare_nodes = node->next;
    return node;
  }
  return static_cast<hash_set_node*>(hash_set_allocation.allocate(sizeof(hash_set_node)));
}

// Puts an idle node on the spare list.
void give_node(hash_set* set, hash_set_node* node) {
  node->entry = nullptr;
  node->next = set->spare_nodes;
  set->spare_nodes = node;
}

// Moves the entries of source into target, bucket by bucket: first the
// overflow nodes of each bucket, then (unless nodes_only) its head. Returns
// false when a node for a colliding head could not be had; source then
// still holds the entries not yet moved.
bool move_entries(hash_set* set, bucket_array* target, bucket_array* source, bool nodes_only) {
  hash_set_node* end = source->buckets + source->count;
  for (hash_set_node* bucket = source->buckets; bucket < end; bucket++) {
    // The entry and first node of a bucket further on, which the hasher and
    // the chain walk will need (null pointers prefetch nothing).
    if (end - bucket > prefetch_distance) {
      __builtin_prefetch(bucket[prefetch_distance].entry);
      __builtin_prefetch(bucket[prefetch_distance].next);
    }
    if (!bucket->entry) continue;
    for (hash_set_node* node = bucket->next; node;) {
      hash_set_node* next = node->next;
      hash_set_node* home = home_bucket(set, target->buckets, target->count, node->entry);
      if (home->entry) {
        node->next = home->next;
        home->next = node;
      } else {
        home->entry = node->entry;
        target->used++;
        give_node(set, node);
      }
      node = next;
    }
    bucket->next = nullptr;
    if (nodes_only) continue;
    void* entry = bucket->entry;
    hash_set_node* home = home_bucket(set, target->buckets, target->count, entry);
    if (home->entry) {
      hash_set_node* node = take_node(set);
      if (!node) return false;
      node->entry = entry;
      node->next = home->next;
      home->next = node;
    } else {
      home->entry = entry;
      target->used++;
    }
    bucket->entry = nullptr;
    source->used--;
  }
  return true;
}

// Rebuilds the set with the bucket count for size; false (and the set
// unchanged) when the count cannot be computed or memory runs out.
bool resize(hash_set* set, size_t size) {
  size_t count = hash_set_bucket_count_for(size);
  if (count == 0) return false;  // GCOVR_EXCL_BR_LINE: unreachable, 0 needs about 2^59 buckets already
  if (count == set->bucket_count) return true;  // GCOVR_EXCL_BR_LINE: unreachable, growth always gives a larger prime
  hash_set_node* buckets =
      static_cast<hash_set_node*>(hash_set_allocation.allocate_zeroed(count, sizeof(hash_set_node)));
  if (!buckets) return false;
  bucket_array fresh = {buckets, count, 0};
  bucket_array old = {set->buckets, set->bucket_count, set->used_buckets};
  if (move_entries(set, &fresh, &old, false)) {
    free(set->buckets);
    set->buckets = fresh.buckets;
    set->bucket_count = fresh.count;
    set->used_buckets = fresh.used;
    return true;
  }
  // Move everything back: the nodes first, then the heads, which reuse the
  // nodes that went to the spare list while moving forward.
  if (!move_entries(set, &old, &fresh, true) || !move_entries(set, &old, &fresh, false)) abort();  // GCOVR_EXCL_BR_LINE: unreachable, moving back reuses the nodes just idled
  if (old.used != set->used_buckets) abort();  // GCOVR_EXCL_BR_LINE: unreachable consistency check
  free(fresh.buckets);
  return false;
}

// The home head of probe, with the stored entry equal to probe put in
// *match (null when there is none).
hash_set_node* locate(const hash_set* set, const void* probe, void** match) {
  hash_set_node* bucket = home_bucket(set, set->buckets, set->bucket_count, probe);
  *match = nullptr;
  if (!bucket->entry) return bucket;
  for (hash_set_node* node = bucket; node; node = node->next) {
    if (node->entry == probe || set->equal(probe, node->entry)) {
      *match = node->entry;
      break;
    }
  }
  return bucket;
}

}  // namespace

size_t hash_set_bucket_count_for(size_t requested) {
  float quotient = static_cast<float>(requested) / growth_threshold;
  if (quotient >= size_limit) return 0;
  size_t start = static_cast<size_t>(quotient);
  // Any prime found from here would be too large as well.
  if (start >= bucket_limit) return 0;
  size_t prime = next_prime(start);
  if (prime == 0 || prime >= bucket_limit) return 0;  // GCOVR_EXCL_BR_LINE: unreachable, a prime lies between start (below 2^60 - 2^36) and 2^60
  return prime;
}

hash_set* hash_set_create(size_t requested, hash_set_hasher hasher, hash_set_equal equal,
                          hash_set_release release) {
  hash_set* set = static_cast<hash_set*>(hash_set_allocation.allocate(sizeof(hash_set)));
  if (!set) return nullptr;
  set->bucket_count = hash_set_bucket_count_for(requested);
  if (set->bucket_count == 0) {
    free(set);
    return nullptr;
  }
  set->buckets = static_cast<hash_set_node*>(
      hash_set_allocation.allocate_zeroed(set->bucket_count, sizeof(hash_set_node)));
  if (!set->buckets) {
    free(set);
    return nullptr;
  }
  set->used_buckets = 0;
  set->entry_count = 0;
  set->hasher = hasher;
  set->equal = equal;
  set->release = release;
  set->spare_nodes = nullptr;
  return set;
}

int hash_set_insert_unique(hash_set* set, void* entry, void** existing) {
  if (!entry) abort();
  // The home bucket found while looking for an equal entry is where entry
  // goes, unless the set grows first.
  void* match;
  hash_set_node* bucket = locate(set, entry, &match);
  if (match) {
    if (existing) *existing = match;
    return 0;
  }
  if (static_cast<float>(set->used_buckets) >
      growth_threshold * static_cast<float>(set->bucket_count)) {
    float size = static_cast<float>(set->bucket_count) * growth_factor * growth_threshold;
    if (size >= size_limit) return -1;  // GCOVR_EXCL_BR_LINE: unreachable, needs about 2^64 buckets already
    if (!resize(set, static_cast<size_t>(size))) return -1;
    bucket = locate(set, entry, &match);
    if (match) abort();  // GCOVR_EXCL_BR_LINE: unreachable, entry was just looked for and not found
  }
  if (!bucket->entry) {
    bucket->entry = entry;
    set->used_buckets++;
  } else {
    hash_set_node* node = take_node(set);
    if (!node) return -1;
    node->entry = entry;
    node->next = bucket->next;
    bucket->next = node;
  }
  set->entry_count++;
  return 1;
}

void* hash_set_insert(hash_set* set, void* entry) {
  void* existing = nullptr;
  int result = hash_set_insert_unique(set, entry, &existing);
  if (result < 0) return nullptr;
  return result == 0 ? existing : entry;
}

void hash_set_destroy(hash_set* set) {
  hash_set_node* end = set->buckets + set->bucket_count;
  if (set->release && set->entry_count > 0) {
    for (hash_set_node* bucket = set->buckets; bucket < end; bucket++) {
      if (!bucket->entry) continue;
      for (hash_set_node* node = bucket; node; node = node->next) set->release(node->entry);
    }
  }
  for (hash_set_node* bucket = set->buckets; bucket < end; bucket++) {
    for (hash_set_node* node = bucket->next; node;) {
      hash_set_node* next = node->next;
      free(node);
      node = next;
    }
  }
  for (hash_set_node* node = set->spare_nodes; node;) {
    hash_set_node* next = node->next;
    free(node);
    node = next;
  }
  free(set->buckets);
  free(set);
}

size_t string_hash(const char* text, size_t n) {
  uint64_t value = 0;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); *byte; byte++) {
    int64_t signed_byte = static_cast<signed char>(*byte);
    value = ((value << string_hash_rotation) | (value >> (64 - string_hash_rotation))) +
            static_cast<uint64_t>(signed_byte);
  }
  return value % n;
}
