// SPDX-License-Identifier: MIT
// Test driver for the copy decision path: copies sources with copy_path in
// place under install's copy choices, the way install does before its own
// later steps (strip, owner, mode, policy label).
//
//   copy_driver [-v] [-p] [-b] [--backup=TYPE] [-S SUFFIX] SOURCE DEST
//   copy_driver [-v] [-p] [-b] [--backup=TYPE] [-S SUFFIX] -t DIR SOURCE...
//
// -b asks for backups of the type VERSION_CONTROL names; --backup=TYPE names
// the type itself (an empty TYPE also falls back to VERSION_CONTROL); -S sets
// the simple suffix. The first form copies SOURCE to DEST as given; the
// second copies every SOURCE into DIR under its final component, through a
// descriptor of DIR, remembering the files made. Exit status 0 when every
// copy succeeded, 1 otherwise.

#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/keyword.h"
#include "lib/names.h"
#include "lib/stream_close.h"
#include "src/backup/backup.h"
#include "src/copy/copy.h"
#include "src/copy/options.h"

namespace {

// The run's choices, and its state: the created-files set lives until the
// process ends, as in install.
copy_options co;
copy_run_state state;
clone_refusals refusals;

// Opens source and copies it to dest in place; true on success.
bool copy_one(const char* source, const destination& dest) {
  copy_source opened;
  state.refused_clones = &refusals;
  if (!open_source(source, &opened, &state.report)) return false;
  copy_outcome out;
  int context_errno;
  const placement in_place = {.stage_dirfd = -1, .create_mode = 0600};
  if (!copy_path(&opened, dest, in_place, co, &state, &out, &context_errno)) return false;
  // The caller remembers what the copy made, as install does.
  created_file made = identity_of(out.file);
  remember_created(state.created_files, dest.dirfd, dest.rel, &made);
  bool ok = close_copy(dest, in_place, &out, co.verbose, &state.report);
  release_outcome(&out);
  return ok;
}

void usage_failure() {
  fprintf(stderr, "Try '%s --help' for more information.\n", invocation_name);
  exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  record_program_name(argv[0]);
  setlocale(LC_ALL, "");
  bindtextdomain(MARL_TEXT_DOMAIN, MARL_LOCALE_DIR);
  textdomain(MARL_TEXT_DOMAIN);
  atexit(close_standard_output);
  usage_failure_action = usage_failure;

  umask(0);

  bool make_backups = false;
  const char* backup_text = nullptr;
  const char* suffix = nullptr;
  const char* target = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
    std::string option = argv[i];
    if (option == "-v") co.verbose = true;
    else if (option == "-p") co.preserve_timestamps = true;
    else if (option == "-b") make_backups = true;
    else if (option.rfind("--backup=", 0) == 0) make_backups = true, backup_text = argv[i] + 9;
    else if (option == "-S" && i + 1 < argc) make_backups = true, suffix = argv[++i];
    else if (option == "-t" && i + 1 < argc) target = argv[++i];
    else error(2, 0, "unknown option %s", argv[i]);
  }
  if (make_backups) co.backup_type = choose_backup_type(_("backup type"), backup_text);
  choose_backup_suffix(suffix);

  if (!target) {
    if (argc - i != 2) error(2, 0, "usage: %s [options] SOURCE DEST", argv[0]);
    return copy_one(argv[i], {.full = argv[i + 1], .dirfd = AT_FDCWD, .rel = argv[i + 1]}) ? 0 : 1;
  }

  int dirfd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) error(1, errno, "cannot open %s", target);
  state.created_files = new_created_files();
  bool ok = true;
  for (; i < argc; ++i) {
    std::string full = target;
    if (full.empty() || full.back() != '/') full += '/';
    size_t rel_offset = full.size();
    full += final_component(argv[i]);
    ok &= copy_one(argv[i], {.full = full.c_str(), .dirfd = dirfd, .rel = full.c_str() + rel_offset});
  }
  return ok ? 0 : 1;
}
