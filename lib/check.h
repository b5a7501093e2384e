// SPDX-License-Identifier: MIT
// Always-on precondition checks. A violated precondition is a program error:
// the process aborts with the C library's assertion report, in every build
// type (NDEBUG does not remove these, unlike assert()).
#pragma once

// The C library's assertion report; <assert.h> leaves it undeclared when
// NDEBUG is defined.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

// Aborts with "FILE:LINE: FUNCTION: Assertion `condition' failed." unless
// condition holds; FILE is relative to the source tree.
#define MARL_CHECK(condition) \
  ((condition) ? (void)0 : __assert_fail(#condition, __FILE__, __LINE__, __func__))
