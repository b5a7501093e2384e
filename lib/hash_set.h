// SPDX-License-Identifier: MIT
// A hash set of caller-owned entries: separate chaining, prime bucket counts,
// growth when more than 80% of the buckets are in use, and chain nodes that
// are recycled instead of freed. Also string_hash, the text hash that users
// combine into their hashing functions. Lookups are inline.
#pragma once

#include <stddef.h>
#include <stdlib.h>

// Returns an index below bucket_count for entry.
using hash_set_hasher = size_t (*)(const void* entry, size_t bucket_count);
// True when probe and the stored entry are equal.
using hash_set_equal = bool (*)(const void* probe, const void* stored);
// Releases one entry when the set is destroyed.
using hash_set_release = void (*)(void* entry);

// A bucket head and an overflow node share this layout (16 bytes). An empty
// head has a null entry and no overflow nodes.
struct hash_set_node {
  void* entry;
  hash_set_node* next;
};

struct hash_set {
  hash_set_node* buckets;    // bucket_count heads
  size_t bucket_count;       // a prime, at least 11
  size_t used_buckets;       // heads holding an entry
  size_t entry_count;        // entries in the set
  hash_set_hasher hasher;
  hash_set_equal equal;
  hash_set_release release;  // may be null
  hash_set_node* spare_nodes;  // idle overflow nodes kept for reuse
};

// A new empty set sized for requested entries, or null when memory or the
// size computation fails. release may be null.
hash_set* hash_set_create(size_t requested, hash_set_hasher hasher, hash_set_equal equal,
                          hash_set_release release);

// The search behind the finds below: the stored entry equal to probe, found
// with hasher and equal (the set's own), identity tested first; or null.
inline void* hash_set_search(const hash_set* set, const void* probe, hash_set_hasher hasher,
                             hash_set_equal equal) {
  size_t count = set->bucket_count;
  size_t index = hasher(probe, count);
  if (index >= count) abort();
  const hash_set_node* node = set->buckets + index;
  if (!node->entry) return nullptr;
  do {
    if (node->entry == probe || equal(probe, node->entry)) return node->entry;
    node = node->next;
  } while (node);
  return nullptr;
}

// The stored entry equal to probe, or null.
inline void* hash_set_find(const hash_set* set, const void* probe) {
  return hash_set_search(set, probe, set->hasher, set->equal);
}

// Adds entry (non-null): 1 when added, 0 when an equal entry was present
// (stored through existing when given; entry not added), -1 when memory ran
// out or the set could not grow (the set is then unchanged).
int hash_set_insert_unique(hash_set* set, void* entry, void** existing = nullptr);

// Adds entry: returns entry when added, the equal stored entry when there was
// one, null on failure.
void* hash_set_insert(hash_set* set, void* entry);

// Releases every entry (with the release function), all nodes, the bucket
// array and the set.
void hash_set_destroy(hash_set* set);

// A hash of the zero-terminated text below n: bytes taken as signed values,
// rotate left by 9 and add; the empty text gives 0.
size_t string_hash(const char* text, size_t n);
