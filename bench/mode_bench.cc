// SPDX-License-Identifier: MIT
// Cost of parsing mode texts, and the number of heap allocations one parse
// makes. This program replaces the allocator's entry points with counting
// ones that forward to the C library's own allocator.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include "lib/mode.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {
size_t allocation_calls = 0;
}

extern "C" {
void* malloc(size_t size) {
  ++allocation_calls;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++allocation_calls;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  ++allocation_calls;
  return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
  ++allocation_calls;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  ++allocation_calls;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
  ++allocation_calls;
  void* block = __libc_memalign(alignment, size);
  if (!block) return ENOMEM;
  *result = block;
  return 0;
}
void free(void* block) { __libc_free(block); }
}

namespace {

// Parses text repeatedly; reports allocations per parse and fails the run
// when a parse makes any number of allocations other than want_allocations.
void parse_mode(benchmark::State& state, const char* text, size_t want_allocations) {
  size_t allocations = 0;
  for (auto _ : state) {
    size_t before = allocation_calls;
    mode_edit* edits = parse_mode_text(text);
    allocations += allocation_calls - before;
    benchmark::DoNotOptimize(edits);
    free(edits);
  }
  double per_parse = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["allocs_per_parse"] = per_parse;
  if (allocations != want_allocations * state.iterations())
    state.SkipWithError("unexpected number of allocations per parse");
}

// Parses once and applies the edits to a directory mode repeatedly.
void apply_mode(benchmark::State& state, const char* text) {
  mode_edit* edits = parse_mode_text(text);
  mode_t mode = 02755;
  for (auto _ : state) {
    mode_t touched;
    benchmark::DoNotOptimize(apply_mode_edits(mode, true, 022, edits, &touched));
    benchmark::DoNotOptimize(touched);
  }
  free(edits);
}

BENCHMARK_CAPTURE(parse_mode, symbolic, "u=rwx,g=rx,o=", 1);
BENCHMARK_CAPTURE(parse_mode, symbolic_long, "u+rwX,g-w+s,o=u,a-t,=644", 1);
BENCHMARK_CAPTURE(parse_mode, octal, "755", 1);
BENCHMARK_CAPTURE(parse_mode, invalid, "u=rwx,g=rx,o=z", 1);
BENCHMARK_CAPTURE(apply_mode, symbolic, "u=rwx,g=rx,o=");

}  // namespace

BENCHMARK_MAIN();
