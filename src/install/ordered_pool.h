// SPDX-License-Identifier: MIT
// A generic ordered pool: the main thread hands out items 0, 1, 2, ... in
// order, worker threads run one job on each, and the main thread takes the
// items back in the order it handed them out, each once it is done. It
// knows nothing of what an item is: the caller keeps one record per ring
// slot (item % ring size), fills it before it hands the item out, and reads
// what the job wrote there once the item is done. At most the ring size of
// items are out at once.
#pragma once

struct ordered_pool;

// The job of the workers: runs item on the worker numbered worker (0 up to
// the workers started), with the caller's context.
using pool_job = void (*)(void* context, int worker, long item);

// Starts up to workers threads that run job (with context) on the items
// handed out, with a ring of ring_size slots. Null when no thread (or no
// memory) could be had: nothing was started.
ordered_pool* start_ordered_pool(int workers, int ring_size, pool_job job, void* context);

// The workers that run.
int pool_workers(const ordered_pool* pool);

// Whether one more item may be handed out: its ring slot is free.
bool pool_has_room(const ordered_pool* pool);

// Hands out the next item and returns its number; its slot must be free
// (pool_has_room) and filled.
long hand_out_item(ordered_pool* pool);

// The next item to take back, once it is done (waiting for it), or -1 when
// every item handed out has been taken back.
long wait_next_item(ordered_pool* pool);

// Whether item, handed out and not taken back, is done (not waiting).
bool pool_item_done(const ordered_pool* pool, long item);

// Takes back the next item, which must be done: its slot is free again.
void take_back_item(ordered_pool* pool);

// Ends the pool: no item is handed out any more, the workers finish the
// items they were handed and are joined, and the pool is freed. The items
// not taken back stay done in their slots.
void finish_ordered_pool(ordered_pool* pool);
