// SPDX-License-Identifier: MIT
// Allocation-failure fake, preloaded with LD_PRELOAD: malloc and realloc go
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

namespace {

// What is armed: a global, since the fake is configured by the program's
// call alone (tests are single-threaded).
struct armed_failure {
  bool on_malloc;
  bool on_realloc;
  long remaining;  // calls still to fail
};
armed_failure armed = {false, false, 0};

// Whether this call (of malloc or realloc) is to fail; sets errno when so.
bool should_fail(bool is_malloc) {
  if (armed.remaining <= 0 || (is_malloc ? !armed.on_malloc : !armed.on_realloc)) return false;
  --armed.remaining;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

// Makes the next count calls of which ("malloc" or "realloc") fail.
void alloc_fault_fail_next(const char* which, long count) {
  armed.on_malloc = strcmp(which, "malloc") == 0;
  armed.on_realloc = strcmp(which, "realloc") == 0;
  armed.remaining = count;
}

void* malloc(size_t size) {
  if (should_fail(true)) return nullptr;
  return __libc_malloc(size);
}

void* realloc(void* block, size_t size) {
  if (should_fail(false)) return nullptr;
  return __libc_realloc(block, size);
}

}  // extern "C"
