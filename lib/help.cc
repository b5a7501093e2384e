// Help and version frame: try-help line, ancillary information, version block.
#include "lib/help.h"

#include <locale.h>
#include <stdarg.h>
#include <string.h>

#include "lib/build_settings.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"

const char package_version[] = MARL_VERSION;

namespace {

// Programs of the suite documented under a shared node; none of this
// system's programs is among them.
struct documentation_node {
  const char* program;
  const char* node;
};
constexpr documentation_node documentation_nodes[] = {{nullptr, nullptr}};

// The documentation node of program: its table entry, else its own name.
const char* node_of(const char* program) {
  for (const documentation_node* entry = documentation_nodes; entry->program; entry++) {
    if (strcmp(entry->program, program) == 0) return entry->node;
  }
  return program;
}

// True when the current LC_MESSAGES locale asks for the translation-bug
// line: it has a name that does not begin with "en_".
bool wants_translation_line() {
  const char* name = setlocale(LC_MESSAGES, nullptr);
  return name && strncmp(name, "en_", 3) != 0;
}

// Prints the authors line for count (0 to 10) names.
void print_authors(FILE* stream, const char* const* a, int count) {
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

void print_ancillary_info(const char* program) {
  const char* node = node_of(program);
  printf(_("\n%s online help: <%s>\n"), package_name, package_home_page);
  if (wants_translation_line()) {
    printf(_("Report any translation bugs to <%s>\n"), translation_team_address);
  }
  printf(_("Full documentation <%s%s>\n"), package_home_page, program);
  printf(_("or available locally via: info '(marlstone) %s%s'\n"), node,
         node == program ? " invocation" : "");
}

void print_version_block_list(FILE* stream, const char* command_name, const char* package,
                              const char* version, const char* const* authors) {
  int count = 0;
  while (count < 10 && authors[count]) count++;
  if (command_name) {
    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
  } else {
    fprintf(stream, "%s %s\n", package, version);
  }
  fprintf(stream, _("Copyright (C) %s %s.\n"), notice_year, notice_holder);
  fprintf(stream, _(licence_notice), licence_address);
  fputs("\n", stream);
  print_authors(stream, authors, count);
}

void print_version_block(FILE* stream, const char* command_name, const char* package,
                         const char* version, ...) {
  const char* authors[11];
  int count = 0;
  va_list args;
  va_start(args, version);
  while (count < 10) {
    const char* name = va_arg(args, const char*);
    if (!name) break;
    authors[count++] = name;
  }
  va_end(args);
  authors[count] = nullptr;
  print_version_block_list(stream, command_name, package, version, authors);
}
