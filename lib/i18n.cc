// SPDX-License-Identifier: MIT
// The locale and the message catalogue, set up on first need.
#include "lib/i18n.h"

#include <errno.h>
#include <error.h>
#include <getopt.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool locale_ready = false;

namespace {

// error()'s program-name step: the setup, then "<name>: " as error() itself
// prints it.
void print_program_name_after_setup() {
  need_locale();
  fprintf(stderr, "%s: ", program_invocation_name);
}

}  // namespace

void set_up_locale() {
  int saved_errno = errno;
  // Set first, so that nothing the setup calls can start it once more.
  locale_ready = true;
  setlocale(LC_ALL, "");
  bindtextdomain(MARL_TEXT_DOMAIN, MARL_LOCALE_DIR);
  textdomain(MARL_TEXT_DOMAIN);
  errno = saved_errno;
}

void defer_locale_setup() { error_print_progname = print_program_name_after_setup; }

void prepare_option_diagnostics(int argc, char** argv, const char* short_options,
                                const option* long_options) {
  // On a copy of the vector: getopt_long reorders the one it is given, and
  // a second pass over a reordered vector can read it differently (an option
  // that lacked its argument at the end takes the operand moved behind it).
  // The copy of a short vector (a usual run's) stays on the stack. Without
  // memory for a longer one the locale is set up at once: the diagnostics
  // are then right whatever getopt_long says.
  char* local[32];
  size_t size = (static_cast<size_t>(argc) + 1) * sizeof *argv;
  char** copy = size <= sizeof local ? local : static_cast<char**>(malloc(size));
  if (copy == nullptr) {
    need_locale();
    optind = 0;
    return;
  }
  memcpy(copy, argv, size);
  int saved_opterr = opterr;
  opterr = 0;
  bool complains = false;
  int c;
  while ((c = getopt_long(argc, copy, short_options, long_options, nullptr)) != -1)
    if (c == '?') complains = true;
  opterr = saved_opterr;
  optind = 0;
  if (copy != local) free(copy);
  if (complains) need_locale();
}
