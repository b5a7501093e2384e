// SPDX-License-Identifier: MIT
#include "lib/mode.h"

#include <stdlib.h>

#include "lib/alloc.h"

namespace {

constexpr mode_t set_id_bits = 06000;
constexpr mode_t sticky_bit = 01000;
// Every bit but the set-ID ones.
constexpr mode_t all_but_set_id_bits = all_mode_bits & ~set_id_bits;
// A number of this many digits or more also names the set-ID bits.
constexpr long digits_naming_set_id = 5;
// The bits of each class, its set-ID bit included.
constexpr mode_t user_bits = 04700;
constexpr mode_t group_bits = 02070;
constexpr mode_t other_bits = 01007;
// The permission bits of each class.
constexpr mode_t user_permissions = 0700;
constexpr mode_t group_permissions = 070;
constexpr mode_t other_permissions = 07;
// The read, write and execute bits of all three classes.
constexpr mode_t read_bits = 0444;
constexpr mode_t write_bits = 0222;
constexpr mode_t execute_bits = 0111;

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

// Reads octal digits at *p (at least one present), advancing *p. Returns
// false when the value exceeds 07777.
bool read_octal(const char** p, mode_t* value) {
  mode_t v = 0;
  const char* s = *p;
  do {
    v = v * 8 + static_cast<mode_t>(*s++ - '0');
    if (v > all_mode_bits) return false;
  } while (is_octal_digit(*s));
  *value = v;
  *p = s;
  return true;
}

// The whole text is an octal number: a one-entry list, or null.
mode_edit* parse_octal_mode(const char* text) {
  const char* p = text;
  mode_t value;
  if (!read_octal(&p, &value) || *p) return nullptr;
  // Up to four digits do not name the set-ID bits they leave off.
  mode_t named =
      p - text >= digits_naming_set_id ? all_mode_bits : (value & set_id_bits) | all_but_set_id_bits;
  auto* edits = static_cast<mode_edit*>(checked_array_alloc(2, sizeof(mode_edit)));
  edits[0] = {'=', MODE_EDIT_BITS, all_mode_bits, value, named};
  edits[1] = {};
  return edits;
}

// The class letters u, g, o, a at *p, advancing *p; 0 when there are none.
mode_t read_classes(const char** p) {
  mode_t who = 0;
  for (;; ++*p) {
    switch (**p) {
      case 'u': who |= user_bits; break;
      case 'g': who |= group_bits; break;
      case 'o': who |= other_bits; break;
      case 'a': who |= all_mode_bits; break;
      default: return who;
    }
  }
}

// Reads what follows one operator into *edit (op and who_mask already set),
// advancing *p. Returns false when the text is invalid there.
bool read_edit_bits(const char** p, mode_edit* edit) {
  const char* s = *p;
  edit->kind = MODE_EDIT_BITS;
  edit->perm_bits = 0;
  switch (*s) {
    case 'u': edit->kind = MODE_EDIT_COPY; edit->perm_bits = user_permissions; ++s; break;
    case 'g': edit->kind = MODE_EDIT_COPY; edit->perm_bits = group_permissions; ++s; break;
    case 'o': edit->kind = MODE_EDIT_COPY; edit->perm_bits = other_permissions; ++s; break;
    default:
      if (is_octal_digit(*s)) {
        mode_t value;
        if (edit->who_mask != 0 || !read_octal(&s, &value)) return false;
        if (*s != ',' && *s != '\0') return false;
        edit->who_mask = all_mode_bits;
        edit->perm_bits = value;
        edit->named_bits = all_mode_bits;
        *p = s;
        return true;
      }
      for (;; ++s) {
        switch (*s) {
          case 'r': edit->perm_bits |= read_bits; continue;
          case 'w': edit->perm_bits |= write_bits; continue;
          case 'x': edit->perm_bits |= execute_bits; continue;
          case 'X': edit->kind = MODE_EDIT_X_BITS; continue;
          case 's': edit->perm_bits |= set_id_bits; continue;
          case 't': edit->perm_bits |= sticky_bit; continue;
        }
        break;
      }
  }
  edit->named_bits = edit->who_mask ? edit->perm_bits & edit->who_mask : edit->perm_bits;
  *p = s;
  return true;
}

// Parses the clauses of a symbolic text into edits (sized for every
// operator character plus the end marker).
bool parse_clauses(const char* text, mode_edit* edits) {
  const char* p = text;
  size_t used = 0;
  for (;;) {
    mode_t who = read_classes(&p);
    if (!is_operator(*p)) return false;
    do {
      mode_edit* edit = &edits[used++];
      edit->op = *p++;
      edit->who_mask = who;
      if (!read_edit_bits(&p, edit)) return false;
    } while (is_operator(*p));
    if (*p == '\0') break;
    if (*p != ',') return false;
    ++p;
  }
  edits[used] = {};
  return true;
}

mode_edit* parse_symbolic_mode(const char* text) {
  size_t operators = 0;
  for (const char* p = text; *p; ++p) operators += is_operator(*p);
  auto* edits = static_cast<mode_edit*>(checked_array_alloc(operators + 1, sizeof(mode_edit)));
  if (!parse_clauses(text, edits)) {
    free(edits);
    return nullptr;
  }
  return edits;
}

// The value one edit adds, removes or assigns, before the operator is applied.
mode_t edit_value(const mode_edit* e, mode_t current, bool is_directory, mode_t umask_value,
                  mode_t protected_bits) {
  mode_t value = e->perm_bits;
  if (e->kind == MODE_EDIT_X_BITS && (is_directory || (current & execute_bits))) value |= execute_bits;
  if (e->kind == MODE_EDIT_COPY) {
    value &= current;
    value |= ((value & read_bits) ? read_bits : 0) | ((value & write_bits) ? write_bits : 0) |
             ((value & execute_bits) ? execute_bits : 0);
  }
  value &= ~protected_bits;
  return value & (e->who_mask ? e->who_mask : ~umask_value);
}

}  // namespace

mode_edit* parse_mode_text(const char* text) {
  if (is_octal_digit(*text)) return parse_octal_mode(text);
  return parse_symbolic_mode(text);
}

mode_t apply_mode_edits(mode_t old_mode, bool is_directory, mode_t umask_value,
                        const mode_edit* edits, mode_t* touched) {
  mode_t current = old_mode & all_mode_bits;
  mode_t changed = 0;
  for (const mode_edit* e = edits; e->kind != MODE_EDIT_END; ++e) {
    // A directory keeps the set-ID bits an edit does not name.
    mode_t protected_bits = is_directory ? set_id_bits & ~e->named_bits : 0;
    mode_t value = edit_value(e, current, is_directory, umask_value, protected_bits);
    switch (e->op) {
      case '-':
        changed |= value;
        current &= ~value;
        break;
      case '+':
        changed |= value;
        current |= value;
        break;
      default: {
        mode_t kept = protected_bits | (e->who_mask ? ~e->who_mask : 0);
        changed |= all_mode_bits & ~kept;
        current = (current & kept) | value;
      }
    }
  }
  if (touched) *touched = changed;
  return current;
}
