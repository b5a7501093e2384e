// SPDX-License-Identifier: MIT
#include "src/condition/expression.h"

#include <stdlib.h>
#include <string.h>

#include "lib/alloc.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "src/condition/operands.h"
#include "src/condition/primaries.h"

namespace {

// Operands of a binary primary ("A op B") and of one whose left side is a
// length ("-l A op B").
constexpr int comparison_operands = 3;
constexpr int length_comparison_operands = 4;
// A group's ")" is looked for at most this many operands after the group's
// first operand; beyond that the group runs to the end of the list.
constexpr int farthest_group_close = 4;
// Pending constructs held in the evaluator itself before the stack moves to
// the heap.
constexpr size_t inline_frame_count = 64;
// Each move to a larger block multiplies the capacity by this.
constexpr size_t frame_growth_factor = 2;

// The general grammar runs on an explicit stack of pending constructs
// instead of recursion, so nesting depth is bounded by memory, not by the
// machine stack.
enum frame_kind : unsigned char {
  DISJUNCTION,  // value: the "-o" chain so far
  CONJUNCTION,  // value: the "-a" chain so far
  GROUP,        // value: the term's negation flag; waits for ")"
  NEGATION,     // the four-operand "!" rule around a grammar expression
};

struct frame {
  frame_kind kind;
  bool value;
};

// The whole state of one evaluation: the position in the operands and the
// stack of pending constructs. Small expressions use the inline frames;
// deeper ones move to the heap.
struct evaluator {
  operand_cursor at;
  frame* frames;  // inline_frames or a heap block
  size_t frame_capacity;
  size_t frame_count;
  frame inline_frames[inline_frame_count];
};

void push_frame(evaluator& e, frame_kind kind, bool value) {
  if (e.frame_count == e.frame_capacity) {
    size_t capacity = e.frame_capacity * frame_growth_factor;
    frame* grown = static_cast<frame*>(checked_array_alloc(capacity, sizeof(frame)));
    memcpy(grown, e.frames, e.frame_count * sizeof(frame));
    if (e.frames != e.inline_frames) free(e.frames);
    e.frames = grown;
    e.frame_capacity = capacity;
  }
  e.frames[e.frame_count++] = frame{kind, value};
}

// What the evaluator does next.
enum step {
  BEGIN_COUNTED,      // the operand-count rules for a known count
  BEGIN_DISJUNCTION,  // disjunctions of conjunctions of terms
  BEGIN_CONJUNCTION,  // conjunctions of terms
  BEGIN_TERM,         // one term
  DELIVER,            // hand a finished value to the innermost pending frame
};

// Result of a rule that either decides a value at once or hands over to the
// general grammar.
struct rule_outcome {
  bool decided;
  bool value;
};

constexpr rule_outcome decided(bool value) { return {true, value}; }
constexpr rule_outcome needs_grammar = {false, false};

// The two-operand rule ("!" STRING, or a unary primary).
bool evaluate_pair(operand_cursor& at) {
  if (operand_is(at, at.next, "!")) {
    bool value = at.operands[at.next + 1][0] == '\0';
    at.next += 2;
    return value;
  }
  if (is_dash_pair(at.operands[at.next])) return apply_unary_test(at);
  report_missing_argument(at);
}

// The three-operand rules, in their order; the last continues in the
// grammar.
rule_outcome triple_rule(operand_cursor& at) {
  const int first = at.next;
  if (is_comparison_token(at.operands[first + 1])) return decided(apply_comparison(at, false));
  if (operand_is(at, first, "!")) {
    advance_expecting_more(at);
    return decided(!evaluate_pair(at));
  }
  if (operand_is(at, first, "(") && operand_is(at, first + 2, ")")) {
    bool value = at.operands[first + 1][0] != '\0';
    at.next += 3;
    return decided(value);
  }
  if (operand_is(at, first + 1, "-a") || operand_is(at, first + 1, "-o")) {
    if (at_end(at)) report_missing_argument(at);  // GCOVR_EXCL_BR_LINE: unreachable, the cursor is still on the first of three operands
    return needs_grammar;
  }
  report_syntax_error(_("%s: binary operator expected"), quote_locale(at.operands[first + 1]));
}

// The rules by operand count. A "!" of the four-operand rule around a
// grammar expression leaves a NEGATION frame for the value to pass through.
rule_outcome counted_rule(evaluator& e, int n) {
  operand_cursor& at = e.at;
  switch (n) {
    case 1: {
      bool value = at.operands[at.next][0] != '\0';
      ++at.next;
      return decided(value);
    }
    case 2:
      return decided(evaluate_pair(at));
    case 3:
      return triple_rule(at);
    case 4:
      if (operand_is(at, at.next, "!")) {
        advance_expecting_more(at);
        rule_outcome inner = triple_rule(at);
        if (inner.decided) return decided(!inner.value);
        push_frame(e, NEGATION, false);
        return needs_grammar;
      }
      if (operand_is(at, at.next, "(") && operand_is(at, at.next + 3, ")")) {
        ++at.next;
        bool value = evaluate_pair(at);
        ++at.next;
        return decided(value);
      }
      return needs_grammar;
    default:
      return needs_grammar;
  }
}

// The operand count of a group whose first operand is at the cursor: ")" is
// looked for at distances 1 to farthest_group_close, else the group runs to
// the end.
int group_length(const operand_cursor& at) {
  int n = 1;
  for (;;) {
    if (at.next + n >= at.end) break;
    if (operand_is(at, at.next + n, ")")) break;
    if (n == farthest_group_close) {
      n = at.end - at.next;
      break;
    }
    ++n;
  }
  return n;
}

// The primary of a term without parentheses, chosen by the operands left.
bool term_primary(operand_cursor& at) {
  int left = at.end - at.next;
  if (left >= length_comparison_operands && operand_is(at, at.next, "-l") &&
      is_comparison_token(at.operands[at.next + 2]))
    return apply_comparison(at, true);
  if (left >= comparison_operands && is_comparison_token(at.operands[at.next + 1]))
    return apply_comparison(at, false);
  if (is_dash_pair(at.operands[at.next])) return apply_unary_test(at);
  bool value = at.operands[at.next][0] != '\0';
  ++at.next;
  return value;
}

// After a group's expression: requires and consumes its ")".
void close_group(operand_cursor& at) {
  if (at_end(at)) report_syntax_error(_("%s expected"), quote_locale(")"));
  if (!operand_is(at, at.next, ")"))
    report_syntax_error(_("%s expected, found %s"), quote_locale_n(0, ")"),
                        quote_locale_n(1, at.operands[at.next]));
  ++at.next;
}

// Starts a term: its "!" prefix, then a group, whose operand count is left
// in count, or a primary, whose value is left in value.
step begin_term(evaluator& e, int& count, bool& value) {
  operand_cursor& at = e.at;
  bool negate = false;
  while (operand_is(at, at.next, "!")) {
    negate = !negate;
    advance_expecting_more(at);
  }
  if (operand_is(at, at.next, "(")) {
    advance_expecting_more(at);
    count = group_length(at);
    push_frame(e, GROUP, negate);
    return BEGIN_COUNTED;
  }
  value = term_primary(at) != negate;
  return DELIVER;
}

// Hands a finished value to the innermost pending construct, which either
// continues (the step returned) or finishes too, leaving its own value.
step deliver(evaluator& e, bool& value) {
  operand_cursor& at = e.at;
  frame& top = e.frames[e.frame_count - 1];
  switch (top.kind) {  // GCOVR_EXCL_BR_LINE: the missed branch is a kind outside the enumeration
    case NEGATION:
      value = !value;
      break;
    case GROUP:
      close_group(at);
      value = value != top.value;
      break;
    case CONJUNCTION:
      top.value = top.value && value;
      if (operand_is(at, at.next, "-a")) {
        advance_expecting_more(at);
        return BEGIN_TERM;
      }
      value = top.value;
      break;
    case DISJUNCTION:
      top.value = top.value || value;
      if (operand_is(at, at.next, "-o")) {
        advance_expecting_more(at);
        return BEGIN_CONJUNCTION;
      }
      value = top.value;
      break;
  }
  --e.frame_count;
  return DELIVER;
}

// Runs the evaluator on the expression of count operands at the cursor
// until it has produced its value.
bool run(evaluator& e, int count) {
  step next = BEGIN_COUNTED;
  bool value = false;
  for (;;) {
    switch (next) {  // GCOVR_EXCL_BR_LINE: the missed branch is a step outside the enumeration
      case BEGIN_COUNTED: {
        rule_outcome outcome = counted_rule(e, count);
        value = outcome.value;
        next = outcome.decided ? DELIVER : BEGIN_DISJUNCTION;
        break;
      }
      case BEGIN_DISJUNCTION:
        if (at_end(e.at)) report_missing_argument(e.at);  // GCOVR_EXCL_BR_LINE: unreachable, every rule that needs the grammar leaves operands
        push_frame(e, DISJUNCTION, false);
        next = BEGIN_CONJUNCTION;
        break;
      case BEGIN_CONJUNCTION:
        push_frame(e, CONJUNCTION, true);
        next = BEGIN_TERM;
        break;
      case BEGIN_TERM:
        next = begin_term(e, count, value);
        break;
      case DELIVER:
        if (e.frame_count == 0) return value;
        next = deliver(e, value);
        break;
    }
  }
}

}  // namespace

int evaluate_operands(int argc, char** argv) {
  if (argc <= 1) return status_false;
  evaluator e;
  e.at = operand_cursor{argv, argc, 1};
  e.frames = e.inline_frames;
  e.frame_capacity = inline_frame_count;
  e.frame_count = 0;
  bool value = run(e, argc - 1);
  if (!at_end(e.at))
    report_syntax_error(_("extra argument %s"), quote_locale(e.at.operands[e.at.next]));
  if (e.frames != e.inline_frames) free(e.frames);
  return value ? status_true : status_false;
}
