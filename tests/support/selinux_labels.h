// SPDX-License-Identifier: MIT
// Labels for unit tests run against the SELinux stand-in of tests/fakes: the
// extended attribute it keeps a file's context in, setting it, and reading
// the process's creation context.
#pragma once

#include <selinux/selinux.h>
#include <sys/xattr.h>

#include <string>

#include <gtest/gtest.h>

namespace test_support {

// The attribute the stand-in keeps a file's context in.
inline constexpr char file_attribute[] = "user.marl.selinux";

// Gives path the context; the test fails when it cannot.
inline void set_label(const std::string& path, const std::string& context) {
  ASSERT_EQ(setxattr(path.c_str(), file_attribute, context.data(), context.size(), 0), 0) << path;
}

// The process's creation context, "<none>" when unset or "<error>".
inline std::string creation_context() {
  char* context = nullptr;
  if (getfscreatecon(&context) < 0) return "<error>";
  std::string text = context ? context : "<none>";
  freecon(context);
  return text;
}

}  // namespace test_support
