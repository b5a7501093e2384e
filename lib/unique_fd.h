// SPDX-License-Identifier: MIT
// RAII ownership of a file descriptor: closed on every path out of scope.
#pragma once

#include <errno.h>
#include <unistd.h>

// Closes fd unless it is negative, keeping errno.
inline void close_keeping_errno(int fd) {
  if (fd < 0) return;
  int saved = errno;
  ::close(fd);
  errno = saved;
}

struct unique_fd {
  int fd = -1;

  unique_fd() = default;
  explicit unique_fd(int descriptor) : fd(descriptor) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) { reset(other.fd); other.fd = -1; }
    return *this;
  }
  ~unique_fd() { reset(); }

  // Closes the held descriptor (keeping errno) and holds descriptor instead.
  void reset(int descriptor = -1) {
    close_keeping_errno(fd);
    fd = descriptor;
  }
  // Gives up ownership and returns the descriptor.
  int release() { int d = fd; fd = -1; return d; }
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
};
