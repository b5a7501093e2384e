// SPDX-License-Identifier: MIT
// Allocation-failure fake, preloaded with LD_PRELOAD: malloc, realloc and
// aligned_alloc go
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
extern "C" void* __libc_memalign(size_t alignment, size_t size);

namespace {

// What is armed: a global, since the fake is configured by the program's
// call alone (tests are single-threaded).
struct armed_failure {
  bool on_malloc;
  bool on_realloc;
  bool on_aligned_alloc;
  long remaining;  // calls still to fail
};
armed_failure armed = {false, false, false, 0};

// Whether this call (of the function whose armed flag is on) is to fail;
// sets errno when so.
bool should_fail(bool on) {
  if (armed.remaining <= 0 || !on) return false;
  --armed.remaining;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

// Makes the next count calls of which ("malloc", "realloc" or
// "aligned_alloc") fail.
void alloc_fault_fail_next(const char* which, long count) {
  armed.on_malloc = strcmp(which, "malloc") == 0;
  armed.on_realloc = strcmp(which, "realloc") == 0;
  armed.on_aligned_alloc = strcmp(which, "aligned_alloc") == 0;
  armed.remaining = count;
}

void* malloc(size_t size) {
  if (should_fail(armed.on_malloc)) return nullptr;
  return __libc_malloc(size);
}

void* realloc(void* block, size_t size) {
  if (should_fail(armed.on_realloc)) return nullptr;
  return __libc_realloc(block, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (should_fail(armed.on_aligned_alloc)) return nullptr;
  return __libc_memalign(alignment, size);
}

}  // extern "C"
