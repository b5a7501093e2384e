// SPDX-License-Identifier: MIT
// Always-on precondition checks. A violated precondition is a program error:
// the process aborts with the C library's assertion report, in every build
// type (NDEBUG does not remove these, unlike assert()). Also the guards of
// defensive conditions.
#pragma once

// The C library's assertion report; <assert.h> leaves it undeclared when
// NDEBUG is defined.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

// Aborts with "FILE:LINE: FUNCTION: Assertion `condition' failed." unless
// condition holds; FILE is relative to the source tree.
#define MARL_CHECK(condition) \
  ((condition) ? (void)0 : __assert_fail(#condition, __FILE__, __LINE__, __func__))

// Defensive conditions: MARL_NEVER(condition) is a condition that only a
// misbehaving system, or another process acting at an instant no run can
// arrange, makes true; MARL_ALWAYS(condition) one that only they make false.
// Every build checks them, except that coverage builds (MARL_COVERAGE) take
// them as fixed, so that their branch is not counted as one left untested:
// the condition must be free of side effects (it is not evaluated there).
#ifdef MARL_COVERAGE
#define MARL_NEVER(condition) ((void)sizeof(condition), false)
#define MARL_ALWAYS(condition) ((void)sizeof(condition), true)
#else
#define MARL_NEVER(condition) __builtin_expect(!!(condition), 0)
#define MARL_ALWAYS(condition) __builtin_expect(!!(condition), 1)
#endif
