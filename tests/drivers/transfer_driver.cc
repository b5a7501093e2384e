// SPDX-License-Identifier: MIT
// Test driver for the data transfer: copies one source to one new
// destination with copy_regular under install's copy choices, the way the
// copy decision path calls it (the source opened first).
//
//   transfer_driver [-p] [-C DIR] [--replace-with=FILE] SOURCE DEST
//
// -p preserves timestamps; -C DIR makes DEST relative to an open descriptor
// of DIR (the full name shown in messages is DIR/DEST); --replace-with
// renames FILE over SOURCE once it is open. Exit status 0 when the copy
// succeeded, 1 otherwise (the diagnostics are those of opening the source
// and of copy_regular).

#include <error.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "lib/quote.h"
#include "src/copy/copy.h"
#include "src/copy/options.h"
#include "src/copy/transfer.h"

// The option that names a file to rename over SOURCE, up to its argument.
const char replace_with[] = "--replace-with=";

int main(int argc, char** argv) {
  reporter at_once;
  record_program_name(argv[0]);
  setlocale(LC_ALL, "");
  copy_options co;
  umask(0);

  const char* dir = nullptr;
  const char* replacement = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
    std::string option = argv[i];
    if (option == "-p") co.preserve_timestamps = true;
    else if (option == "-C" && i + 1 < argc) dir = argv[++i];
    else if (option.rfind(replace_with, 0) == 0) replacement = argv[i] + strlen(replace_with);
    else error(2, 0, "unknown option %s", argv[i]);
  }
  if (argc - i != 2) error(2, 0, "usage: %s [options] SOURCE DEST", argv[0]);
  const char* source = argv[i];
  const char* dest = argv[i + 1];
  valid_options(&co);

  copy_source opened;
  if (!open_source(source, &opened, &at_once)) return 1;
  if (replacement && rename(replacement, source) != 0)
    error(2, errno, "cannot rename %s", replacement);

  int dirfd = AT_FDCWD;
  std::string full = dest;
  if (dir) {
    dirfd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) error(2, errno, "cannot open %s", dir);
    full = std::string(dir) + "/" + dest;
  }
  clone_refusals refusals;
  made_file made;
  bool ok = copy_regular(opened, full.c_str(), dirfd, dest, 0600, co, &refusals, &made, &at_once);
  // The ends are closed as the decision path closes them: the source, then
  // the new file.
  for (unique_fd* end : {&opened.fd, &made.fd}) {
    if (*end && close(end->release()) != 0) {
      error(0, errno, "failed to close %s", quoted(0, end == &opened.fd ? source : full.c_str()));
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
