// SPDX-License-Identifier: MIT
// Cost of making names absolute for the file-context policy, with heap
// allocations counted per call: names up to about 1 KB allocate only the
// result, and the loop-detection set costs nothing for the first 20 links
// (it appears with the 21st). The program replaces malloc, calloc, realloc and
// free with counting versions that forward to the C library's allocator.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/security/resolve_name.h"

namespace {
size_t allocation_count;
}

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* malloc(size_t size) {
  ++allocation_count;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++allocation_count;
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  ++allocation_count;
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace {

// The bench's working directory: a fresh directory with link chains.
std::string& work_dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/marl-bench-resolve-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0) abort();
    for (const char* prefix : {"c", "k"}) {
      int n = prefix[0] == 'c' ? 20 : 21;
      for (int i = 0; i < n; ++i) {
        std::string target = i + 1 == n ? "end" : prefix + std::to_string(i + 1);
        if (symlink(target.c_str(), (prefix + std::to_string(i)).c_str()) != 0) abort();
      }
    }
    if (symlink("b", "a") != 0 || symlink("a", "b") != 0) abort();
    return std::string(pattern);
  }();
  return dir;
}

void run(benchmark::State& state, const std::string& name) {
  work_dir();
  size_t before = allocation_count;
  for (auto _ : state) {
    char* result = resolve_name(name.c_str());
    benchmark::DoNotOptimize(result);
    free(result);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(allocation_count - before) / static_cast<double>(state.iterations()));
}

void short_name(benchmark::State& state) { run(state, "dir/file"); }

void name_1k(benchmark::State& state) {
  std::string name;
  while (work_dir().size() + name.size() + 12 < 1020) name += "component/";
  run(state, name);
}

void links_20(benchmark::State& state) { run(state, "c0/file"); }
void links_21(benchmark::State& state) { run(state, "k0/file"); }
void link_cycle(benchmark::State& state) { run(state, "a/file"); }

BENCHMARK(short_name);
BENCHMARK(name_1k);
BENCHMARK(links_20);
BENCHMARK(links_21);
BENCHMARK(link_cycle);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  system(("rm -rf '" + work_dir() + "'").c_str());
  return 0;
}
