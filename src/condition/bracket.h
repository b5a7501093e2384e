// SPDX-License-Identifier: MIT
// The "[" form of test: the program answers to the name "[" (the final
// component of argv[0]). Then its last operand must be "]", which is dropped
// before the expression is evaluated as test evaluates it, and a single
// operand "--help" or "--version" prints the help text or the version block.
#pragma once

// True when the final component of argv0 (after its last '/') is "[", or
// "[" after program_prefix, the prefix of the installed programs' names
// (MARL_PROGRAM_PREFIX, "marl-" for marl-[) when it is not empty.
bool is_bracket_name(const char* argv0, const char* program_prefix = "");

// Runs the "[" form on argc/argv and returns the exit status (0 true,
// 1 false, 0 after the help or version output); a missing "]" or a syntax
// error ends the process with status 2.
int evaluate_bracketed(int argc, char** argv);
