// SPDX-License-Identifier: MIT
// Mode texts as given to -m: parsing an octal or symbolic mode ("755",
// "u=rwx,g+s", "a-w") into a list of edits, and applying that list to an
// existing mode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The read, write and execute bits of owner, group and others (0777).
inline constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;
// The permission bits plus set-user-ID, set-group-ID and sticky (07777):
// every bit a mode can give, as opposed to the file-type bits.
inline constexpr mode_t all_mode_bits = permission_bits | S_ISUID | S_ISGID | S_ISVTX;

// Kinds of mode_edit; a list ends with an entry of kind MODE_EDIT_END.
enum mode_edit_kind : unsigned char {
  MODE_EDIT_END = 0,     // end of the list
  MODE_EDIT_BITS = 1,    // plain bits
  MODE_EDIT_X_BITS = 2,  // plain bits plus conditional execute (X)
  MODE_EDIT_COPY = 3,    // copy of the current bits of one class (u, g or o)
};

// One parsed change of a mode.
struct mode_edit {
  char op;            // '=', '+' or '-'
  unsigned char kind;  // a mode_edit_kind
  mode_t who_mask;    // classes named before the operator; 0 when none given
  mode_t perm_bits;   // the bits named after the operator, or the class to copy
  mode_t named_bits;  // the bits this change names
};

// Parses text into a new list of edits (one allocation; release it with
// free), or returns null when text is not a valid mode.
mode_edit* parse_mode_text(const char* text);

// Applies edits in order to old_mode (of a directory when is_directory);
// umask limits edits without class letters. Returns the new twelve-bit mode;
// *touched, when given, receives the union of the bits set or cleared.
mode_t apply_mode_edits(mode_t old_mode, bool is_directory, mode_t umask_value,
                        const mode_edit* edits, mode_t* touched = nullptr);
