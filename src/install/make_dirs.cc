// SPDX-License-Identifier: MIT
#include "src/install/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/names.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/install/metalog.h"
#include "src/security/context.h"

namespace {

// The bits of group and others (rwx for both).
constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
// The write bits of group and others.
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;
// The execute bits of every class.
constexpr mode_t execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;
// How the directory at the end of a walk is opened: itself, never a link.
constexpr int dir_flags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// What the maker of install's walks is told: the run's settings, where the
// messages go (never null) and where the metalog lines are collected (null:
// appended at once).
struct maker_context {
  const install_settings* settings;
  reporter* to;
  metalog_lines* lines;
};

// Before the walk makes a directory: its creation context with -Z.
void prepare_new_dir(void* arg, const char* dir_so_far) {
  const maker_context* context = static_cast<const maker_context*>(arg);
  selabel_handle* handle = context->settings->copy.context_handle;
  if (handle && set_creation_context_for(handle, dir_so_far, S_IFDIR) != 0 &&
      !ignorable_context_error(errno))
    report_error_copied(context->to, errno, N_("failed to set default creation context for %s"),
                        dir_so_far);
}

// Once the walk has made a directory: the -v line and the metalog record (a
// failure to record is counted there).
void record_new_dir(void* arg, int fd, const char* dir_so_far) {
  const maker_context* context = static_cast<const maker_context*>(arg);
  announce_dir(dir_so_far, context->settings, context->to);
  metalog* log = context->settings->log;
  if (fd < 0 || !log) return;
  if (!context->lines) {
    record_leading_directory(log, dir_so_far, fd, context->to);
    return;
  }
  metalog_line line;
  if (make_leading_line(log, dir_so_far, fd, &line, context->to))
    add_metalog_line(context->lines, line);
}

// The maker of install's walks: directories made rwxr-xr-x.
walk_maker install_maker(const maker_context* context) {
  return {.mode = ancestor_dir_mode,
          .prepare = prepare_new_dir,
          .made = record_new_dir,
          .arg = const_cast<maker_context*>(context)};
}

// Prints the -v line of a directory made, as say_verbose does.
void print_verbose_line(const report_entry& entry) {
  say_verbose(stdout, _(entry.format), report_name(entry, 0));
}

// Gives the directory open as fd (O_PATH too) the mode bits: through
// /proc/self/fd, which reaches the descriptor's own inode.
int chmod_through(int fd, mode_t mode) {
  char name[proc_fd_name_size];
  proc_fd_name(fd, name);
  return fchmodat(AT_FDCWD, name, mode, 0);
}

// True when the directory open as fd can be searched (its "." looked up).
bool reachable_from(int fd) {
  unique_fd self(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(self);
}

}  // namespace

void say_verbose(FILE* stream, const char* format, ...) {
  fputs_unlocked(invocation_name, stream);
  fputs_unlocked(": ", stream);
  va_list args;
  va_start(args, format);
  print_formatted_v(stream, format, args);
  va_end(args);
  putc_unlocked('\n', stream);
}

void announce_dir(const char* name, const install_settings* settings, reporter* to) {
  if (!settings->copy.verbose) return;
  reporter at_once;
  report_entry entry;
  entry.print = print_verbose_line;
  entry.format = N_("creating directory %s");
  entry.names[0] = name;
  if (!to) to = &at_once;
  if (!prints_at_once(to)) entry.names[0] = entry.owned[0] = duplicate_string(name);
  report(to, entry);
}

void report_leading_failure(const char* name, const walk_result& failure, int error_number,
                            bool locale_quotes, reporter* to) {
  if (failure.verdict != LINK_FOLLOWED) return;
  reporter at_once;
  if (!to) to = &at_once;
  report_entry entry;
  entry.errnum = error_number;
  entry.format = failure.not_made ? N_("cannot create directory %s (for %s)")
                                  : N_("cannot enter directory %s (for %s)");
  // The directory is the name cut after it: a copy of its own.
  entry.names[0] = entry.owned[0] = duplicate_bytes(name, failure.end);
  entry.names[1] = name;
  if (!prints_at_once(to)) entry.names[1] = entry.owned[1] = duplicate_string(name);
  entry.quoting[0] = entry.quoting[1] = locale_quotes ? QUOTE_LOCALE : QUOTE_NAME;
  report(to, entry);
}

int adjust_dir_owner_mode(int fd, const dir_attributes& wanted, struct stat* final_status) {
  const uint32_t owner = wanted.owner, group = wanted.group;
  const mode_t mode = wanted.mode, mode_bits = wanted.mode_bits;
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }

  mode_t lost_bits = 0;
  bool changed = false;
  if ((owner != keep_id && owner != status.st_uid) ||
      (group != keep_id && group != status.st_gid)) {
    if (fchownat(fd, "", owner, group, AT_EMPTY_PATH) != 0) return -1;
    if (status.st_mode & execute_bits) lost_bits = status.st_mode & (S_ISUID | S_ISGID);
    changed = true;
  }

  mode_t old_mode = status.st_mode & all_mode_bits;
  if (mode_bits & ((old_mode ^ mode) | lost_bits)) {
    mode_t new_mode = mode | (old_mode & ~mode_bits & all_mode_bits);
    if (chmod_through(fd, new_mode) != 0) return -1;
    changed = true;
  }
  // The status after the changes, read again where anything changed.
  if (final_status) {
    if (changed && fstat(fd, &status) != 0) return -1;
    *final_status = status;
  }
  return 0;
}

bool make_directory_tree(char* dir, const install_settings& settings, const dir_attributes& wanted,
                         struct stat* final_status, bool* owner_refused) {
  reporter at_once;
  const maker_context context = {.settings = &settings, .to = &at_once, .lines = nullptr};
  const walk_maker maker = install_maker(&context);
  walk_result walked;
  const walk_request leading = {.at = AT_FDCWD,
                                .name = dir,
                                .length = strlen(dir),
                                .flags = WALK_MAKE_MISSING | WALK_TO_PARENT,
                                .maker = &maker};
  const int parent_fd = walk_to_dir(leading, &walked);
  if (parent_fd == -1) {
    report_leading_failure(dir, walked, errno, true);
    return false;
  }
  unique_fd parent(parent_fd);  // (AT_FDCWD is not closed)
  char* base = dir + walked.last_offset;

  const mode_t mode = wanted.mode, mode_bits = wanted.mode_bits;
  const bool set_ids = wanted.owner != keep_id || wanted.group != keep_id;
  // Made with fewer bits when an owner, group or special bit is still to
  // come, so that nobody else can use the directory in between.
  mode_t mkdir_mode = mode;
  bool final_mode_at_once = false;
  if (set_ids) mkdir_mode = mode & ~group_other_bits;
  else if ((mode_bits & (S_ISUID | S_ISGID)) || (mode & S_ISVTX))
    mkdir_mode = mode & ~group_other_write_bits;
  else final_mode_at_once = true;

  // The entry itself, without the trailing slashes that would make the
  // opens below follow a link; they are put back before the messages.
  char* entry_end = base + strlen(base);
  while (entry_end - base > 1 && entry_end[-1] == '/') --entry_end;
  const char kept = *entry_end;
  *entry_end = '\0';
  const size_t entry_length = static_cast<size_t>(entry_end - base);
  // The root, "." and ".." exist: they are only reached.
  const bool existing_name = base[0] == '/' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0;
  const bool made = !existing_name && mkdirat(parent_fd, base, mkdir_mode) == 0;
  const int mkdir_errno = existing_name ? EEXIST : errno;
  unique_fd fd;
  int failure = 0;
  bool refused = false;
  if (made) {
    if (!final_mode_at_once || (mode & mode_bits & permission_bits) != 0 || final_status) {
      fd.reset(openat(parent_fd, base, dir_flags));
      if (!fd) failure = errno;
    }
  } else if (mkdir_errno == EEXIST) {
    // An existing directory, reached under the link rules (none below a
    // directory made here).
    walk_result reached;
    const walk_request request = {
        .at = parent_fd,
        .name = base,
        .length = entry_length,
        .shown = dir,
        .shown_length = walked.last_offset,
        .flags = walked.below_made ? WALK_REFUSE_LINKS : 0u,
        .after = &walked};
    fd.reset(walk_to_dir(request, &reached));
    if (!fd) failure = errno;
    refused = reached.verdict != LINK_FOLLOWED;
  } else {
    failure = mkdir_errno;
  }
  *entry_end = kept;
  if (made) announce_dir(dir, &settings);
  if (refused) return false;
  if (!made && mkdir_errno == EACCES && walked.last_offset > 0 &&
      !reachable_from(parent_fd)) {
    // Not the directory's own write permission: its parent cannot be searched.
    walk_result unsearchable = {.end = walked.last_offset};
    while (unsearchable.end > 1 && dir[unsearchable.end - 1] == '/') --unsearchable.end;
    report_leading_failure(dir, unsearchable, mkdir_errno, true);
    return false;
  }
  if (!made && failure != 0 && (mkdir_errno != EEXIST || failure == ENOTDIR)) {
    error(0, mkdir_errno, _("cannot create directory %s"), quote_locale(dir));
    return false;
  }

  if (failure == 0) {
    if (made && final_mode_at_once && (mode & mode_bits & permission_bits) == 0) {
      // Made with its final mode: only its status is wanted.
      if (!final_status || fstat(fd.get(), final_status) == 0) return true;
      error(0, errno, _("cannot stat %s"), quote_locale(dir));
      return false;
    }
    if (adjust_dir_owner_mode(fd.get(), wanted, final_status) == 0) return true;
    failure = errno;
    if (owner_refused && set_ids && failure == EPERM) *owner_refused = true;
  }
  error(0, failure,
        set_ids ? _("cannot change owner and permissions of %s") : _("cannot change permissions of %s"),
        quote_locale(dir));
  return false;
}

int make_dir_operand(char* operand, const install_settings& settings, bool* owner_refused) {
  const dir_attributes wanted = {.mode = settings.new_dir_mode,
                                 .mode_bits = settings.new_dir_mode_bits,
                                 .owner = settings.uid_to_set,
                                 .group = settings.gid_to_set};
  metalog* log = settings.log;
  struct stat status;
  bool made = make_directory_tree(operand, settings, wanted, log ? &status : nullptr,
                                  owner_refused);
  if (made && settings.copy.context_handle && !restore_context(settings.copy.context_handle, operand) &&
      !ignorable_context_error(errno))
    error(0, errno, _("failed to restore context for %s"), quoted(operand));
  if (made && log) made = record_directory(log, operand, status);
  return made ? EXIT_SUCCESS : EXIT_FAILURE;
}

int make_dirs_for_file(char* dest, const install_settings* settings, size_t* last_offset,
                       const walk_hooks* hooks, metalog_lines* lines) {
  *last_offset = 0;
  // A directory made but not recorded fails the file.
  const metalog* log = settings->log;
  const unsigned failures_before = log ? log->failures : 0;
  const walk_hooks given = hooks ? *hooks : walk_hooks{};
  reporter at_once;
  const maker_context context = {
      .settings = settings, .to = given.to ? given.to : &at_once, .lines = lines};
  const walk_maker maker = install_maker(&context);
  walk_result walked;
  const walk_request request = {.at = AT_FDCWD,
                                .name = dest,
                                .length = strlen(dest),
                                .flags = WALK_MAKE_MISSING | WALK_TO_PARENT,
                                .maker = &maker,
                                .hooks = given};
  int dirfd = walk_to_dir(request, &walked);
  if (dirfd == -1) {
    report_leading_failure(dest, walked, errno, false, given.to);
    return -1;
  }
  if (log && log->failures != failures_before) {
    close_keeping_errno(dirfd);
    return -1;
  }
  *last_offset = walked.last_offset;
  return dirfd;
}
