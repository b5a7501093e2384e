// SPDX-License-Identifier: MIT
// Small whole-file helpers for unit tests: write a file's contents in one
// call, and read them back as a string.
#pragma once

#include <stdio.h>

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
