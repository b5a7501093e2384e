// The expression grammar of test: the parser state over the operands, the
// special rules for one to four operands, the general grammar of "!", "-a",
// "-o" and parentheses beyond that, and the syntax errors (exit status 2).
// Groups nest without using the machine stack, so any depth of parentheses
// is evaluated in memory proportional to the operand count.
#pragma once

// The argument vector: index 0 is the program name, operands start at 1.
extern char** operands;
// The number of entries of operands (the first index past the last operand).
extern int operand_end;
// Index of the next operand to consume; only ever moves forward.
extern int cursor;

// True for the twelve binary operators "=", "==", "!=", "-nt", "-ot", "-ef",
// "-eq", "-ne", "-lt", "-le", "-gt", "-ge" and nothing else.
bool is_comparison_token(const char* operand);
// True for an operand of exactly two bytes whose first byte is '-'.
bool is_dash_pair(const char* operand);

// Prints "<program>: <message>" built from format and ends the process with
// status 2. The format is expected to be looked up in the catalogue already.
[[noreturn]] void report_syntax_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// report_syntax_error("missing argument after %s") naming the last operand
// of the whole command line.
[[noreturn]] void report_missing_argument();

// Evaluates the expression expected to span n (>= 1) operands at the cursor.
bool evaluate_counted(int n);
// The two-operand rule ("!" STRING, or a unary primary).
bool evaluate_pair();
// The three-operand rule (binary primary, "!" pair, parenthesised string,
// "-a"/"-o" through the general grammar).
bool evaluate_triple();
// The general grammar from the cursor: disjunctions of conjunctions of terms.
bool parse_disjunction();

// Steps after start-up: sets the parser state from argc/argv, evaluates the
// operands and returns the exit status (0 true, 1 false); syntax errors end
// the process with status 2.
int evaluate_operands(int argc, char** argv);
