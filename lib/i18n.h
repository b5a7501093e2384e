// SPDX-License-Identifier: MIT
// Message catalogue lookup: every message text passes through _() so that a
// catalogue of the "marlstone" text domain can translate it; N_() marks a
// text for translation without looking it up.
#pragma once

#include <libintl.h>

#define MARL_TEXT_DOMAIN "marlstone"
// MARL_LOCALE_DIR, the catalogue directory bound for the text domain, comes
// from the build: the installation prefix's locale directory
// (CMAKE_INSTALL_FULL_LOCALEDIR, /usr/share/locale for the prefix /usr).

#define _(text) gettext(text)
#define N_(text) text
