// SPDX-License-Identifier: MIT
// Unit tests of the evaluator run in a child process: inputs beyond what the
// kernel passes to a new program (a 1 MiB operand, a million nested groups),
// the move of the pending-construct stack from inline to heap storage, and
// random operand lists checked against a plainly recursive reading of the
// grammar.
#include "src/condition/expression.h"
#include "src/condition/operands.h"
#include "src/condition/primaries.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using outcome = child_process::captured;

// Runs evaluate_operands on {"test", operands...} in a child process.
outcome evaluate_in_child(const std::vector<std::string>& list,
                          const std::function<int(int, char**)>& evaluate = evaluate_operands) {
  // The pointers collected below point into these strings, so the list must be complete first; a
  // later insertion could move them. Index 0 takes the program name's place, as evaluation starts
  // at argv[1].
  std::vector<std::string> args = {"test"};
  args.insert(args.end(), list.begin(), list.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Syntax errors call exit, which would end the whole test program if the evaluator ran in this
  // process.
  return child_process::run([&] { return evaluate(static_cast<int>(args.size()), argv.data()); });
}

// depth groups around "x -a y", each group optionally negated.
std::vector<std::string> nested(size_t depth, bool negated, const std::string& y) {
  // Depth 2 with negation gives ! ( ! ( x -a y ) ). An empty y makes the innermost conjunction
  // false.
  std::vector<std::string> list;
  for (size_t i = 0; i < depth; ++i) {
    if (negated) list.push_back("!");
    list.push_back("(");
  }
  list.insert(list.end(), {"x", "-a", y});
  list.insert(list.end(), depth, ")");
  return list;
}

TEST(Evaluator, NestingAtAnyDepth) {
  // Each level leaves a disjunction, a conjunction and a group pending, and the innermost
  // expression two more frames: 3 * depth + 2. Depth 20 needs 62 and fits the 64 inline frames;
  // depth 63 needs 191, after two moves to larger blocks.
  for (size_t depth : {1, 2, 3, 20, 63, 64, 65, 200, 1000000}) {
    EXPECT_EQ(evaluate_in_child(nested(depth, false, "y")).status, 0) << depth;
    EXPECT_EQ(evaluate_in_child(nested(depth, false, "")).status, 1) << depth;
    // The innermost value is true, so an odd number of negations turns it false, which is status
    // 1.
    int negated_true = depth % 2 ? 1 : 0;
    EXPECT_EQ(evaluate_in_child(nested(depth, true, "y")).status, negated_true) << depth;
  }
}

TEST(Evaluator, UnclosedDeepNesting) {
  std::vector<std::string> list = nested(1000000, false, "y");
  // Only the outermost group loses its ")", so the error appears after all the inner groups have
  // closed.
  list.pop_back();
  outcome r = evaluate_in_child(list);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(r.err.find(": ")), ": ')' expected\n");
}

TEST(Evaluator, MegabyteOperands) {
  std::mt19937 rng(7);
  std::string plain(1 << 20, 'a');
  std::string bytes;
  // The range is 1 to 255: a zero byte would end the C string early and break the length check
  // against 1048576 below.
  for (size_t i = 0; i < (1u << 20); ++i) bytes.push_back(static_cast<char>(1 + rng() % 255));
  EXPECT_EQ(evaluate_in_child({plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({plain, "=", plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({bytes, "!=", plain}).status, 0);
  EXPECT_EQ(evaluate_in_child({"-l", bytes, "-eq", "1048576"}).status, 0);
  EXPECT_EQ(evaluate_in_child({"-e", plain}).status, 1);
  std::string digits(1 << 20, '7');
  // These numbers have over a million digits, far beyond any machine integer, so the comparison
  // has to work on the digits themselves.
  EXPECT_EQ(evaluate_in_child({digits, "-gt", "-" + digits}).status, 0);
  EXPECT_EQ(evaluate_in_child({digits, "-eq", "000" + digits}).status, 0);
  for (const auto& list : std::vector<std::vector<std::string>>{
           {"x", bytes}, {bytes, "-eq", "1"}, {bytes, bytes, bytes}, {"-t", bytes}}) {
    outcome r = evaluate_in_child(list);
    EXPECT_EQ(r.status, 2);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line: the quoting escapes newlines
  }
}

// The grammar read recursively, rule by rule, as the reference for the
// evaluator (which keeps pending constructs on a stack of its own). The
// primaries are the real ones.
namespace reference {

bool is(const operand_cursor& at, int index, const char* token) {
  return operand_is(at, index, token);
}

// Declared ahead because the rules are mutually recursive: a disjunction reaches term, whose
// groups call counted, which can return to disjunction.
bool disjunction(operand_cursor& at);

bool pair(operand_cursor& at) {
  if (is(at, at.next, "!")) {
    at.next += 2;
    return at.operands[at.next - 1][0] == '\0';
  }
  if (is_dash_pair(at.operands[at.next])) return apply_unary_test(at);
  report_missing_argument(at);
}

bool triple(operand_cursor& at) {
  // The comparison check comes before "!" and "(", so "! = x" compares the strings "!" and "x"
  // instead of negating anything.
  if (is_comparison_token(at.operands[at.next + 1])) return apply_comparison(at, false);
  if (is(at, at.next, "!")) {
    advance_expecting_more(at);
    return !pair(at);
  }
  if (is(at, at.next, "(") && is(at, at.next + 2, ")")) {
    at.next += 3;
    return at.operands[at.next - 2][0] != '\0';
  }
  if (is(at, at.next + 1, "-a") || is(at, at.next + 1, "-o")) {
    if (at_end(at)) report_missing_argument(at);
    return disjunction(at);
  }
  report_syntax_error("%s: binary operator expected", at.operands[at.next + 1]);
}

bool counted(operand_cursor& at, int n) {
  if (n == 1) return at.operands[at.next++][0] != '\0';
  if (n == 2) return pair(at);
  if (n == 3) return triple(at);
  // Here "!" negates the whole three-operand expression. For ! "" -a "" the conjunction is false
  // and the result true; in the general grammar "!" would bind to the first string alone and give
  // false.
  if (n == 4 && is(at, at.next, "!")) {
    advance_expecting_more(at);
    return !triple(at);
  }
  if (n == 4 && is(at, at.next, "(") && is(at, at.next + 3, ")")) {
    ++at.next;
    bool value = pair(at);
    ++at.next;
    return value;
  }
  if (at_end(at)) report_missing_argument(at);
  return disjunction(at);
}

bool term(operand_cursor& at) {
  bool negate = false;
  while (is(at, at.next, "!")) {
    negate = !negate;
    advance_expecting_more(at);
  }
  bool value;
  if (is(at, at.next, "(")) {
    advance_expecting_more(at);
    // Counting starts at 1, so a ")" right after the "(" is taken as an operand. With no ")"
    // within four places the count becomes all the operands left, at least five, which sends
    // counted to the general grammar.
    int n = 1;
    while (at.next + n < at.end && !is(at, at.next + n, ")")) {
      if (n == 4) {
        n = at.end - at.next;
        break;
      }
      ++n;
    }
    value = counted(at, n);
    if (at_end(at)) report_syntax_error("%s expected", ")");
    if (!is(at, at.next, ")"))
      report_syntax_error("%s expected, found %s", ")", at.operands[at.next]);
    ++at.next;
  } else if (at.end - at.next >= 4 && is(at, at.next, "-l") &&
             is_comparison_token(at.operands[at.next + 2])) {
    value = apply_comparison(at, true);
  } else if (at.end - at.next >= 3 && is_comparison_token(at.operands[at.next + 1])) {
    // Tested before the unary primaries, so "-n = x" compares two strings.
    value = apply_comparison(at, false);
  } else if (is_dash_pair(at.operands[at.next])) {
    value = apply_unary_test(at);
  } else {
    value = at.operands[at.next++][0] != '\0';
  }
  return value != negate;
}

bool conjunction(operand_cursor& at) {
  bool value = true;
  for (;;) {
    // The term is evaluated even when value is already false, because the cursor must pass its
    // operands and its errors must still be reported.
    bool next = term(at);
    value = value && next;
    if (!is(at, at.next, "-a")) return value;
    advance_expecting_more(at);
  }
}

bool disjunction(operand_cursor& at) {
  bool value = false;
  for (;;) {
    // Also catches a trailing "-o", as in x -a y -o, since the loop steps over the operator
    // without checking for an end.
    if (at_end(at)) report_missing_argument(at);
    bool next = conjunction(at);
    value = value || next;
    if (!is(at, at.next, "-o")) return value;
    ++at.next;
  }
}

int evaluate(int argc, char** argv) {
  operand_cursor at{argv, argc, 1};
  if (argc <= 1) return 1;
  bool value = counted(at, argc - 1);
  // The grammar stops at the first operand it cannot continue with: x -a y z leaves z over.
  if (!at_end(at)) report_syntax_error("extra argument %s", at.operands[at.next]);
  return value ? 0 : 1;
}

}  // namespace reference

// The diagnostic without the program name and without its quotation marks
// (the reference does not quote).
std::string message_text(const std::string& err) {
  std::string text = err.substr(err.find(": ") + 2);
  std::string unquoted;
  // No operand in the pool contains a quotation mark, so dropping them cannot hide a difference
  // between operands.
  for (char c : text)
    if (c != '\'') unquoted.push_back(c);
  return unquoted;
}

TEST(Evaluator, AgreesWithRecursiveReading) {
  const char* const pool[] = {"!", "(", ")", "-a", "-o", "-l", "=", "!=", "<", ">", "-eq", "-lt",
                              "-n", "-z", "-q", "-nt", "x", "", "1", "-1", "abc"};
#ifdef __SANITIZE_ADDRESS__
  const int rounds = 600;  // each fork of a sanitized process is slow
#else
  const int rounds = 3000;
#endif
  std::mt19937 rng(4242);
  for (int round = 0; round < rounds; ++round) {
    // Lengths run from 0 to 10, covering the empty list, the rules for one to four operands and
    // the general grammar. The fixed seed lets a failing list be reproduced.
    std::vector<std::string> list(rng() % 11);
    for (auto& operand : list) operand = pool[rng() % (sizeof pool / sizeof pool[0])];
    outcome real = evaluate_in_child(list);
    outcome expected = evaluate_in_child(list, reference::evaluate);
    std::string shown;
    // Brackets keep empty operands visible in the failure message.
    for (const auto& operand : list) shown += "[" + operand + "] ";
    ASSERT_EQ(real.status, expected.status) << shown << "\n" << real.err << expected.err;
    if (real.status == 2) {
      ASSERT_EQ(message_text(real.err), message_text(expected.err)) << shown;
    }
  }
}

}  // namespace
