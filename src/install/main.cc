// SPDX-License-Identifier: MIT
// install: copies files into place and gives each copy its mode, owner,
// group, times and security context; with -d it makes directories instead.
// This file reads the command line, checks the option combinations, decides
// the operand form and hands every operand to the per-file or directory
// steps.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/help.h"
#include "lib/i18n.h"
#include "lib/keyword.h"
#include "lib/mode.h"
#include "lib/names.h"
#include "lib/number.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "lib/stream_close.h"
#include "src/backup/backup.h"
#include "src/copy/copy.h"
#include "src/install/complete.h"
#include "src/install/file_list.h"
#include "src/install/ids.h"
#include "src/install/install_file.h"
#include "src/install/make_dirs.h"
#include "src/install/metalog.h"
#include "src/install/pool.h"
#include "src/install/safe_walk.h"
#include "src/install/settings.h"
#include "src/install/target.h"
#include "src/install/usage.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"

namespace {

// Values of the long-only options.
enum : int {
  PRESERVE_CONTEXT_OPTION = CHAR_MAX + 1,
  ATOMIC_OPTION,
  COMPLETE_METALOG_OPTION,
  DEBUG_OPTION,
  DESTDIR_OPTION,
  DIGEST_OPTION,
  FILES_FROM_OPTION,
  SYNC_OPTION,
  TAGS_OPTION,
  STRIP_PROGRAM_OPTION,
  JOBS_OPTION,
  NULL_OPTION,
  HELP_OPTION,
  VERSION_OPTION,
};

const char short_options[] = "bcCsDdg:l:m:M:N:o:pt:TUvS:Z";

const option long_options[] = {
    {"atomic", no_argument, nullptr, ATOMIC_OPTION},
    {"backup", optional_argument, nullptr, 'b'},
    {"compare", no_argument, nullptr, 'C'},
    {"complete-metalog", no_argument, nullptr, COMPLETE_METALOG_OPTION},
    {"context", optional_argument, nullptr, 'Z'},
    {"debug", no_argument, nullptr, DEBUG_OPTION},
    {"destdir", required_argument, nullptr, DESTDIR_OPTION},
    {"digest", required_argument, nullptr, DIGEST_OPTION},
    {"directory", no_argument, nullptr, 'd'},
    {"files-from", required_argument, nullptr, FILES_FROM_OPTION},
    {"group", required_argument, nullptr, 'g'},
    {"jobs", required_argument, nullptr, JOBS_OPTION},
    {"metalog", required_argument, nullptr, 'M'},
    {"mode", required_argument, nullptr, 'm'},
    {"no-target-directory", no_argument, nullptr, 'T'},
    {"null", no_argument, nullptr, NULL_OPTION},
    {"owner", required_argument, nullptr, 'o'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"preserve-context", no_argument, nullptr, PRESERVE_CONTEXT_OPTION},
    {"strip", no_argument, nullptr, 's'},
    {"strip-program", required_argument, nullptr, STRIP_PROGRAM_OPTION},
    {"suffix", required_argument, nullptr, 'S'},
    {"sync", no_argument, nullptr, SYNC_OPTION},
    {"tags", required_argument, nullptr, TAGS_OPTION},
    {"target-directory", required_argument, nullptr, 't'},
    {"unprivileged", no_argument, nullptr, 'U'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// The operand count of the first form: SOURCE DEST.
constexpr int source_and_dest = 2;

// The words --digest accepts.
const char* const digest_words[] = {"sha256", "sha512", nullptr};
// The digest each of them names.
const metalog_digest digest_kinds[] = {METALOG_SHA256, METALOG_SHA512};
// Mode of a metalog that -M creates, before the user's file-creation mask.
constexpr mode_t metalog_create_mode =
    S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The operands after the options: count names from names[0].
struct operand_list {
  int count;
  char** names;
};

// What the command line asks for: the run settings, which the per-file and
// directory steps are given afterwards, and what lives only while the
// command line is processed.
struct command_line {
  install_settings settings;           // built here, read-only once settled
  bool create_leading = false;         // -D
  const char* target_directory = nullptr;  // -t
  bool no_target_directory = false;    // -T
  const char* context_text = nullptr;  // --context=CTX
  bool backups_wanted = false;         // -b, --backup, -S
  const char* backup_control = nullptr;  // --backup=CONTROL
  const char* backup_suffix = nullptr;   // -S
  const char* mode_text = nullptr;     // -m
  bool strip_command_given = false;    // --strip-program
  int jobs = 0;                        // --jobs: worker threads (0: the program's choice)
  const char* metalog_name = nullptr;  // -M
  const char* staging_root = nullptr;  // --destdir
  metalog_digest digest = METALOG_NO_DIGEST;  // --digest
  const char* tags = nullptr;          // --tags
  bool complete = false;               // --complete-metalog
  const char* names_dir = nullptr;     // -N: the directory of passwd and group
  id_database ids;                     // read from names_dir
  const char* files_from = nullptr;    // --files-from: the list of pairs
  bool null_separated = false;         // --null: the list's names end with NUL
  uint32_t record_uid = 0;             // owner and group the metalog records
  uint32_t record_gid = 0;
  metalog log;                         // the metalog, open with -M
  last_operand_walk dest_walk;         // form 1: DEST's directory, walked once
  bool dest_walked = false;            // dest_walk is filled
};

// The usage failure of keyword arguments: the try-help line and status 1.
void usage_failure() { print_usage(EXIT_FAILURE); }

// Reads the options into cl (with its settings); returns the index of the
// first operand.
int read_options(int argc, char** argv, command_line* cl) {
  install_settings& s = cl->settings;
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
    switch (c) {
      case 'b':
        cl->backups_wanted = true;
        if (optarg) cl->backup_control = optarg;
        break;
      case 'c':
        break;
      case ATOMIC_OPTION:
        s.atomic = true;
        break;
      case COMPLETE_METALOG_OPTION:
        cl->complete = true;
        break;
      case DEBUG_OPTION:
        s.debug = true;
        break;
      case DESTDIR_OPTION:
        cl->staging_root = optarg;
        break;
      case DIGEST_OPTION:
        cl->digest = digest_kinds[match_keyword_or_die("--digest", optarg, digest_words, nullptr, 0,
                                                        usage_failure)];
        break;
      case FILES_FROM_OPTION:
        cl->files_from = optarg;
        break;
      case NULL_OPTION:
        cl->null_separated = true;
        break;
      case SYNC_OPTION:
        s.sync_data = true;
        break;
      case TAGS_OPTION:
        cl->tags = optarg;
        break;
      case 'C':
        s.skip_if_same = true;
        break;
      case 'd':
        s.make_dirs_only = true;
        break;
      case 'D':
        cl->create_leading = true;
        break;
      case 'g':
        s.group_text = optarg;
        break;
      case 'm':
        cl->mode_text = optarg;
        break;
      case 'M':
        cl->metalog_name = optarg;
        break;
      case 'N':
        cl->names_dir = optarg;
        break;
      case 'l':
        if (!parse_link_flags(optarg, &s.link))
          error(EXIT_FAILURE, 0, _("invalid link flags %s"), quote_locale(optarg));
        break;
      case 'o':
        s.owner_text = optarg;
        break;
      case 'p':
        s.copy.preserve_timestamps = true;
        break;
      case 's':
        s.strip_after_copy = true;
        signal(SIGCHLD, SIG_DFL);
        break;
      case STRIP_PROGRAM_OPTION:
        // A second occurrence replaces the copy made for the first.
        if (cl->strip_command_given) free(const_cast<char*>(s.strip_command));
        s.strip_command = duplicate_string(optarg);
        cl->strip_command_given = true;
        break;
      case 'S':
        cl->backups_wanted = true;
        cl->backup_suffix = optarg;
        break;
      case 't':
        if (cl->target_directory)
          error(EXIT_FAILURE, 0, "%s", _("multiple target directories specified"));
        cl->target_directory = optarg;
        break;
      case 'T':
        cl->no_target_directory = true;
        break;
      case JOBS_OPTION: {
        uintmax_t value;
        if (xstrtoumax(optarg, nullptr, 10, &value, "") != NUMBER_OK || value < 1 ||
            value > max_jobs)
          error(EXIT_FAILURE, 0, _("invalid number of jobs %s (from 1 to %d)"),
                quote_locale(optarg), max_jobs);
        cl->jobs = static_cast<int>(value);
        break;
      }
      case 'U':
        s.unprivileged = true;
        break;
      case 'v':
        s.copy.verbose = true;
        break;
      case PRESERVE_CONTEXT_OPTION:
        if (s.selinux_on) {
          s.copy.preserve_context = true;
          s.relabel_with_policy = false;
        } else {
          error(0, 0, "%s", _("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
        }
        break;
      case 'Z':
        if (s.selinux_on) {
          s.relabel_with_policy = false;
          if (optarg) cl->context_text = optarg;
          else s.copy.context_handle = shared_label_handle();
        } else if (optarg) {
          error(0, 0, "%s", _("warning: ignoring --context; it requires an SELinux-enabled kernel"));
        }
        break;
      case HELP_OPTION:
        print_usage(EXIT_SUCCESS);
      case VERSION_OPTION:
        print_suite_version("install");
        exit(EXIT_SUCCESS);
      default:
        print_usage(EXIT_FAILURE);
    }
  }
  return optind;
}

// Resolves -o and -g (in the names of -N) and what the metalog records.
void settle_ids(command_line* cl) {
  install_settings& s = cl->settings;
  // -N: the users and groups of the target, from its directory.
  const id_database* ids = nullptr;
  if (cl->names_dir) {
    if (!read_id_database(cl->names_dir, &cl->ids)) exit(EXIT_FAILURE);
    ids = &cl->ids;
  }
  if (s.owner_text && !resolve_user_id(s.owner_text, &s.uid_to_set, ids))
    error(EXIT_FAILURE, 0, _("invalid user %s"), quote_locale(s.owner_text));
  if (s.group_text && !resolve_group_id(s.group_text, &s.gid_to_set, ids))
    error(EXIT_FAILURE, 0, _("invalid group %s"), quote_locale(s.group_text));
  // What the metalog records: the owner and group asked for; without them
  // root's under -U (what a package gets), else the effective user's.
  if (cl->metalog_name) {
    cl->record_uid = s.uid_to_set != keep_id ? s.uid_to_set : s.unprivileged ? 0 : effective_uid();
    cl->record_gid = s.gid_to_set != keep_id ? s.gid_to_set : s.unprivileged ? 0 : effective_gid();
  }
  // -U applies neither.
  if (s.unprivileged) s.uid_to_set = s.gid_to_set = keep_id;
}

// The checks and resolutions after the options, up to the operand forms.
// Returns the target-directory descriptor (AT_FDCWD, an O_PATH handle, or -1
// for a -t directory that -D is to make) and drops the target directory from
// the operands for form 2.
int settle_operands(command_line* cl, operand_list* list) {
  char** operands = list->names;
  install_settings& s = cl->settings;
  if (s.link.form != LINK_TEXT_AS_GIVEN) {
    // The absolute and relative link texts start from the working directory.
    s.working_dir = getcwd(nullptr, 0);
    if (!s.working_dir) error(EXIT_FAILURE, errno, _("cannot get the working directory"));
  }
  if (s.make_dirs_only) {
    if (s.link.kind != LINK_NONE)
      error(EXIT_FAILURE, 0, _("links may not be made when installing a directory"));
    if (s.strip_after_copy)
      error(EXIT_FAILURE, 0, "%s", _("the strip option may not be used when installing a directory"));
    if (cl->target_directory)
      error(EXIT_FAILURE, 0, "%s", _("target directory not allowed when installing a directory"));
    if (cl->files_from)
      error(EXIT_FAILURE, 0, "%s", _("--files-from not allowed when installing a directory"));
  }

  // The context names a --backup argument in its diagnostics; translating it
  // sets the locale up, so it is translated only when there is one.
  const char* control = cl->backup_control;
  s.copy.backup_type = !cl->backups_wanted ? BACKUP_NONE
                  : control && *control ? choose_backup_type(_("backup type"), control)
                                        : choose_backup_type(nullptr, control);
  choose_backup_suffix(cl->backup_suffix);

  if (s.copy.preserve_context) {
    if (cl->context_text || s.copy.context_handle)
      error(EXIT_FAILURE, 0, "%s", _("cannot set target context and preserve it"));
  } else if (cl->context_text && selinux().setfscreatecon(cl->context_text) < 0) {
    error(EXIT_FAILURE, errno, _("failed to set default file creation context to %s"),
          quote_locale(cl->context_text));
  }

  int n = list->count;
  int minimum = (cl->target_directory || s.make_dirs_only) ? 1
                : cl->files_from                        ? 0
                                                        : source_and_dest;
  if (cl->files_from && cl->target_directory)
    error(EXIT_FAILURE, 0, "%s", _("cannot combine --target-directory (-t) and --files-from"));
  if (cl->files_from && n > 0) {
    // The list names every file.
    error(0, 0, _("extra operand %s"), quoted(operands[0]));
    print_usage(EXIT_FAILURE);
  }
  if (n < minimum) {
    if (n == 1)
      error(0, 0, _("missing destination file operand after %s"), quoted(operands[0]));
    else
      error(0, 0, "%s", _("missing file operand"));
    print_usage(EXIT_FAILURE);
  }

  int target_fd = AT_FDCWD;
  if (cl->no_target_directory) {
    if (cl->target_directory)
      error(EXIT_FAILURE, 0,
            "%s", _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (n > source_and_dest) {
      error(0, 0, _("extra operand %s"), quoted(operands[source_and_dest]));
      print_usage(EXIT_FAILURE);
    }
  } else if (cl->target_directory) {
    bool refused;
    target_fd = open_target_directory(cl->target_directory, &refused);
    // A refused link fails every operand: it has been reported.
    if (target_fd == -1 && refused) exit(EXIT_FAILURE);
    if (target_fd == -1 && !(cl->create_leading && errno == ENOENT))
      error(EXIT_FAILURE, errno, _("failed to access %s"), quoted(cl->target_directory));
  } else if (!s.make_dirs_only && !cl->files_from) {
    // One walk: DEST's directory, then DEST itself; form 1 keeps the first.
    const char* last = operands[n - 1];
    int fd = open_last_operand(last, true, &cl->dest_walk);
    cl->dest_walked = true;
    if (fd != -1) {
      close_keeping_errno(cl->dest_walk.parent_fd);
      cl->dest_walk.parent_fd = -1;
      cl->target_directory = last;
      target_fd = fd;
      list->count = n - 1;
    } else if (cl->dest_walk.refused) {
      exit(EXIT_FAILURE);
    } else if (n > source_and_dest) {
      error(EXIT_FAILURE, errno, _("target %s"), quoted(last));
    }
  }

  if (cl->mode_text) {
    mode_edit* edits = parse_mode_text(cl->mode_text);
    if (!edits) error(EXIT_FAILURE, 0, _("invalid mode %s"), quote_locale(cl->mode_text));
    s.file_mode = apply_mode_edits(0, false, 0, edits);
    s.new_dir_mode = apply_mode_edits(0, true, 0, edits, &s.new_dir_mode_bits);
    free(edits);
  }

  if (cl->strip_command_given && !s.strip_after_copy)
    error(0, 0, "%s", _("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (cl->null_separated && !cl->files_from)
    error(0, 0, "%s", _("WARNING: ignoring --null option as --files-from was not specified"));

  if (s.skip_if_same) {
    if (s.copy.preserve_timestamps) {
      error(0, 0, "%s", _("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
      print_usage(EXIT_FAILURE);
    }
    if (s.strip_after_copy) {
      error(0, 0, "%s", _("options --compare (-C) and --strip are mutually exclusive"));
      print_usage(EXIT_FAILURE);
    }
    if (s.file_mode & ~(S_IRWXU | S_IRWXG | S_IRWXO | S_IFMT))
      error(0, 0, "%s", _("the --compare (-C) option is ignored when you specify a mode with "
                    "non-permission bits"));
  }

  settle_ids(cl);
  // Once the run may go on: what only the metalog gives meaning to does
  // nothing without one.
  if (!cl->metalog_name) {
    if (s.unprivileged)
      error(0, 0, "%s",
            _("WARNING: -U without -M changes no owner or group and records them nowhere"));
    if (cl->staging_root)
      error(0, 0, "%s",
            _("WARNING: ignoring --destdir option as -M option was not specified; it does "
              "not prefix the destinations"));
    if (cl->digest)
      error(0, 0, "%s",
            _("WARNING: ignoring --digest option as -M option was not specified"));
  }
  return target_fd;
}

// The failure of form 1 when the walk to DEST's directory stopped with
// error_number (not a refused link): reported to to as the copy reports a
// destination it cannot reach.
void report_unreachable_dest(const char* source, const char* dest,
                             const install_settings& settings, int error_number, reporter* to) {
  if (error_number != ENOENT) {
    report_error_copied(to, error_number, N_("cannot stat %s"), dest);
    return;
  }
  if (settings.copy.verbose) report_announce(to, source, dest, nullptr);
  report_error_copied(to, error_number, N_("cannot create regular file %s"), dest);
}

// Form 1: DEST's directory, from the one walk to it under the link rules
// (walked: that walk of the operands, else DEST is walked to now; -D makes
// what the walk found missing, its metalog lines collected in lines).
// Returns its descriptor (AT_FDCWD for a DEST without a leading part) with
// *offset the offset of DEST's last component, or -1 after a diagnostic;
// every message goes to hooks.to.
int open_dest_dir(const command_line& cl, const char* source, char* dest,
                  last_operand_walk* walked, size_t* offset, const walk_hooks& hooks,
                  metalog_lines* lines) {
  last_operand_walk here;
  last_operand_walk& walk = walked ? *walked : here;
  if (!walked) open_last_operand(dest, false, &walk, &hooks);
  *offset = walk.offset;
  int dirfd = walk.parent_fd;
  walk.parent_fd = -1;  // the caller's from here on
  if (dirfd != -1 || walk.refused) return dirfd;
  if (cl.create_leading) return make_dirs_for_file(dest, &cl.settings, offset, &hooks, lines);
  report_unreachable_dest(source, dest, cl.settings, walk.parent_errno, hooks.to);
  return -1;
}

// The directory the last file of form 1 went to, kept open while the
// destinations that follow in a list have the same leading part, so that it
// is walked to (and with -D made) once.
struct dest_dir_memory {
  char* leading = nullptr;  // DEST's leading part as given, a heap copy (null: nothing kept)
  size_t length = 0;
  pool_dir* dir = nullptr;  // its record (the memory's reference)
};

// Lets the directory kept in *memory go: the main thread's private
// directory of --atomic is removed and what the run learnt of it
// forgotten. False when the private directory could not be removed
// (reported to to).
bool forget_dest_dir(dest_dir_memory* memory, install_run* run, reporter* to) {
  bool ok = close_staging(&run->area, to);
  run->dir = {};
  release_pool_dir(memory->dir);
  free(memory->leading);
  *memory = {};
  return ok;
}

// What settles the names a walk relies on: the pool, and the record of
// the names.
struct walk_settler {
  install_pool* pool;
  crossed_names* crossed;
};

// Asks the pool to settle a name a walk relies on (see settle_name) and
// records the name.
bool settle_for_walk(void* arg, int dir_fd, const char* name, size_t length) {
  walk_settler* settler = static_cast<walk_settler*>(arg);
  struct stat dir;
  if (directory_status(dir_fd, &dir) != 0) return false;
  add_crossed(settler->crossed, dir, name, length);
  return settle_name(settler->pool, dir, name, length);
}

// Form 1, for the operands or for each pair of a list: gives the pool the
// file source as dest, reached through the directory *memory keeps when
// dest's leading part is the one before, else walked to (-D: made) anew
// (walked: the walk the operands made already, or null). What the walk
// reports and records follows the files given before. A pair that fails
// before it is installed is counted failed.
void install_pair(const command_line& cl, install_run* run, install_pool* pool,
                  const char* source, char* dest, last_operand_walk* walked,
                  dest_dir_memory* memory, bool* staging_ok) {
  report_log before;
  before.growable = true;
  reporter to{&before};
  metalog_lines lines;
  crossed_names crossed;
  walk_settler settler = {pool, &crossed};
  const walk_hooks hooks = {.to = &to, .settle = settle_for_walk, .settle_arg = &settler};
  if (cl.settings.log && !metalog_accepts(*cl.settings.log, dest, false, &to)) {
    pool_fail(pool, &before);
    return;
  }
  size_t offset = last_component_offset(dest);
  pool_dir* dir = memory->dir;
  bool kept = true;
  if (!memory->leading || memory->length != offset || memcmp(memory->leading, dest, offset) != 0) {
    // Where a file may end the run (the creation context it set cannot be
    // restored), no directory is walked to or made before the files before
    // it are done.
    const install_settings& settings = cl.settings;
    if (settings.selinux_on || settings.copy.preserve_context || settings.copy.context_handle) {
      drain_pool(pool);
      if (run->must_end) return;
    }
    if (!forget_dest_dir(memory, run, &to)) *staging_ok = false;
    size_t reached;
    int dirfd = open_dest_dir(cl, source, dest, walked, &reached, hooks, &lines);
    if (dirfd == -1) {
      pool_fail(pool, &before, &lines);
      free_metalog_lines(&lines);
      forget_crossed(&crossed);
      return;
    }
    dir = new_pool_dir(dirfd, dirfd != AT_FDCWD);
    dir->crossed = crossed;
    if (reached == offset) {
      *memory = {.leading = static_cast<char*>(checked_malloc(offset + 1)),
                 .length = offset,
                 .dir = dir};
      memcpy(memory->leading, dest, offset);
    } else {
      kept = false;
    }
    offset = reached;
  }
  // A file in the place of a name the walk to its directory relied on (a
  // link it followed) changes where that walk leads: the next pair walks
  // anew.
  bool replaces_crossed = false;
  if (kept && dir->crossed.count > 0) {
    const struct stat* status = pool_dir_status(dir);
    replaces_crossed = !status || was_crossed(dir->crossed, *status, dest + offset);
  }
  pool_install(pool, {source, dest, offset, dir}, &before, &lines);
  free_metalog_lines(&lines);
  if (!kept) {
    release_pool_dir(dir);
  } else if (replaces_crossed) {
    reporter at_once;
    if (!forget_dest_dir(memory, run, &at_once)) *staging_ok = false;
  }
}

// The workers for files files (the program's choice without --jobs; spread:
// they go to several directories), or 1 with the reason in *why.
int run_workers(const command_line& cl, uintmax_t files, sequential_reason* why,
                bool spread = false) {
  int count = files > INT_MAX ? INT_MAX : static_cast<int>(files);
  // (The processors are asked only where the answer matters.)
  int processors = cl.jobs == 0 && count >= pool_min_files ? processors_available() : 0;
  return workers_for_run(cl.jobs, count, processors, why, cl.settings.strip_after_copy, spread);
}

// The list form: every pair of the list, as form 1, in the list's order,
// by one pool.
int install_from_list(const command_line& cl, install_run* run, file_list* list,
                      sequential_reason* why) {
  install_pool* pool =
      start_install_pool(cl.settings, run, run_workers(cl, list->pairs, why, list->directories > 1));
  dest_dir_memory memory;
  bool staging_ok = true;
  bool failed = false;
  // A file that ends the run ends the list.
  while (!run->must_end && next_pair(list, &failed))
    install_pair(cl, run, pool, list->source, list->dest, nullptr, &memory, &staging_ok);
  drain_pool(pool);
  bool ok = forget_dest_dir(&memory, run, &run->copy->report) && staging_ok && !failed;
  if (!end_install_pool(pool, why)) ok = false;
  close_file_list(list);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Parses text as SOURCE_DATE_EPOCH: decimal digits only, a number of
// seconds since 1970 that a time can hold. False otherwise.
bool parse_epoch(const char* text, int64_t* epoch) {
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (value > (uint64_t{INT64_MAX} - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *epoch = static_cast<int64_t>(value);
  return true;
}

// Opens the metalog of -M (readable too for completing it) with what every
// line records; a failure ends the run.
void open_settled_metalog(command_line* cl, mode_t user_mask, bool readable) {
  // SOURCE_DATE_EPOCH (set and not empty) clamps the time of every line.
  const char* epoch_text = getenv("SOURCE_DATE_EPOCH");
  bool clamp = epoch_text && *epoch_text;
  int64_t epoch = 0;
  if (clamp && !parse_epoch(epoch_text, &epoch))
    error(EXIT_FAILURE, 0, _("invalid SOURCE_DATE_EPOCH %s"), quote_locale(epoch_text));
  const id_database* ids = cl->names_dir ? &cl->ids : nullptr;
  char* owner_name = user_name_of(cl->record_uid, ids);
  char* group_name = group_name_of(cl->record_gid, ids);
  const metalog_request request = {.name = cl->metalog_name,
                                   .create_mode = metalog_create_mode & ~user_mask,
                                   .owner = cl->record_uid,
                                   .group = cl->record_gid,
                                   .owner_name = owner_name,
                                   .group_name = group_name,
                                   .times = cl->settings.copy.preserve_timestamps,
                                   .digest = cl->digest,
                                   .tags = cl->tags,
                                   .clamp_times = clamp,
                                   .epoch = epoch,
                                   .readable = readable};
  metalog_refusal why;
  bool opened = open_metalog(&cl->log, request, &why);
  int saved = errno;
  free(owner_name);
  free(group_name);
  if (opened) {
    cl->settings.log = &cl->log;
    return;
  }
  // A refused link on the way has been reported.
  if (why == METALOG_LINK_REFUSED) exit(EXIT_FAILURE);
  const char* format = why == METALOG_SYMLINK ? _("cannot open metalog %s: it is a symbolic link")
                       : why == METALOG_NOT_REGULAR
                           ? _("cannot open metalog %s: it is not a regular file")
                       : why == METALOG_SEVERAL_LINKS
                           ? _("cannot open metalog %s: it has more than one link")
                       : why == METALOG_OTHER_OWNER
                           ? _("cannot open metalog %s: it belongs to another user")
                           : _("cannot open metalog %s");
  error(EXIT_FAILURE, why == METALOG_NOT_OPENED ? saved : 0, format, quoted(cl->metalog_name));
}

// Checks that every destination lies inside the staging root, then opens
// the metalog of -M for the run (its mode when created: the usual one less
// user_mask); either failing ends the run before anything is installed.
void open_run_metalog(command_line* cl, const operand_list& operands, mode_t user_mask) {
  if (cl->staging_root) {
    // The working directory serves to compare a relative name with an
    // absolute one; without it such a pair counts as outside.
    char* working_dir = getcwd(nullptr, 0);
    set_staging_root(&cl->log, cl->staging_root, working_dir);
    free(working_dir);
  }
  // The destinations: the -d operands, the target directory, or the
  // destination file.
  reporter at_once;
  bool inside = true;
  if (cl->settings.make_dirs_only) {
    for (int i = 0; i < operands.count; ++i)
      if (!metalog_accepts(cl->log, operands.names[i], true, &at_once)) inside = false;
  } else if (cl->target_directory) {
    inside = metalog_accepts(cl->log, cl->target_directory, true, &at_once);
  } else if (!cl->files_from) {
    inside = metalog_accepts(cl->log, operands.names[1], false, &at_once);
  }
  if (!inside) exit(EXIT_FAILURE);
  open_settled_metalog(cl, user_mask, false);
}

// --complete-metalog: no operands; the metalog of -M completed from the
// staging root of --destdir.
int complete_run(command_line* cl, const operand_list& operands, mode_t user_mask) {
  if (operands.count > 0) {
    error(0, 0, _("extra operand %s"), quoted(operands.names[0]));
    print_usage(EXIT_FAILURE);
  }
  if (!cl->metalog_name || !cl->staging_root) {
    error(0, 0, _("--complete-metalog needs --metalog and --destdir"));
    print_usage(EXIT_FAILURE);
  }
  settle_ids(cl);
  set_staging_root(&cl->log, cl->staging_root, nullptr);
  open_settled_metalog(cl, user_mask, true);
  return complete_metalog(&cl->log, cl->staging_root) ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The directory of forms 2 and 3 that -D makes: made with the first file
// (dest, its final component at rel) and opened where the walk reached it.
// Null after a diagnostic.
pool_dir* make_target_directory(const command_line& cl, char* dest, const char* rel) {
  size_t offset;
  int fd = make_dirs_for_file(dest, &cl.settings, &offset);
  if (fd != -1 && dest + offset != rel) {
    // The walk stopped short of it (a source without a final component).
    if (fd != AT_FDCWD) close(fd);
    bool refused;
    fd = open_target_directory(cl.target_directory, &refused);
    if (fd == -1 && !refused) error(0, errno, _("cannot open %s"), quoted(dest));
  }
  return fd == -1 ? nullptr : new_pool_dir(fd, fd != AT_FDCWD);
}

// Forms 2 and 3: every source into the target directory (open as
// target_fd; -1: -D makes it with the first file), by one pool; *why
// tells why files went one after another.
int install_into_directory(const command_line& cl, install_run* run, int target_fd,
                           const operand_list& sources, sequential_reason* why) {
  const install_settings& settings = cl.settings;
  // The set guards a file made in this run against a later source of the
  // same name: one source has no later one.
  if (sources.count > 1) run->copy->created_files = new_created_files();
  install_pool* pool = start_install_pool(settings, run, run_workers(cl, sources.count, why));
  pool_dir* dir = target_fd == -1 ? nullptr : new_pool_dir(target_fd, false);
  for (int i = 0; i < sources.count && !run->must_end; ++i) {
    const char* source = sources.names[i];
    char* rel;
    // A usual name is joined on the stack: a run of one file allocates nothing.
    char room[512];
    char* dest = join_dir_and_name(cl.target_directory, final_component(source), &rel, false,
                                   room);
    if (!dir && i == 0) dir = make_target_directory(cl, dest, rel);
    if (dir) pool_install(pool, {source, dest, static_cast<size_t>(rel - dest), dir});
    else pool_fail(pool);
    if (dest != room) free(dest);
  }
  release_pool_dir(dir);
  bool ok = end_install_pool(pool, why);
  // With --atomic, one private directory served the files installed on
  // the main thread.
  if (!close_staging(&run->area, &run->copy->report)) ok = false;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The seconds since start (CLOCK_MONOTONIC).
double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // Static (and constant-initialised), so that the copy of the strip program
  // name stays reachable until the exit.
  static constinit command_line cl;
  cl.settings.selinux_on = selinux_enabled();
  record_program_name(argv[0]);
  defer_locale_setup();
  prepare_option_diagnostics(argc, argv, short_options, long_options);
  atexit(close_standard_output);
  usage_failure_action = usage_failure;

  const mode_t user_mask = umask(0);

  int first = read_options(argc, argv, &cl);
  // The run's time, for the summary of --debug.
  struct timespec started = {};
  if (cl.settings.debug) clock_gettime(CLOCK_MONOTONIC, &started);
  operand_list operands = {.count = argc - first, .names = argv + first};
  if (cl.complete) return complete_run(&cl, operands, user_mask & all_mode_bits);
  int target_fd = settle_operands(&cl, &operands);
  // Static, so that its buffer stays reachable until the exit.
  static constinit file_list list;
  if (cl.files_from &&
      !open_file_list(cl.files_from, cl.null_separated ? '\0' : '\n', &list))
    return EXIT_FAILURE;
  if (cl.metalog_name) open_run_metalog(&cl, operands, user_mask & all_mode_bits);
  const install_settings& settings = cl.settings;

  if (settings.make_dirs_only) {
    // Every operand from the starting directory: nothing changes it.
    int status = EXIT_SUCCESS;
    run_tally tally;
    for (int i = 0; i < operands.count; ++i) {
      bool owner_refused = false;
      if (make_dir_operand(operands.names[i], settings, &owner_refused) != EXIT_SUCCESS)
        status = EXIT_FAILURE;
      hint_owner_once(&tally, owner_refused);
    }
    return status;
  }
  // Static, so that the created-files set stays reachable until the exit.
  static constinit copy_run_state copy_state;
  static constinit clone_refusals refused_clones;
  copy_state.refused_clones = &refused_clones;
  install_run run = {.copy = &copy_state, .area = {}};
  sequential_reason why = SEQUENTIAL_FORM;
  int status;
  if (cl.target_directory) {
    status = install_into_directory(cl, &run, target_fd, operands, &why);
  } else if (cl.files_from) {
    status = install_from_list(cl, &run, &list, &why);
  } else {
    // One file: a pool without workers.
    install_pool* pool = start_install_pool(settings, &run, 1);
    dest_dir_memory memory;
    bool staging_ok = true;
    install_pair(cl, &run, pool, operands.names[0], operands.names[1],
                 cl.dest_walked ? &cl.dest_walk : nullptr, &memory, &staging_ok);
    bool ok = forget_dest_dir(&memory, &run, &run.copy->report) && staging_ok;
    if (!end_install_pool(pool)) ok = false;
    status = ok ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  if (settings.debug) print_run_summary(run.tally, seconds_since(started), why);
  return status;
}
