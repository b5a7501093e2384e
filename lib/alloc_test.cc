// SPDX-License-Identifier: MIT
#include "lib/alloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/diagnostics.h"

// Impossible allocations must come back as null under AddressSanitizer too,
// as they do from the C library.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

struct growth_case {
  int64_t element_size;
  int64_t start;
  int64_t min_increment;
  int64_t max_count;
  std::vector<int64_t> counts;  // the count after each call
};

TEST(GrowArray, GrowthSequences) {
  const growth_case cases[] = {
      {1, 0, 1, -1, {128, 192, 288, 432}},
      {16, 0, 1, -1, {8, 12, 18, 27, 40}},
      {24, 0, 1, -1, {5, 7, 10, 15}},
      {200, 0, 1, -1, {1, 2, 3, 4, 6}},
      {1, 200, 1, -1, {300, 450}},
      {8, 10, 20, -1, {30, 50, 75}},
      {8, 10, 0, -1, {16, 24, 36}},
      {1, 200, 1, 250, {250}},
      {4, 1000, 1, 1200, {1200}},
  };
  for (const growth_case& c : cases) {
    void* block = nullptr;
    int64_t count = c.start;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      block = grow_array(block, &count, c.min_increment, c.max_count, c.element_size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(count, c.counts[i]) << "element size " << c.element_size << ", start " << c.start
                                    << ", step " << i;
      memset(block, 0xab, static_cast<size_t>(count * c.element_size));
    }
    free(block);
  }
}

TEST(GrowArray, KeepsTheContents) {
  int64_t count = 0;
  int* block = static_cast<int*>(grow_array(nullptr, &count, 1, -1, sizeof(int)));
  ASSERT_EQ(count, 32);
  for (int i = 0; i < 32; ++i) block[i] = i * 7;
  block = static_cast<int*>(grow_array(block, &count, 1000, -1, sizeof(int)));
  ASSERT_EQ(count, 1032);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(block[i], i * 7);
  free(block);
}

// Runs statement in a child that names itself "alloc" and uses status 7 for
// fatal failures; it must end with "memory exhausted".
#define EXPECT_EXHAUSTED(statement)                             \
  EXPECT_EXIT(                                                  \
      {                                                         \
        record_program_name("alloc");                           \
        failure_status = 7;                                     \
        statement;                                              \
      },                                                        \
      ::testing::ExitedWithCode(7), "(^|\n)alloc: memory exhausted\n$")

TEST(GrowArrayDeathTest, LimitsEndTheProcess) {
  // Already at the maximum: the minimum increment would exceed it.
  EXPECT_EXHAUSTED({
    int64_t count = 250;
    grow_array(nullptr, &count, 1, 250, 1);
  });
  // The minimum increment overflows the count.
  EXPECT_EXHAUSTED({
    int64_t count = INT64_MAX - 5;
    grow_array(nullptr, &count, 10, -1, 1);
  });
  // The minimum increment's byte size overflows.
  EXPECT_EXHAUSTED({
    int64_t count = 2;
    grow_array(nullptr, &count, INT64_MAX / 4, -1, 8);
  });
  // The byte size overflows: the largest count that fits cannot be had.
  EXPECT_EXHAUSTED({
    int64_t count = INT64_C(1) << 61;
    grow_array(nullptr, &count, 1, -1, 8);
  });
}

TEST(CheckedAllocDeathTest, FailuresEndTheProcess) {
  EXPECT_EXHAUSTED(checked_array_alloc(SIZE_MAX / 2, 3));
  EXPECT_EXHAUSTED(checked_malloc(SIZE_MAX - 4096));
  EXPECT_EXHAUSTED(checked_aligned_alloc(64, SIZE_MAX - 4096));
  EXPECT_EXHAUSTED(checked_aligned_alloc(48, 96));
}

TEST(CheckedAlloc, Succeeds) {
  void* block = checked_array_alloc(1000, 8);
  memset(block, 1, 8000);
  free(block);
  for (size_t alignment : {1, 2, 8, 64, 4096}) {
    void* aligned = checked_aligned_alloc(alignment, 100);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % alignment, 0u);
    memset(aligned, 2, 100);
    free(aligned);
  }
  char* copy = duplicate_string("a name");
  EXPECT_STREQ(copy, "a name");
  free(copy);
  copy = duplicate_string("");
  EXPECT_STREQ(copy, "");
  free(copy);
  copy = duplicate_bytes("dir/name", 3);
  EXPECT_STREQ(copy, "dir");
  free(copy);
  copy = duplicate_bytes("dir", 0);
  EXPECT_STREQ(copy, "");
  free(copy);
}

}  // namespace
