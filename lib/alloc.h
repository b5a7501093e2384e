// SPDX-License-Identifier: MIT
// Checked allocators: each succeeds or ends the process through
// memory_exhausted(). Memory is owned by the caller and released with free().
#pragma once

#include <stddef.h>
#include <stdint.h>

// malloc(size) that never returns null.
void* checked_malloc(size_t size);
// count * size bytes; an overflowing product counts as exhaustion.
void* checked_array_alloc(size_t count, size_t size);
// aligned_alloc(alignment, size) that never returns null.
void* checked_aligned_alloc(size_t alignment, size_t size);
// Grows block to about 1.5 times *count elements (at least min_increment
// more, at most max_count unless that is negative); stores the new count.
void* grow_array(void* block, int64_t* count, int64_t min_increment, int64_t max_count,
                 int64_t element_size);
// strdup that never returns null.
char* duplicate_string(const char* text);
// The first length bytes of text (which has at least that many) and a zero
// byte, a new block that never is null.
char* duplicate_bytes(const char* text, size_t length);
