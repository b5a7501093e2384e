// SPDX-License-Identifier: MIT
// The checked allocators when the C library's allocator itself fails, and a
// growth that asks for no bytes at all.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "tests/support/address_space.h"

namespace {

// Room for ordinary work, far below the 3 GiB that the growths ask for.
constexpr size_t headroom = 64 << 20;

// Runs statement in a child named "alloc" with failure status 7 and a
// limited address space; it must end with "memory exhausted".
#define EXPECT_EXHAUSTED_WITHOUT_MEMORY(statement)                        \
  EXPECT_EXIT(                                                            \
      {                                                                   \
        record_program_name("alloc");                                     \
        failure_status = 7;                                               \
        if (!test_support::limit_address_space(headroom)) _exit(100);     \
        statement;                                                        \
        _exit(101);                                                       \
      },                                                                  \
      ::testing::ExitedWithCode(7), "^alloc: memory exhausted\n$")

TEST(GrowArrayFaultDeathTest, FailingReallocationEndsTheProcess) {
  if (test_support::address_space_reserved) GTEST_SKIP() << "the sanitizer needs its address space";
  // 1.5 times 2^28 eight-byte elements: 3 GiB, from nothing and from a block.
  EXPECT_EXHAUSTED_WITHOUT_MEMORY({
    int64_t count = INT64_C(1) << 28;
    grow_array(nullptr, &count, 1, -1, 8);
  });
  EXPECT_EXHAUSTED_WITHOUT_MEMORY({
    int64_t count = INT64_C(1) << 28;
    grow_array(malloc(16), &count, 1, -1, 8);
  });
}

TEST(GrowArrayFault, GrowthToNoBytesReleasesTheBlock) {
  // Elements larger than the smallest block, none wanted: zero bytes, which
  // the C library's realloc answers by freeing the block and returning null.
  int64_t count = 0;
  void* block = checked_malloc(16);
  void* grown = grow_array(block, &count, 0, -1, 256);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(grown, nullptr);
  free(grown);
}

}  // namespace
