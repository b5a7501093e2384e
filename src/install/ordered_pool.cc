// SPDX-License-Identifier: MIT
#include "src/install/ordered_pool.h"

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "lib/check.h"

// Items are handed out and taken by the workers through the counters,
// without the lock; the lock and its conditions only put a thread to sleep
// and wake it: a worker with nothing to take (counted in idle), the main
// thread waiting for the item it is to take back next (awaited). Each side
// changes its counter, then looks at the other side's (sequentially
// consistent), so that no wake-up is lost. The main thread writes a slot
// before it hands its item out, the worker before it sets the item done;
// each reads the other's part only after that.
struct ordered_pool {
  pool_job job;
  void* context;
  int ring_size;
  int running = 0;
  pthread_t* threads;
  std::atomic<bool>* done;  // per ring slot: its item is done
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // an item was handed out, or closing
  pthread_cond_t finished = PTHREAD_COND_INITIALIZER;  // the awaited item is done
  std::atomic<long> handed_out{0};  // items [0, handed_out) may be taken
  std::atomic<long> taken{0};       // the next item a worker takes
  std::atomic<int> idle{0};         // workers asleep, waiting for an item
  std::atomic<int> working{0};      // workers running a job
  std::atomic<long> awaited{-1};    // the item the main thread sleeps for, or -1
  std::atomic<bool> closing{false};
  long taken_back = 0;              // main thread only
  std::atomic<int> next_worker{0};  // the number the next started worker takes
};

namespace {

// Takes the next item for a worker: its number, or -1 once the pool is
// closing and every item handed out is taken.
long take_item(ordered_pool* pool) {
  for (;;) {
    long next = pool->taken.load();
    if (next < pool->handed_out.load()) {
      if (pool->taken.compare_exchange_weak(next, next + 1)) {
        ++pool->working;
        return next;
      }
      continue;
    }
    pthread_mutex_lock(&pool->lock);
    ++pool->idle;
    while (pool->taken.load() >= pool->handed_out.load() && !pool->closing.load())
      pthread_cond_wait(&pool->work, &pool->lock);
    --pool->idle;
    // Over only once closing: an item another worker took first is no
    // reason to stop.
    bool over = pool->closing.load() && pool->taken.load() >= pool->handed_out.load();
    pthread_mutex_unlock(&pool->lock);
    if (over) return -1;
  }
}

void* worker_main(void* arg) {
  ordered_pool* pool = static_cast<ordered_pool*>(arg);
  int self = pool->next_worker.fetch_add(1);
  for (long item; (item = take_item(pool)) >= 0;) {
    pool->job(pool->context, self, item);
    --pool->working;
    pool->done[item % pool->ring_size].store(true);
    if (pool->awaited.load() == item) {
      pthread_mutex_lock(&pool->lock);
      pthread_cond_signal(&pool->finished);
      pthread_mutex_unlock(&pool->lock);
    }
  }
  return nullptr;
}

void free_pool(ordered_pool* pool) {
  free(pool->threads);
  free(pool->done);
  pool->~ordered_pool();
  free(pool);
}

}  // namespace

ordered_pool* start_ordered_pool(int workers, int ring_size, pool_job job, void* context) {
  void* memory = malloc(sizeof(ordered_pool));
  if (!memory) return nullptr;
  ordered_pool* pool = new (memory) ordered_pool;
  pool->job = job;
  pool->context = context;
  pool->ring_size = ring_size;
  pool->threads = static_cast<pthread_t*>(calloc(workers, sizeof(pthread_t)));
  pool->done = static_cast<std::atomic<bool>*>(calloc(ring_size, sizeof(std::atomic<bool>)));
  if (!pool->threads || !pool->done) {
    free_pool(pool);
    return nullptr;
  }
  for (int i = 0; i < workers; ++i) {
    if (pthread_create(&pool->threads[i], nullptr, worker_main, pool) != 0) break;
    ++pool->running;
  }
  if (pool->running == 0) {
    free_pool(pool);
    return nullptr;
  }
  return pool;
}

int pool_workers(const ordered_pool* pool) { return pool->running; }

bool pool_has_room(const ordered_pool* pool) {
  return pool->handed_out.load(std::memory_order_relaxed) - pool->taken_back < pool->ring_size;
}

long hand_out_item(ordered_pool* pool) {
  MARL_CHECK(pool_has_room(pool));
  long item = pool->handed_out.load(std::memory_order_relaxed);
  pool->done[item % pool->ring_size].store(false, std::memory_order_relaxed);
  pool->handed_out.store(item + 1);
  // Wakes one worker asleep, if any, when the items waiting are more than
  // the workers awake and free, who take the next items before they sleep
  // again: a wake-up costs more than a small file's copy.
  int idle = pool->idle.load();
  if (idle != 0 &&
      item + 1 - pool->taken.load() > pool->running - idle - pool->working.load()) {
    pthread_mutex_lock(&pool->lock);
    pthread_cond_signal(&pool->work);
    pthread_mutex_unlock(&pool->lock);
  }
  return item;
}

bool pool_item_done(const ordered_pool* pool, long item) {
  return pool->done[item % pool->ring_size].load();
}

long wait_next_item(ordered_pool* pool) {
  long next = pool->taken_back;
  long out = pool->handed_out.load(std::memory_order_relaxed);
  if (next == out) return -1;
  while (!pool_item_done(pool, next)) {
    // Asleep until a later item in flight is done (the ones before it
    // mostly are by then), or this one when that one is done already: one
    // wake-up for several items.
    long target = next + pool->running - 1;
    if (target >= out || pool_item_done(pool, target)) target = next;
    pthread_mutex_lock(&pool->lock);
    pool->awaited.store(target);
    while (!pool_item_done(pool, target)) pthread_cond_wait(&pool->finished, &pool->lock);
    pool->awaited.store(-1);
    pthread_mutex_unlock(&pool->lock);
  }
  return next;
}

void take_back_item(ordered_pool* pool) {
  MARL_CHECK(pool->taken_back < pool->handed_out.load(std::memory_order_relaxed) &&
             pool_item_done(pool, pool->taken_back));
  ++pool->taken_back;
}

void finish_ordered_pool(ordered_pool* pool) {
  pthread_mutex_lock(&pool->lock);
  pool->closing.store(true);
  pthread_cond_broadcast(&pool->work);
  pthread_mutex_unlock(&pool->lock);
  for (int i = 0; i < pool->running; ++i) pthread_join(pool->threads[i], nullptr);
  free_pool(pool);
}
