// SPDX-License-Identifier: MIT
#include "src/install/links.h"

#include <stdlib.h>
#include <string.h>

#include "lib/alloc.h"
#include "src/install/metalog.h"

namespace {

// name in textual normal form, absolute from working_dir when relative; a
// new heap block.
char* absolute_name(const char* name, const char* working_dir) {
  return name[0] == '/' ? normal_name(name) : absolute_normal_name(working_dir, name);
}

// The text of target (absolute, normal) as reached from the directory dir
// (absolute, normal): "../" for every component of dir below their common
// part, then the rest of target. A new heap block.
char* relative_text(const char* target, const char* dir) {
  // The common part ends at a slash of both (or at the end of dir).
  size_t common = 0;
  for (size_t i = 0;; ++i) {
    bool dir_end = dir[i] == '\0' || dir[i] == '/';
    bool target_end = target[i] == '\0' || target[i] == '/';
    if (dir_end && target_end) common = i;
    if (dir[i] == '\0' || target[i] == '\0' || dir[i] != target[i]) break;
  }
  size_t ups = 0;
  for (const char* p = dir + common; *p; ++p) ups += *p == '/';
  if (strcmp(dir, "/") == 0) ups = 0;
  const char* rest = target + common;
  while (*rest == '/') ++rest;
  char* text = static_cast<char*>(checked_malloc(3 * ups + strlen(rest) + 2));
  char* at = text;
  for (size_t i = 0; i < ups; ++i) at = static_cast<char*>(memcpy(at, "../", 3)) + 3;
  strcpy(at, rest);
  // Only "../" steps (the target is an ancestor of dir): without the last
  // slash; the directory itself: ".".
  size_t length = strlen(text);
  if (length > 1 && text[length - 1] == '/') text[length - 1] = '\0';
  if (text[0] == '\0') strcpy(text, ".");
  return text;
}

}  // namespace

bool parse_link_flags(const char* flags, link_request* request) {
  link_request made;
  bool symbolic_form = false;
  for (const char* p = flags; *p; ++p) {
    link_kind kind = LINK_NONE;
    link_text_form form = LINK_TEXT_AS_GIVEN;
    switch (*p) {
      case 'h': kind = LINK_HARD; break;
      case 's': kind = LINK_SYMBOLIC; break;
      case 'm': kind = LINK_HARD_ELSE_SYMBOLIC; break;
      case 'a': form = LINK_TEXT_ABSOLUTE; break;
      case 'r': form = LINK_TEXT_RELATIVE; break;
      default: return false;
    }
    if (kind != LINK_NONE) {
      if (made.kind != LINK_NONE && made.kind != kind) return false;
      made.kind = kind;
    } else {
      if (symbolic_form && made.form != form) return false;
      made.form = form;
      symbolic_form = true;
    }
  }
  if (made.kind == LINK_NONE && !symbolic_form) return false;
  if (made.kind == LINK_NONE) made.kind = LINK_SYMBOLIC;
  if (made.kind == LINK_HARD && symbolic_form) return false;
  *request = made;
  return true;
}

char* link_text(const link_request& request, const char* source, const char* dest,
                const char* working_dir) {
  if (request.form == LINK_TEXT_AS_GIVEN) return duplicate_string(source);
  char* target = absolute_name(source, working_dir);
  if (request.form == LINK_TEXT_ABSOLUTE) return target;
  char* link = absolute_name(dest, working_dir);
  // The link's directory: its name without the last component.
  char* slash = strrchr(link, '/');
  if (slash == link) slash[1] = '\0';
  else *slash = '\0';
  char* text = relative_text(target, link);
  free(target);
  free(link);
  return text;
}
