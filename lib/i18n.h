// Message catalogue lookup: every message text passes through _() so that a
// catalogue of the "marlstone" text domain can translate it; N_() marks a
// text for translation without looking it up.
#pragma once

#include <libintl.h>

#define MARL_TEXT_DOMAIN "marlstone"
#define MARL_LOCALE_DIR "/usr/share/locale"

#define _(text) gettext(text)
#define N_(text) text
