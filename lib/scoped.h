// SPDX-License-Identifier: MIT
// Ownership of a pointer that a library function releases: the release runs
// on every path out of scope and keeps errno, as unique_fd does for
// descriptors.
#pragma once

#include <errno.h>

template <typename T, auto release>
struct scoped {
  T value = nullptr;

  scoped() = default;
  explicit scoped(T owned) : value(owned) {}
  scoped(const scoped&) = delete;
  scoped& operator=(const scoped&) = delete;
  // Releases the held pointer, if any, keeping errno.
  ~scoped() {
    if (value) {
      int saved = errno;
      release(value);
      errno = saved;
    }
  }
};
