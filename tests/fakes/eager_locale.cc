// SPDX-License-Identifier: MIT
// Sets the locale and the message catalogue up while the program is loaded,
// before its main function runs, exactly as the programs' own setup does
// on first need (the environment's locale, the "marlstone" text domain and
// its directory). A run with this library preloaded is the reference that a
// run setting the locale up only when it needs it must match byte for byte.
#include <libintl.h>
#include <locale.h>

namespace {

__attribute__((constructor)) void set_up_at_load() {
  setlocale(LC_ALL, "");
  bindtextdomain("marlstone", MARL_LOCALE_DIR);
  textdomain("marlstone");
}

}  // namespace
