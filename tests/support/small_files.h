// SPDX-License-Identifier: MIT
// Small whole-file helpers for unit tests: write a file's contents in one
// call, and read them back as a string.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace test_support {

// Writes data to path (created or truncated); the test fails when it cannot.
inline void write_file(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  fputs(data.c_str(), f);
  fclose(f);
}

// Replaces path by a new file of mode (the umask aside) holding data; the
// test fails when it cannot.
inline void write_file(const std::string& path, const std::string& data, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  ASSERT_EQ(fchmod(fd, mode), 0) << path;
  close(fd);
}

// The contents of path, or "<missing>" when it cannot be opened.
inline std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return "<missing>";
  std::string data;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

}  // namespace test_support
