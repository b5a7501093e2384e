// SPDX-License-Identifier: MIT
// Message catalogue lookup: every message text passes through _() so that a
// catalogue of the "marlstone" text domain can translate it; N_() marks a
// text for translation without looking it up, NP_() one that is translated
// in a context of its own.
#pragma once

#include <libintl.h>
#include <string.h>

#define MARL_TEXT_DOMAIN "marlstone"
// MARL_LOCALE_DIR, the catalogue directory bound for the text domain, comes
// from the build: the installation prefix's locale directory
// (CMAKE_INSTALL_FULL_LOCALEDIR, /usr/share/locale for the prefix /usr).

#define _(text) gettext(text)
#define N_(text) text
// Marks text for translation in context (for one English text that a
// language translates in more than one way) without looking it up: the
// result is the catalogue's message id, the context, byte 4, then the text.
#define NP_(context, text) context "\004" text

// The translation of a message id made by NP_(); without one, its text.
inline const char* gettext_in_context(const char* id) {
  const char* translation = gettext(id);
  if (translation != id) return translation;
  const char* text = strchr(id, '\004');
  return text != nullptr ? text + 1 : id;
}
