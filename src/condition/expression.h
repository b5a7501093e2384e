// SPDX-License-Identifier: MIT
// The expression grammar of test: the special rules for one to four
// operands, the general grammar of "!", "-a", "-o" and parentheses beyond
// that, and the syntax errors (exit status 2). Groups nest without using the
// machine stack, so any depth of parentheses is evaluated in memory
// proportional to the operand count.
#pragma once

// Evaluates argv[1] to argv[argc - 1] as one expression and returns the exit
// status (0 true, 1 false; no operands is false); syntax errors end the
// process with status 2.
int evaluate_operands(int argc, char** argv);
