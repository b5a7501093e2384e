// SPDX-License-Identifier: MIT
// Set functions for hash_set unit tests whose entries are pointers to
// numbers: a number's home bucket is itself modulo the bucket count.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace test_support {

// The home bucket of the number entry points to, among count buckets.
inline size_t number_hash(const void* entry, size_t count) {
  return *static_cast<const uint64_t*>(entry) % count;
}
// Whether the numbers a and b point to are equal.
inline bool number_equal(const void* a, const void* b) {
  return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
}
// A hash that sends every entry to bucket 0, so that chains form.
inline size_t all_in_one_bucket(const void*, size_t) { return 0; }

}  // namespace test_support
