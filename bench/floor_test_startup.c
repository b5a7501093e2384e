// SPDX-License-Identifier: MIT
/* The work every run of "test -f FILE" must do and nothing more: select the
   locale, bind the text domain, register an at-exit check of standard
   output, stat the file. Exit status 0 when FILE is a regular file.
   Built a second time as floor_test_nolocale with FLOOR_WITHOUT_LOCALE:
   the same without the locale and the text domain, which test sets up only
   when it prints. */
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void check_standard_output(void) {
  if (fclose(stdout) != 0) _exit(2);
}

int main(int argc, char **argv) {
  struct stat st;
#ifndef FLOOR_WITHOUT_LOCALE
  setlocale(LC_ALL, "");
  bindtextdomain("marlstone", "/usr/share/locale");
  textdomain("marlstone");
#endif
  atexit(check_standard_output);
  return !(argc > 1 && stat(argv[1], &st) == 0 && S_ISREG(st.st_mode));
}
