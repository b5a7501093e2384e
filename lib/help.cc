// SPDX-License-Identifier: MIT
// Help and version frame: try-help line, ancillary information, version block.
#include "lib/help.h"
#include "lib/help_internal.h"

#include <locale.h>
#include <stdarg.h>
#include <string.h>

#include "lib/build_settings.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"

// Prints the fixed texts around a program's help and version output: the hint after a usage error,
// the option lines, the closing documentation lines and the version block. A suite program's
// version passes through three layers: the suite call supplies package and author, the variadic
// form gathers the names into an array, and the list form counts and prints them. Both lower
// layers stop at the same author limit, so they agree on long lists. Texts go through the message
// catalogue, whose lookup sets the locale up on first use.
const char package_version[] = MARL_VERSION;

namespace {

// The most author names a version block reads; with this many, one fewer
// appear and "others".
constexpr int max_authors = 10;

// The prefix of the locale names that get no translation-bug line.
constexpr char english_prefix[] = "en_";

// True when the current LC_MESSAGES locale asks for the translation-bug
// line: it has a name that does not begin with "en_".
bool wants_translation_line() {
  // Before the setup the locale is still the start-up "C", whatever the user's environment asks
  // for, so the query has to come second.
  need_locale();
  const char* name = setlocale(LC_MESSAGES, nullptr);
  // The size less one leaves out the terminating null, so three bytes are compared: "en_US.UTF-8"
  // gets no line, while "C" and plain "en" do.
  return name && strncmp(name, english_prefix, sizeof english_prefix - 1) != 0;
}

// Prints the authors line for count (0 to max_authors) names.
void print_authors(FILE* stream, const char* const* a, int count) {
  // Each count has a complete sentence as its format, so a catalogue can translate word order and
  // punctuation as a whole.
  switch (count) {
    case 0:
      break;
    case 1:
      fprintf(stream, _("Written by %s.\n"), a[0]);
      break;
    case 2:
      fprintf(stream, _("Written by %s and %s.\n"), a[0], a[1]);
      break;
    case 3:
      fprintf(stream, _("Written by %s, %s, and %s.\n"), a[0], a[1], a[2]);
      break;
    case 4:
      fprintf(stream, _("Written by %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2], a[3]);
      break;
    case 5:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, and %s.\n"), a[0], a[1], a[2], a[3], a[4]);
      break;
    case 6:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, and %s.\n"), a[0], a[1], a[2], a[3],
              a[4], a[5]);
      break;
    case 7:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, and %s.\n"), a[0], a[1], a[2],
              a[3], a[4], a[5], a[6]);
      break;
    case 8:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\nand %s.\n"), a[0], a[1], a[2],
              a[3], a[4], a[5], a[6], a[7]);
      break;
    case 9:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, and %s.\n"), a[0], a[1],
              a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
    // Reached with count 10: a[9] was counted but is not printed, and "others" stands for it and
    // whatever follows.
    default:
      fprintf(stream, _("Written by %s, %s, %s,\n%s, %s, %s, %s,\n%s, %s, and others.\n"), a[0],
              a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
      break;
  }
}

}  // namespace

void print_try_help_line() {
  fprintf(stderr, _("Try '%s --help' for more information.\n"), invocation_name);
}

void print_help_and_version_options() {
  fputs(_("      --help        display this help and exit\n"), stdout);
  fputs(_("      --version     output version information and exit\n"), stdout);
}

void print_ancillary_info(const char* program) {
  printf(_("\n%s online help: <%s>\n"), package_name, package_home_page);
  if (wants_translation_line()) {
    printf(_("Report any translation bugs to <%s>\n"), translation_team_address);
  }
  // The program name follows the address directly, so any separator has to be part of
  // package_home_page.
  printf(_("Full documentation <%s%s>\n"), package_home_page, program);
  printf(_("or available locally via: info '(marlstone) %s%s'\n"), program, " invocation");
}

void print_version_block_list(FILE* stream, const char* command_name, const char* package,
                              const char* version, const char* const* authors) {
  int count = 0;
  while (count < max_authors && authors[count]) count++;
  if (command_name) {
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  } else {
    fprintf(stream, "%s %s\n", package, version);
  }
  fprintf(stream, _("Copyright (C) %s %s.\n"), notice_year, gettext_in_context(notice_holder));
  // The translated notice is itself the format, with the address as its one argument.
  fprintf(stream, _(licence_notice), licence_address);
  fputs("\n", stream);
  print_authors(stream, authors, count);
}

void print_suite_version(const char* command_name) {
  print_version_block(stdout, command_name, package_name, package_version,
                      gettext_in_context(package_author), static_cast<const char*>(nullptr));
}

void print_version_block(FILE* stream, const char* command_name, const char* package,
                         const char* version, ...) {
  // The extra slot holds the closing null when all ten names are taken.
  const char* authors[max_authors + 1];
  int count = 0;
  va_list args;
  va_start(args, version);
  // The limit is tested before the next argument is fetched: given eleven names, the loop ends
  // with count 10 and the eleventh is left unread.
  while (count < max_authors) {
    const char* name = va_arg(args, const char*);
    if (!name) break;
    authors[count++] = name;
  }
  va_end(args);
  authors[count] = nullptr;
  print_version_block_list(stream, command_name, package, version, authors);
}
