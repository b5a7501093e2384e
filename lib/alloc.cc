// SPDX-License-Identifier: MIT
// Checked allocators: every failure ends the process with "memory exhausted".
#include "lib/alloc.h"

#include <stdlib.h>
#include <string.h>

#include "lib/diagnostics.h"

namespace {

// Blocks smaller than this are rounded up by grow_array: the allocator hands
// out at least this much anyway.
constexpr int64_t small_block = 128;

}  // namespace

void* checked_malloc(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) memory_exhausted();
  return block;
}

void* checked_array_alloc(size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) memory_exhausted();
  return checked_malloc(bytes);
}

void* checked_aligned_alloc(size_t alignment, size_t size) {
  // posix_memalign needs at least pointer alignment; a stricter alignment
  // satisfies the weaker request. It has no size-multiple rule either.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) memory_exhausted();
  return block;
}

void* grow_array(void* block, int64_t* count, int64_t min_increment, int64_t max_count,
                 int64_t element_size) {
  int64_t old_count = *count;
  int64_t new_count;
  if (__builtin_add_overflow(old_count, old_count / 2, &new_count)) new_count = INT64_MAX;
  if (max_count >= 0 && max_count < new_count) new_count = max_count;

  int64_t bytes;
  if (__builtin_mul_overflow(new_count, element_size, &bytes)) {
    new_count = INT64_MAX / element_size;
    bytes = new_count * element_size;
  } else if (bytes < small_block) {
    new_count = small_block / element_size;
    bytes = small_block - small_block % element_size;
  }

  if (block == nullptr) *count = 0;

  if (new_count - old_count < min_increment) {
    if (__builtin_add_overflow(old_count, min_increment, &new_count) ||
        (max_count >= 0 && max_count < new_count) ||
        __builtin_mul_overflow(new_count, element_size, &bytes))
      memory_exhausted();
  }

  void* grown = realloc(block, static_cast<size_t>(bytes));
  if (grown == nullptr && !(block != nullptr && bytes == 0)) memory_exhausted();
  *count = new_count;
  return grown;
}

char* duplicate_string(const char* text) {
  size_t size = strlen(text) + 1;
  return static_cast<char*>(memcpy(checked_malloc(size), text, size));
}

char* duplicate_bytes(const char* text, size_t length) {
  char* copy = static_cast<char*>(checked_malloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
