// SPDX-License-Identifier: MIT
// Links instead of copies (-l FLAGS): the letters h (a hard link), s (a
// symbolic one), m (hard where the file system allows it, else symbolic),
// a (symbolic, with an absolute target) and r (symbolic, with a target
// relative to the link's directory), and the text a symbolic link gets.
#pragma once

#include "src/copy/copy.h"

// How the text of a symbolic link is made from the source's name.
enum link_text_form : int {
  LINK_TEXT_AS_GIVEN = 0,  // the source operand as written
  LINK_TEXT_ABSOLUTE = 1,  // its absolute name, in textual normal form
  LINK_TEXT_RELATIVE = 2,  // that name relative to the link's own directory
};

// What -l asks for.
struct link_request {
  link_kind kind = LINK_NONE;
  link_text_form form = LINK_TEXT_AS_GIVEN;
};

// Parses the letters of -l into *request: any of h, s, m, a and r, at most
// one of h, s and m and at most one of a and r (a or r alone means s; h
// with a or r makes no sense). False for anything else.
bool parse_link_flags(const char* flags, link_request* request);

// The text of a symbolic link at dest to source as request asks (working_dir
// absolute, for the absolute and relative forms): a new heap block.
char* link_text(const link_request& request, const char* source, const char* dest,
                const char* working_dir);
