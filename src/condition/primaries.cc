// SPDX-License-Identifier: MIT
#include "src/condition/primaries.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/i18n.h"
#include "lib/quote.h"
#include "lib/same_file.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Room for the decimal digits of the largest size_t and a zero byte.
constexpr size_t length_text_size = 21;
// Integer operands and lengths are written in decimal.
constexpr unsigned decimal_base = 10;

// The decimal byte length of text, written into buffer from its end.
const char* length_text(const char* text, char (&buffer)[length_text_size]) {
  size_t length = strlen(text);
  char* p = buffer + sizeof buffer - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + length % decimal_base);
    length /= decimal_base;
  } while (length != 0);
  return p;
}

// stat(name) succeeded and the file type (S_IFMT bits) is type.
bool is_file_type(const char* name, mode_t type) {
  struct stat st;
  return stat(name, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// stat(name) succeeded and one of the bits of mode is set.
bool has_mode_bit(const char* name, mode_t bit) {
  struct stat st;
  return stat(name, &st) == 0 && (st.st_mode & bit) != 0;
}

// a is later than b: seconds first, nanoseconds on equal seconds.
bool is_later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The file's owner is the effective user; a failing geteuid makes it false.
bool is_owned_by_effective_user(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return false;
  errno = 0;
  uid_t uid = geteuid();
  if (uid == static_cast<uid_t>(-1) && errno != 0) return false;  // GCOVR_EXCL_BR_LINE: geteuid cannot fail on Linux
  return st.st_uid == uid;
}

// The file's group is the effective group; a failing getegid makes it false.
bool is_group_of_effective_group(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0) return false;
  errno = 0;
  gid_t gid = getegid();
  if (gid == static_cast<gid_t>(-1) && errno != 0) return false;  // GCOVR_EXCL_BR_LINE: getegid cannot fail on Linux
  return st.st_gid == gid;
}

// -t: the operand names an open descriptor that is a terminal.
bool is_terminal_descriptor(const char* operand) {
  const char* text = validate_integer(operand);
  errno = 0;
  long fd = strtol(text, nullptr, static_cast<int>(decimal_base));
  if (errno == ERANGE || fd < 0 || fd > INT_MAX) return false;
  return isatty(static_cast<int>(fd)) != 0;
}

// The value of the unary primary selected by letter (see is_unary_letter)
// on operand.
bool unary_value(char letter, const char* operand) {
  struct stat st;
  switch (letter) {  // GCOVR_EXCL_BR_LINE: the missed branch is the default below
    case 'b': return is_file_type(operand, S_IFBLK);
    case 'c': return is_file_type(operand, S_IFCHR);
    case 'd': return is_file_type(operand, S_IFDIR);
    case 'e': return stat(operand, &st) == 0;
    case 'f': return is_file_type(operand, S_IFREG);
    case 'g': return has_mode_bit(operand, S_ISGID);
    case 'G': return is_group_of_effective_group(operand);
    case 'h':
    case 'L': return lstat(operand, &st) == 0 && S_ISLNK(st.st_mode);
    case 'k': return has_mode_bit(operand, S_ISVTX);
    case 'n': return operand[0] != '\0';
    case 'N': return stat(operand, &st) == 0 && is_later(st.st_mtim, st.st_atim);
    case 'O': return is_owned_by_effective_user(operand);
    case 'p': return is_file_type(operand, S_IFIFO);
    case 'r': return euidaccess(operand, R_OK) == 0;
    case 's': return stat(operand, &st) == 0 && st.st_size > 0;
    case 'S': return is_file_type(operand, S_IFSOCK);
    case 't': return is_terminal_descriptor(operand);
    case 'u': return has_mode_bit(operand, S_ISUID);
    case 'w': return euidaccess(operand, W_OK) == 0;
    case 'x': return euidaccess(operand, X_OK) == 0;
    case 'z': return operand[0] == '\0';
    default: return false;  // LCOV_EXCL_LINE: unreachable, the caller has checked the letter
  }
}

// True for the letters that name a unary primary.
bool is_unary_letter(char letter) {
  return letter != '\0' && strchr("bcdefgGhLknNOprsStuwxz", letter) != nullptr;  // GCOVR_EXCL_BR_LINE: callers pass the second byte of a dash pair, never '\0'
}

// -ef, -nt and -ot; the cursor is already past the primary.
bool compare_files(char kind, const char* left, const char* right) {
  struct stat left_st, right_st;
  if (kind == 'e') {
    if (stat(left, &left_st) != 0) return false;
    return stat(right, &right_st) == 0 && same_file(left_st, right_st);
  }
  bool left_ok = stat(left, &left_st) == 0;
  bool right_ok = stat(right, &right_st) == 0;
  if (kind == 'n') return left_ok && (!right_ok || is_later(left_st.st_mtim, right_st.st_mtim));
  return right_ok && (!left_ok || is_later(right_st.st_mtim, left_st.st_mtim));
}

// Whether c, the comparison of two integers, satisfies the operator -eq,
// -ne, -lt, -le, -gt or -ge.
bool integer_relation(const char* op, int c) {
  if (strcmp(op, "-eq") == 0) return c == 0;
  if (strcmp(op, "-ne") == 0) return c != 0;
  if (strcmp(op, "-lt") == 0) return c < 0;
  if (strcmp(op, "-le") == 0) return c <= 0;
  if (strcmp(op, "-gt") == 0) return c > 0;
  return c >= 0;  // -ge
}

// Leading zeros skipped in both: compares the digit runs of a and b.
int compare_magnitudes(const char* a, const char* b) {
  while (*a == *b && is_digit(*a)) {
    ++a;
    ++b;
  }
  size_t a_digits = 0, b_digits = 0;
  while (is_digit(a[a_digits])) ++a_digits;
  while (is_digit(b[b_digits])) ++b_digits;
  if (a_digits != b_digits) return a_digits < b_digits ? -1 : 1;
  if (a_digits == 0) return 0;
  return *a < *b ? -1 : 1;
}

const char* skip_zeros(const char* p) {
  while (*p == '0') ++p;
  return p;
}

}  // namespace

bool apply_unary_test(operand_cursor& at) {
  const char* op = at.operands[at.next];
  if (!is_unary_letter(op[1]))
    report_syntax_error(_("%s: unary operator expected"), quote_locale(op));
  if (at.next + 1 >= at.end) report_missing_argument(at);
  const char* operand = at.operands[at.next + 1];
  at.next += 2;
  return unary_value(op[1], operand);
}

bool apply_comparison(operand_cursor& at, bool left_is_length) {
  if (left_is_length) ++at.next;
  const char* left = at.operands[at.next];
  const char* op = at.operands[at.next + 1];
  bool right_is_length = at.end - (at.next + 2) >= 2 && strcmp(at.operands[at.next + 2], "-l") == 0;
  if (right_is_length) ++at.next;
  // The right operand: after the "-l" when there is one.
  const char* right = at.operands[at.next + 2];
  at.next += 3;

  // String operators skip a "-l" on either side and compare the strings.
  if (op[0] == '=' || op[0] == '!') {
    bool equal = strcmp(left, right) == 0;
    return op[0] == '!' ? !equal : equal;
  }
  if (op[0] == '<') return collate_strings(left, right) < 0;
  if (op[0] == '>') return collate_strings(left, right) > 0;
  if (strcmp(op, "-ef") == 0 || strcmp(op, "-nt") == 0 || strcmp(op, "-ot") == 0) {
    if (left_is_length || right_is_length) {
      if (op[1] == 'e') report_syntax_error("%s", _("-ef does not accept -l"));
      if (op[1] == 'n') report_syntax_error("%s", _("-nt does not accept -l"));
      report_syntax_error("%s", _("-ot does not accept -l"));
    }
    return compare_files(op[1], left, right);
  }
  char left_buffer[length_text_size], right_buffer[length_text_size];
  const char* left_value = left_is_length ? length_text(left, left_buffer) : validate_integer(left);
  const char* right_value =
      right_is_length ? length_text(right, right_buffer) : validate_integer(right);
  return integer_relation(op, compare_decimal_strings(left_value, right_value));
}

const char* validate_integer(const char* operand) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(operand);
  while (locale_isblank(*p)) ++p;
  const unsigned char* start = p;
  if (*p == '+') start = ++p;
  else if (*p == '-') ++p;
  if (is_digit(static_cast<char>(*p))) {
    while (is_digit(static_cast<char>(*p))) ++p;
    while (locale_isblank(*p)) ++p;
    if (*p == '\0') return reinterpret_cast<const char*>(start);
  }
  report_syntax_error(_("invalid integer %s"), quote_locale(operand));
}

int collate_strings(const char* a, const char* b) {
  need_locale();
  return strcoll(a, b);
}

int compare_decimal_strings(const char* a, const char* b) {
  bool a_negative = *a == '-';
  bool b_negative = *b == '-';
  if (a_negative) ++a;
  if (b_negative) ++b;
  a = skip_zeros(a);
  b = skip_zeros(b);
  if (a_negative && b_negative) return compare_magnitudes(b, a);
  if (a_negative) return is_digit(*a) || is_digit(*b) ? -1 : 0;
  if (b_negative) return is_digit(*a) || is_digit(*b) ? 1 : 0;
  return compare_magnitudes(a, b);
}
