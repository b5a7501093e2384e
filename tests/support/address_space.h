// SPDX-License-Identifier: MIT
// Limiting the address space of a test child, so that a large allocation
// fails with ENOMEM while the small ones of ordinary work still succeed.
#pragma once

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace test_support {

// True in builds where a sanitizer reserves a large address space up front:
// a limit would break the sanitizer itself, so tests using one skip there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool address_space_reserved = true;
#else
constexpr bool address_space_reserved = false;
#endif

// Limits this process's address space to its present size plus headroom
// bytes; false when the size cannot be read or the limit not set.
inline bool limit_address_space(size_t headroom) {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return false;
  unsigned long pages = 0;
  int got = fscanf(statm, "%lu", &pages);
  fclose(statm);
  if (got != 1) return false;
  rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  struct rlimit limit = {bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace test_support
