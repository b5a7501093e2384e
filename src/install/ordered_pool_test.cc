// SPDX-License-Identifier: MIT
// The generic ordered pool, with integers: every item handed out runs once,
// on one of the workers, and comes back in the order it was handed out,
// whatever order the workers finish in; the ring bounds the items out.
#include "src/install/ordered_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <vector>

namespace {

// The caller's records: one per ring slot.
struct square_slot {
  long input;
  long output;
  int worker;
};

struct square_context {
  std::vector<square_slot> slots;
  std::atomic<int> runs{0};
  std::atomic<int> out{0};      // items being worked on
  std::atomic<int> most_out{0};  // the most at once
};

void square(void* context, int worker, long item) {
  auto c = static_cast<square_context*>(context);
  int now = ++c->out;
  for (int seen = c->most_out.load(); now > seen && !c->most_out.compare_exchange_weak(seen, now);) {
  }
  square_slot& slot = c->slots[item % c->slots.size()];
  // Items of one worker in ten take longer, so that the workers finish out
  // of order.
  if (item % 10 == 3)
    for (int i = 0; i < 1000; ++i) sched_yield();
  slot.output = slot.input * slot.input;
  slot.worker = worker;
  ++c->runs;
  --c->out;
}

TEST(OrderedPool, ItemsComeBackInOrder) {
  struct row {
    int workers, ring;
    long items;
  } rows[] = {{1, 1, 50}, {2, 1, 50}, {4, 8, 1000}, {8, 3, 500}, {3, 256, 2000}};
  for (const row& r : rows) {
    square_context context;
    context.slots.resize(r.ring);
    ordered_pool* pool = start_ordered_pool(r.workers, r.ring, square, &context);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool_workers(pool), r.workers);
    long next = 0, expected = 0;
    std::vector<int> by_worker(r.workers);
    while (expected < r.items) {
      while (next < r.items && pool_has_room(pool)) {
        context.slots[next % r.ring].input = next;
        EXPECT_EQ(hand_out_item(pool), next);
        ++next;
      }
      long item = wait_next_item(pool);
      ASSERT_EQ(item, expected) << r.workers << " workers, ring " << r.ring;
      EXPECT_TRUE(pool_item_done(pool, item));
      const square_slot& slot = context.slots[item % r.ring];
      EXPECT_EQ(slot.output, item * item);
      ASSERT_GE(slot.worker, 0);
      ASSERT_LT(slot.worker, r.workers);
      ++by_worker[slot.worker];
      take_back_item(pool);
      ++expected;
    }
    // Nothing is out any more.
    EXPECT_EQ(wait_next_item(pool), -1);
    finish_ordered_pool(pool);
    EXPECT_EQ(context.runs.load(), r.items);
    EXPECT_LE(context.most_out.load(), r.ring);
    EXPECT_LE(context.most_out.load(), r.workers);
  }
}

// The ring is full once ring items are out and none is taken back.
TEST(OrderedPool, TheRingBoundsTheItemsOut) {
  square_context context;
  context.slots.resize(4);
  ordered_pool* pool = start_ordered_pool(2, 4, square, &context);
  ASSERT_NE(pool, nullptr);
  for (long i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool_has_room(pool));
    context.slots[i].input = i;
    hand_out_item(pool);
  }
  EXPECT_FALSE(pool_has_room(pool));
  EXPECT_EQ(wait_next_item(pool), 0);
  take_back_item(pool);
  EXPECT_TRUE(pool_has_room(pool));
  // Finished with items not taken back: they are done all the same.
  finish_ordered_pool(pool);
  EXPECT_EQ(context.runs.load(), 4);
}

// Finished at once: the workers stop without an item.
TEST(OrderedPool, FinishedWithoutItems) {
  square_context context;
  context.slots.resize(2);
  ordered_pool* pool = start_ordered_pool(3, 2, square, &context);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(wait_next_item(pool), -1);
  finish_ordered_pool(pool);
  EXPECT_EQ(context.runs.load(), 0);
}

// A job that never ends: its item is out and never done.
void never_done(void*, int, long) {
  for (;;) sched_yield();
}

// The caller's mistakes stop the program: an item handed out into a full
// ring, one taken back that was never handed out, or that is not done.
TEST(OrderedPoolDeathTest, MisuseAborts) {
  EXPECT_DEATH(
      {
        square_context context;
        context.slots.resize(1);
        ordered_pool* pool = start_ordered_pool(1, 1, square, &context);
        hand_out_item(pool);
        hand_out_item(pool);
      },
      "pool_has_room");
  EXPECT_DEATH(
      {
        square_context context;
        context.slots.resize(2);
        ordered_pool* pool = start_ordered_pool(1, 2, square, &context);
        take_back_item(pool);
      },
      "taken_back");
  EXPECT_DEATH(
      {
        ordered_pool* pool = start_ordered_pool(1, 2, never_done, nullptr);
        hand_out_item(pool);
        take_back_item(pool);
      },
      "pool_item_done");
}

}  // namespace
