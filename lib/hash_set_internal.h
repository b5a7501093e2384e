// SPDX-License-Identifier: MIT
// The parts of the hash set (lib/hash_set.h) its tests reach: the allocation
// seam and the bucket-count computation.
#pragma once

#include <stddef.h>

// Allocation seam: every allocation of the sets goes through these (set
// blocks and nodes through allocate, bucket arrays through allocate_zeroed).
// They default to malloc and calloc; tests may replace them to fail.
struct hash_set_allocator {
  void* (*allocate)(size_t size);
  void* (*allocate_zeroed)(size_t count, size_t size);
};
extern hash_set_allocator hash_set_allocation;

// The prime bucket count for a set meant to hold requested entries, or 0 when
// the computation fails (too large).
size_t hash_set_bucket_count_for(size_t requested);
