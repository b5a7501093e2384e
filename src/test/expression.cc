#include "src/test/expression.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "src/test/primaries.h"

char** operands;
int operand_end;
int cursor;

namespace {

// True when the operand at index is exactly token (false past the end).
bool operand_is(int index, const char* token) {
  return index < operand_end && strcmp(operands[index], token) == 0;
}

bool at_end() { return cursor >= operand_end; }

// Advances the cursor by one and reports a missing argument when that
// reaches the end.
void advance_expecting_more() {
  ++cursor;
  if (at_end()) report_missing_argument();
}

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

// Small expressions use the static frames; deeper ones move to the heap.
frame static_frames[64];
frame* frames = static_frames;
size_t frame_capacity = sizeof static_frames / sizeof static_frames[0];
size_t frame_count;

void push_frame(frame_kind kind, bool value) {
  if (frame_count == frame_capacity) {
    size_t capacity = frame_capacity * 2;
    frame* grown = static_cast<frame*>(checked_array_alloc(capacity, sizeof(frame)));
    memcpy(grown, frames, frame_count * sizeof(frame));
    if (frames != static_frames) free(frames);
    frames = grown;
    frame_capacity = capacity;
  }
  frames[frame_count++] = frame{kind, value};
}

// What the evaluator does next.
enum step {
  BEGIN_COUNTED,      // the operand-count rules for a known count
  BEGIN_DISJUNCTION,  // parse_disjunction
  BEGIN_CONJUNCTION,  // parse_conjunction
  BEGIN_TERM,         // parse_term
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

// The three-operand rules, in their order; rule 4 continues in the grammar.
rule_outcome triple_rule() {
  if (is_comparison_token(operands[cursor + 1])) return decided(apply_comparison(false));
  if (operand_is(cursor, "!")) {
    advance_expecting_more();
    return decided(!evaluate_pair());
  }
  if (operand_is(cursor, "(") && operand_is(cursor + 2, ")")) {
    bool value = operands[cursor + 1][0] != '\0';
    cursor += 3;
    return decided(value);
  }
  if (operand_is(cursor + 1, "-a") || operand_is(cursor + 1, "-o")) {
    if (at_end()) report_missing_argument();
    return needs_grammar;
  }
  report_syntax_error(_("%s: binary operator expected"), quote_locale(operands[cursor + 1]));
}

// The rules by operand count. A "!" of the four-operand rule around a
// grammar expression leaves a NEGATION frame for the value to pass through.
rule_outcome counted_rule(int n) {
  switch (n) {
    case 1: {
      bool value = operands[cursor][0] != '\0';
      ++cursor;
      return decided(value);
    }
    case 2:
      return decided(evaluate_pair());
    case 3:
      return triple_rule();
    case 4:
      if (operand_is(cursor, "!")) {
        advance_expecting_more();
        rule_outcome inner = triple_rule();
        if (inner.decided) return decided(!inner.value);
        push_frame(NEGATION, false);
        return needs_grammar;
      }
      if (operand_is(cursor, "(") && operand_is(cursor + 3, ")")) {
        ++cursor;
        bool value = evaluate_pair();
        ++cursor;
        return decided(value);
      }
      return needs_grammar;
    default:
      return needs_grammar;
  }
}

// The operand count of a group whose first operand is at the cursor: ")" is
// looked for at distances 1 to 4, else the group runs to the end.
int group_length() {
  int n = 1;
  for (;;) {
    if (cursor + n >= operand_end) break;
    if (operand_is(cursor + n, ")")) break;
    if (n == 4) {
      n = operand_end - cursor;
      break;
    }
    ++n;
  }
  return n;
}

// The primary of a term without parentheses, chosen by the operands left.
bool term_primary() {
  int left = operand_end - cursor;
  if (left >= 4 && operand_is(cursor, "-l") && is_comparison_token(operands[cursor + 2]))
    return apply_comparison(true);
  if (left >= 3 && is_comparison_token(operands[cursor + 1])) return apply_comparison(false);
  if (is_dash_pair(operands[cursor])) return apply_unary_test();
  bool value = operands[cursor][0] != '\0';
  ++cursor;
  return value;
}

// After a group's expression: requires and consumes its ")".
void close_group() {
  if (at_end()) report_syntax_error(_("%s expected"), quote_locale(")"));
  if (!operand_is(cursor, ")"))
    report_syntax_error(_("%s expected, found %s"), quote_locale_n(0, ")"),
                        quote_locale_n(1, operands[cursor]));
  ++cursor;
}

// Starts a term (parse_term): its "!" prefix, then a group, whose operand
// count is left in count, or a primary, whose value is left in value.
step begin_term(int& count, bool& value) {
  bool negate = false;
  while (operand_is(cursor, "!")) {
    negate = !negate;
    advance_expecting_more();
  }
  if (operand_is(cursor, "(")) {
    advance_expecting_more();
    count = group_length();
    push_frame(GROUP, negate);
    return BEGIN_COUNTED;
  }
  value = term_primary() != negate;
  return DELIVER;
}

// Hands a finished value to the innermost pending construct, which either
// continues (the step returned) or finishes too, leaving its own value.
step deliver(bool& value) {
  frame& top = frames[frame_count - 1];
  switch (top.kind) {
    case NEGATION:
      value = !value;
      break;
    case GROUP:
      close_group();
      value = value != top.value;
      break;
    case CONJUNCTION:
      top.value = top.value && value;
      if (operand_is(cursor, "-a")) {
        advance_expecting_more();
        return BEGIN_TERM;
      }
      value = top.value;
      break;
    case DISJUNCTION:
      top.value = top.value || value;
      if (operand_is(cursor, "-o")) {
        advance_expecting_more();
        return BEGIN_CONJUNCTION;
      }
      value = top.value;
      break;
  }
  --frame_count;
  return DELIVER;
}

// Runs the evaluator from first (with count for BEGIN_COUNTED) until the
// construct started there has produced its value.
bool run(step first, int count) {
  const size_t base = frame_count;
  step next = first;
  bool value = false;
  for (;;) {
    switch (next) {
      case BEGIN_COUNTED: {
        rule_outcome outcome = counted_rule(count);
        value = outcome.value;
        next = outcome.decided ? DELIVER : BEGIN_DISJUNCTION;
        break;
      }
      case BEGIN_DISJUNCTION:
        if (at_end()) report_missing_argument();
        push_frame(DISJUNCTION, false);
        next = BEGIN_CONJUNCTION;
        break;
      case BEGIN_CONJUNCTION:
        push_frame(CONJUNCTION, true);
        next = BEGIN_TERM;
        break;
      case BEGIN_TERM:
        next = begin_term(count, value);
        break;
      case DELIVER:
        if (frame_count == base) return value;
        next = deliver(value);
        break;
    }
  }
}

}  // namespace

bool is_comparison_token(const char* operand) {
  static const char* const tokens[] = {"=",   "==",  "!=",  "-nt", "-ot", "-ef",
                                       "-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
  for (const char* token : tokens)
    if (strcmp(operand, token) == 0) return true;
  return false;
}

bool is_dash_pair(const char* operand) {
  return operand[0] == '-' && operand[1] != '\0' && operand[2] == '\0';
}

void report_syntax_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted_error_v(0, 0, format, args);
  va_end(args);
  exit(2);
}

void report_missing_argument() {
  report_syntax_error(_("missing argument after %s"), quote_locale(operands[operand_end - 1]));
}

bool evaluate_counted(int n) { return run(BEGIN_COUNTED, n); }

bool evaluate_pair() {
  if (operand_is(cursor, "!")) {
    bool value = operands[cursor + 1][0] == '\0';
    cursor += 2;
    return value;
  }
  if (is_dash_pair(operands[cursor])) return apply_unary_test();
  report_missing_argument();
}

bool evaluate_triple() {
  rule_outcome outcome = triple_rule();
  return outcome.decided ? outcome.value : run(BEGIN_DISJUNCTION, 0);
}

bool parse_disjunction() { return run(BEGIN_DISJUNCTION, 0); }

int evaluate_operands(int argc, char** argv) {
  operands = argv;
  operand_end = argc;
  cursor = 1;
  if (argc <= 1) return 1;
  bool value = evaluate_counted(argc - 1);
  if (!at_end()) report_syntax_error(_("extra argument %s"), quote_locale(operands[cursor]));
  return value ? 0 : 1;
}
