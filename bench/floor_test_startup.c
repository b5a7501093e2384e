// SPDX-License-Identifier: MIT
/* The work every run of "test -f FILE" must do and nothing more: select the
   locale, bind the text domain, register an at-exit check of standard
   output, stat the file. Exit status 0 when FILE is a regular file. */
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
  setlocale(LC_ALL, "");
  bindtextdomain("marlstone", "/usr/share/locale");
  textdomain("marlstone");
  atexit(check_standard_output);
  return !(argc > 1 && stat(argv[1], &st) == 0 && S_ISREG(st.st_mode));
}
