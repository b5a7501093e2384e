// SPDX-License-Identifier: MIT
// The user's locale and the message catalogue, set up on first need. A
// program starts in the C library's "C" locale and reads the locale from the
// environment (and binds the "marlstone" text domain) only when it first
// translates, formats or prints a message, quotes a name, or classifies a
// byte whose class the locale decides: a run that prints nothing never loads
// locale files. Every message text passes through _() so that a catalogue of
// the text domain can translate it; N_() marks a text for translation
// without looking it up, NP_() one that is translated in a context of its
// own.
#pragma once

#include <ctype.h>
#include <libintl.h>
#include <string.h>

#define MARL_TEXT_DOMAIN "marlstone"
// MARL_LOCALE_DIR, the catalogue directory bound for the text domain, comes
// from the build: the installation prefix's locale directory
// (CMAKE_INSTALL_FULL_LOCALEDIR, /usr/share/locale for the prefix /usr).

struct option;

// Whether the setup has run. A process-wide flag: what it records is the
// state of the C library's locale, which is process-wide itself.
extern bool locale_ready;

// The setup: setlocale(LC_ALL, ""), then the text domain's directory and the
// default text domain. Runs once; errno is kept. Not thread-safe, like
// setlocale: only the main thread formats messages, so only it calls this.
void set_up_locale();

// Sets the locale up unless that has been done: the call every reader of
// the locale (gettext, the quoting engine, formatting, strcoll, the
// character classes of non-ASCII bytes) makes first. Main thread only.
inline void need_locale() {
  if (!locale_ready) set_up_locale();
}

// The start-up step of both programs in place of the setup: makes error()
// set the locale up before it prints, for the C library's own texts (the
// system error text) that no _() precedes.
void defer_locale_setup();

// getopt_long prints its diagnostics from the C library's catalogue: a silent
// pass over the options finds whether it will, and sets the locale up first
// if so. Leaves optind at 0, so that the next getopt_long starts afresh.
void prepare_option_diagnostics(int argc, char** argv, const char* short_options,
                                const option* long_options);

// The translation of text, after the setup. format_arg tells the compiler
// that the result is a format like text, so that a translated format is
// checked against its arguments like a literal one.
__attribute__((format_arg(1))) inline char* translate(const char* text) {
  need_locale();
  return gettext(text);
}

// isspace and isblank of byte c in the user's locale: ASCII bytes are
// classed alike in every locale, so only a byte outside ASCII needs the setup.
inline bool locale_isspace(unsigned char c) {
  if (c >= 0x80) need_locale();
  return isspace(c) != 0;
}
inline bool locale_isblank(unsigned char c) {
  if (c >= 0x80) need_locale();
  return isblank(c) != 0;
}

#define _(text) translate(text)
#define N_(text) text
// Marks text for translation in context (for one English text that a
// language translates in more than one way) without looking it up: the
// result is the catalogue's message id, the context, byte 4, then the text.
#define NP_(context, text) context "\004" text

// The translation of a message id made by NP_(); without one, its text.
__attribute__((format_arg(1))) inline const char* gettext_in_context(const char* id) {
  const char* translation = translate(id);
  if (translation != id) return translation;
  const char* text = strchr(id, '\004');
  return text != nullptr ? text + 1 : id;
}
