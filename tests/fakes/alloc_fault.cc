// SPDX-License-Identifier: MIT
// Allocation-failure fake, preloaded with LD_PRELOAD: malloc, realloc,
// calloc and aligned_alloc go
// to the C library's allocator until the program under test arms a failure
// with alloc_fault_fail_next (looked up with dlsym), after which the next
// calls of the chosen function fail with ENOMEM. For the paths that handle
// running out of memory. Not for AddressSanitizer builds, whose runtime
// replaces the allocator itself.

#include <errno.h>
#include <stddef.h>
#include <string.h>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {

// What is armed: a global, since the fake is configured by the program's
// call alone (tests are single-threaded).
struct armed_failure {
  bool on_malloc;
  bool on_realloc;
  bool on_calloc;
  bool on_aligned_alloc;
  long skip;       // calls still to pass before the first failure
  long remaining;  // calls still to fail
};
armed_failure armed = {false, false, false, false, 0, 0};

// Whether this call (of the function whose armed flag is on) is to fail;
// sets errno when so.
bool should_fail(bool on) {
  if (armed.remaining <= 0 || !on) return false;
  if (armed.skip > 0) {
    --armed.skip;
    return false;
  }
  --armed.remaining;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

// Makes count calls of which ("malloc", "realloc", "calloc" or
// "aligned_alloc") fail after the next skip calls of it.
void alloc_fault_fail_after(const char* which, long skip, long count) {
  armed.on_malloc = strcmp(which, "malloc") == 0;
  armed.on_realloc = strcmp(which, "realloc") == 0;
  armed.on_calloc = strcmp(which, "calloc") == 0;
  armed.on_aligned_alloc = strcmp(which, "aligned_alloc") == 0;
  armed.skip = skip;
  armed.remaining = count;
}

// Makes the next count calls of which fail.
void alloc_fault_fail_next(const char* which, long count) { alloc_fault_fail_after(which, 0, count); }

void* malloc(size_t size) {
  if (should_fail(armed.on_malloc)) return nullptr;
  return __libc_malloc(size);
}

void* realloc(void* block, size_t size) {
  if (should_fail(armed.on_realloc)) return nullptr;
  return __libc_realloc(block, size);
}

void* calloc(size_t count, size_t size) {
  if (should_fail(armed.on_calloc)) return nullptr;
  return __libc_calloc(count, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (should_fail(armed.on_aligned_alloc)) return nullptr;
  return __libc_memalign(alignment, size);
}

}  // extern "C"
