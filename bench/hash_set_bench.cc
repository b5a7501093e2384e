// SPDX-License-Identifier: MIT
// Per-operation cost of hash-set insertion and lookup from 10^3 to 10^6
// entries. The cost per operation should stay flat across sizes: growth is
// amortized, chains stay short, nodes are recycled.
//
// Three key layouts (see key_layout): "ordered" measures the set's own work
// (hash, locate, store, amortized growth) with a memory access pattern that
// the caches can follow at every size, and is the one whose per-operation
// medians must stay within a factor of 1.5 from 10^3 to 10^6 entries.
// "chained" adds overflow nodes, "scattered" random buckets; at large sizes
// they show what cache misses on nodes and buckets add.
//
// Every run is repeated with std::unordered_set holding the same keys, made
// and grown the same way, as the reference: the goal is that the set costs
// at most 1.2 times as much per operation at every size and layout. A second
// standard set holds pointers to the keys, as the set does (see pointer_set).
// Lookups are measured through hash_set_find.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdint.h>

#include <unordered_set>
#include <vector>

#include "lib/hash_set.h"

namespace {

// Room the copy engine asks for when it creates its created-files set.
constexpr size_t initial_room = 61;
// Sizes of the runs: 10^3 to 10^6 entries in steps of ten.
constexpr int64_t smallest_size = 1000;
constexpr int64_t largest_size = 1000000;
constexpr int size_step = 10;

size_t key_hash(const void* entry, size_t count) {
  return *static_cast<const uint64_t*>(entry) % count;
}
bool key_equal(const void* a, const void* b) {
  return *static_cast<const uint64_t*>(a) == *static_cast<const uint64_t*>(b);
}

// How the keys of a run are laid out.
enum key_layout {
  ORDERED,    // 0, 1, 2, ...: each key its own bucket, buckets visited in order
  CHAINED,    // 2i or 2i + 1 in order: keys wrap around the array, chains of 2-3
  SCATTERED,  // the chained keys in random order: random buckets and nodes
};

std::vector<uint64_t> make_keys(size_t n, key_layout layout) {
  std::vector<uint64_t> keys(n);
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (size_t i = 0; i < n; i++) keys[i] = layout == ORDERED ? i : 2 * i + (next() & 1);
  if (layout == SCATTERED) {
    for (size_t i = n - 1; i > 0; i--) std::swap(keys[i], keys[next() % (i + 1)]);
  }
  return keys;
}

// Creates a set as the copy engine does (room for initial_room) and inserts
// n keys.
hash_set* fill(std::vector<uint64_t>& keys) {
  hash_set* set = hash_set_create(initial_room, key_hash, key_equal, nullptr);
  for (uint64_t& key : keys) {
    if (hash_set_insert_unique(set, &key) != 1) abort();
  }
  return set;
}

void insert(benchmark::State& state, key_layout layout) {
  std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)), layout);
  for (auto _ : state) {
    hash_set* set = fill(keys);
    benchmark::DoNotOptimize(set);
    state.PauseTiming();
    hash_set_destroy(set);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Lookups with hash_set_find (the set's functions called through their
// pointers, as the set's users call it).
template <void* (*lookup)(const hash_set*, const void*)>
void find(benchmark::State& state, key_layout layout) {
  std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)), layout);
  hash_set* set = fill(keys);
  std::vector<uint64_t> probes = keys;  // equal keys at other addresses
  for (auto _ : state) {
    for (const uint64_t& probe : probes) {
      void* found = lookup(set, &probe);
      benchmark::DoNotOptimize(found);
    }
  }
  hash_set_destroy(set);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The references: the standard unordered set created with the same room,
// holding either the keys themselves (value_set, the reference of the goal)
// or, as the set does, pointers to the caller's keys, hashed and compared
// through the pointer (pointer_set: the same entries and the same loads as
// the set, so what remains is the set's own work). Both hash an integer to
// itself, reduced modulo a prime bucket count, as key_hash does.
struct pointed_hash {
  size_t operator()(const uint64_t* key) const noexcept { return *key; }
};
struct pointed_equal {
  bool operator()(const uint64_t* a, const uint64_t* b) const noexcept { return *a == *b; }
};
using value_set = std::unordered_set<uint64_t>;
using pointer_set = std::unordered_set<const uint64_t*, pointed_hash, pointed_equal>;

// The element standing for key in a set of that kind.
uint64_t element(const value_set*, const uint64_t& key) { return key; }
const uint64_t* element(const pointer_set*, const uint64_t& key) { return &key; }

template <typename reference_set>
reference_set* fill_reference(const std::vector<uint64_t>& keys) {
  auto* set = new reference_set;
  set->reserve(initial_room);
  for (const uint64_t& key : keys) {
    if (!set->insert(element(set, key)).second) abort();
  }
  return set;
}

template <typename reference_set>
void insert_reference(benchmark::State& state, key_layout layout) {
  std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)), layout);
  for (auto _ : state) {
    reference_set* set = fill_reference<reference_set>(keys);
    benchmark::DoNotOptimize(set);
    state.PauseTiming();
    delete set;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename reference_set>
void find_reference(benchmark::State& state, key_layout layout) {
  std::vector<uint64_t> keys = make_keys(static_cast<size_t>(state.range(0)), layout);
  reference_set* set = fill_reference<reference_set>(keys);
  std::vector<uint64_t> probes = keys;
  for (auto _ : state) {
    for (const uint64_t& probe : probes) {
      auto found = set->find(element(set, probe));
      benchmark::DoNotOptimize(found);
    }
  }
  delete set;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_hash_set_insert_ordered(benchmark::State& state) { insert(state, ORDERED); }
void BM_hash_set_find_ordered(benchmark::State& state) { find<hash_set_find>(state, ORDERED); }
void BM_hash_set_insert_chained(benchmark::State& state) { insert(state, CHAINED); }
void BM_hash_set_find_chained(benchmark::State& state) { find<hash_set_find>(state, CHAINED); }
void BM_hash_set_insert_scattered(benchmark::State& state) { insert(state, SCATTERED); }
void BM_hash_set_find_scattered(benchmark::State& state) {
  find<hash_set_find>(state, SCATTERED);
}
void BM_unordered_set_insert_ordered(benchmark::State& state) {
  insert_reference<value_set>(state, ORDERED);
}
void BM_unordered_set_of_pointers_insert_ordered(benchmark::State& state) {
  insert_reference<pointer_set>(state, ORDERED);
}
void BM_unordered_set_find_ordered(benchmark::State& state) {
  find_reference<value_set>(state, ORDERED);
}
void BM_unordered_set_of_pointers_find_ordered(benchmark::State& state) {
  find_reference<pointer_set>(state, ORDERED);
}
void BM_unordered_set_insert_chained(benchmark::State& state) {
  insert_reference<value_set>(state, CHAINED);
}
void BM_unordered_set_of_pointers_insert_chained(benchmark::State& state) {
  insert_reference<pointer_set>(state, CHAINED);
}
void BM_unordered_set_find_chained(benchmark::State& state) {
  find_reference<value_set>(state, CHAINED);
}
void BM_unordered_set_of_pointers_find_chained(benchmark::State& state) {
  find_reference<pointer_set>(state, CHAINED);
}
void BM_unordered_set_insert_scattered(benchmark::State& state) {
  insert_reference<value_set>(state, SCATTERED);
}
void BM_unordered_set_of_pointers_insert_scattered(benchmark::State& state) {
  insert_reference<pointer_set>(state, SCATTERED);
}
void BM_unordered_set_find_scattered(benchmark::State& state) {
  find_reference<value_set>(state, SCATTERED);
}
void BM_unordered_set_of_pointers_find_scattered(benchmark::State& state) {
  find_reference<pointer_set>(state, SCATTERED);
}

}  // namespace

// Each of our runs is followed by the same run of the two reference sets.
#define MARL_SIZES RangeMultiplier(size_step)->Range(smallest_size, largest_size)
BENCHMARK(BM_hash_set_insert_ordered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_insert_ordered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_insert_ordered)->MARL_SIZES;
BENCHMARK(BM_hash_set_find_ordered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_find_ordered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_find_ordered)->MARL_SIZES;
BENCHMARK(BM_hash_set_insert_chained)->MARL_SIZES;
BENCHMARK(BM_unordered_set_insert_chained)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_insert_chained)->MARL_SIZES;
BENCHMARK(BM_hash_set_find_chained)->MARL_SIZES;
BENCHMARK(BM_unordered_set_find_chained)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_find_chained)->MARL_SIZES;
BENCHMARK(BM_hash_set_insert_scattered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_insert_scattered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_insert_scattered)->MARL_SIZES;
BENCHMARK(BM_hash_set_find_scattered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_find_scattered)->MARL_SIZES;
BENCHMARK(BM_unordered_set_of_pointers_find_scattered)->MARL_SIZES;
#undef MARL_SIZES

// Memory given back by the set is kept by the allocator (no trimming, no
// separate mappings for bucket arrays below 32 MiB), so that every
// repetition measures the set's own work rather than the kernel's first-touch
// page faults for fresh memory.
int main(int argc, char** argv) {
  constexpr int mmap_threshold = 32 * 1024 * 1024;  // 32 MiB
  constexpr int trim_threshold = 1 << 30;           // 1 GiB
  mallopt(M_MMAP_THRESHOLD, mmap_threshold);
  mallopt(M_TRIM_THRESHOLD, trim_threshold);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
