// SPDX-License-Identifier: MIT
#include "src/install/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/install/metalog.h"
#include "src/install/safe_walk.h"
#include "src/security/context.h"

namespace {

// The bits of group and others (rwx for both).
constexpr mode_t group_other_bits = S_IRWXG | S_IRWXO;
// The write bits of group and others.
constexpr mode_t group_other_write_bits = S_IWGRP | S_IWOTH;
// The execute bits of every class.
constexpr mode_t execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;

// True in the parent while a child process does the directory work.
bool child_at_work(const saved_wd* wd) { return wd->state == WD_CHILD && wd->val.child > 0; }

// Reaches the existing directory base (the tail of dir, its name in
// messages; no trailing slash) under the link rules: 0 with *fd open on it
// for reading, or 0 with the process moved into it when it cannot be read;
// -1 with errno (a refused link has been reported and sets *refused); or
// child_took_over.
int enter_existing_dir(saved_wd* wd, const char* dir, const char* base, int* fd, bool* refused) {
  // A directory itself (no link) is opened at once, with read permission
  // alone.
  if (!strchr(base, '/')) {
    *fd = openat(AT_FDCWD, base,
                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (*fd >= 0) return 0;
  }
  link_verdict verdict;
  unique_fd reached(open_dir_safely(AT_FDCWD, base, strlen(base), dir,
                                    static_cast<size_t>(base - dir), WALK_JUDGED_LINKS, &verdict));
  if (!reached) {
    *refused = verdict != LINK_FOLLOWED;
    return -1;
  }
  *fd = openat(reached.get(), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (*fd >= 0) return 0;
  // An unreadable but searchable directory is entered instead.
  if (errno != EACCES) return -1;
  return savewd_fchdir(wd, reached.get());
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

void announce_dir(const char* name, const install_settings* settings) {
  if (settings->copy.verbose) say_verbose(stdout, _("creating directory %s"), quoted(name));
}

int make_one_ancestor(const char* dir_so_far, const char* component,
                      const install_settings* settings) {
  if (settings->copy.context_handle &&
      set_creation_context_for(settings->copy.context_handle, component, S_IFDIR) != 0 &&
      !ignorable_context_error(errno))
    error(0, errno, _("failed to set default creation context for %s"), quoted(dir_so_far));
  int result = mkdir(component, ancestor_dir_mode);
  if (result == 0 && settings->copy.verbose) {
    say_verbose(stdout, _("creating directory %s"), quoted(dir_so_far));
  }
  // The leading directories of -D are recorded; the missing parents of a -d
  // operand are not (only the operand is).
  if (result == 0 && settings->log && !settings->make_dirs_only)
    record_leading_directory(settings->log, dir_so_far, component);
  return result;
}

size_t last_component_offset(const char* name) {
  const char* start = name;  // the first component includes leading slashes
  const char* p = name;
  while (*p == '/') ++p;
  for (;;) {
    while (*p != '\0' && *p != '/') ++p;
    const char* next = p;
    while (*next == '/') ++next;
    if (*next == '\0') return start - name;
    start = p = next;
  }
}

ptrdiff_t make_leading_dirs(char* name, saved_wd* wd, ancestor_maker make_ancestor,
                            const install_settings* settings, leading_failure* failure) {
  leading_failure ignored;
  if (!failure) failure = &ignored;
  *failure = leading_failure{};
  if (*name == '\0') return 0;
  char* start = name;
  char* p = name;
  while (*p == '/') ++p;
  bool made_here = false;
  for (;;) {
    while (*p != '\0' && *p != '/') ++p;
    char* next = p;
    while (*next == '/') ++next;
    if (*next == '\0') return start - name;  // the last component

    // A leading component from start to p: cut the name just after it.
    *p = '\0';
    int result = 0;
    int make_errno = 0;
    link_verdict verdict = LINK_FOLLOWED;
    if (strcmp(start, ".") != 0) {
      if (strcmp(start, "..") == 0) made_here = false;
      else if (make_ancestor(name, start, settings) == 0) made_here = true;
      else make_errno = errno;
      // Entered through a descriptor: a link on the way is followed only as
      // the link rules allow, none at all below a directory made here.
      unique_fd dir(open_dir_safely(AT_FDCWD, start, static_cast<size_t>(p - start), name,
                                    static_cast<size_t>(start - name),
                                    made_here ? WALK_NO_LINKS : WALK_JUDGED_LINKS, &verdict));
      result = dir ? savewd_fchdir(wd, dir.get()) : -1;
    }
    *p = '/';
    if (result == -1) {
      failure->end = static_cast<size_t>(p - name);
      failure->refused = verdict != LINK_FOLLOWED;
      if (make_errno != 0 && errno == ENOENT) {
        errno = make_errno;
        failure->not_made = true;
      }
      return -1;
    }
    if (result == child_took_over) return child_took_over;
    start = p = next;
  }
}

void report_leading_failure(char* name, const leading_failure& failure, int error_number,
                            bool locale_quotes) {
  if (failure.refused) return;
  const char* format = failure.not_made ? _("cannot create directory %s (for %s)")
                                        : _("cannot enter directory %s (for %s)");
  const char* full = locale_quotes ? quote_locale_n(1, name) : quoted(1, name);
  char kept = name[failure.end];
  name[failure.end] = '\0';
  const char* dir = locale_quotes ? quote_locale_n(0, name) : quoted(0, name);
  name[failure.end] = kept;
  error(0, error_number, format, dir, full);
}

int adjust_dir_owner_mode(int fd, const char* name, mode_t creation_mode,
                          const dir_attributes& wanted, struct stat* final_status) {
  const bool existed = creation_mode == existed_before;
  const uint32_t owner = wanted.owner, group = wanted.group;
  const mode_t mode = wanted.mode, mode_bits = wanted.mode_bits;
  struct stat status;
  if ((fd >= 0 ? fstat(fd, &status) : stat(name, &status)) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    close_keeping_errno(fd);
    return -1;
  }

  mode_t lost_bits = 0;
  bool changed = false;
  if ((owner != keep_id && owner != status.st_uid) ||
      (group != keep_id && group != status.st_gid)) {
    int result = fd >= 0 ? fchown(fd, owner, group)
                 : existed ? chown(name, owner, group)
                           : lchown(name, owner, group);
    if (result != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    if (status.st_mode & execute_bits)
      lost_bits = status.st_mode & (S_ISUID | S_ISGID);
    changed = true;
  }

  mode_t old_mode = status.st_mode & all_mode_bits;
  if (mode_bits & ((old_mode ^ mode) | lost_bits)) {
    mode_t new_mode = mode | (old_mode & ~mode_bits & all_mode_bits);
    int result = fd >= 0 ? fchmod(fd, new_mode)
                 : existed ? chmod(name, new_mode)
                           : lchmod(name, new_mode);
    if (result != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    changed = true;
  }
  // The status after the changes, read again where anything changed.
  if (final_status) {
    int result = !changed ? 0
                 : fd >= 0 ? fstat(fd, &status)
                 : existed ? stat(name, &status)
                           : lstat(name, &status);
    if (result != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    *final_status = status;
  }
  return fd >= 0 ? close(fd) : 0;
}

bool make_directory_tree(char* dir, saved_wd* wd, const dir_maker& maker,
                         const dir_attributes& wanted, struct stat* final_status) {
  // (A failed save or return always keeps the call's error number.)
  if (dir[0] != '/' && wd->state == WD_FAILED && MARL_ALWAYS(wd->val.error_code != 0)) {
    error(0, wd->val.error_code, _("cannot create directory %s"), quote_locale(dir));
    return false;
  }
  leading_failure failure;
  ptrdiff_t offset = make_leading_dirs(dir, wd, maker.make_ancestor, maker.settings, &failure);
  if (offset == -1) {
    report_leading_failure(dir, failure, errno, true);
    return false;
  }
  if (offset == child_took_over) return true;
  char* base = dir + offset;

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

  mode_t creation_mode;
  int mkdir_errno = 0;
  const bool made = mkdir(base, mkdir_mode) == 0;
  if (made) {
    maker.announce(dir, maker.settings);
    if (final_mode_at_once && (mode & mode_bits & permission_bits) == 0) {
      // Made with its final mode; the entry just made is looked at itself.
      if (!final_status || fstatat(AT_FDCWD, base, final_status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
      error(0, errno, _("cannot stat %s"), quote_locale(dir));
      return false;
    }
    creation_mode = mkdir_mode;
  } else {
    mkdir_errno = errno;
    creation_mode = existed_before;
  }

  // The entry itself, without the trailing slashes that would make the
  // opens below follow a link; they are put back before the messages.
  char* entry_end = base + strlen(base);
  while (entry_end - base > 1 && entry_end[-1] == '/') --entry_end;
  const char kept = *entry_end;
  *entry_end = '\0';
  int opened[2] = {-1, 0};
  bool refused = false;
  int changed = made ? savewd_chdir(wd, base, CHDIR_NOFOLLOW | CHDIR_SKIP_IF_OPENED, opened)
                     : enter_existing_dir(wd, dir, base, &opened[0], &refused);
  // An existing directory that could not be reached safely is not touched.
  const bool done = changed == child_took_over ||
                    (!refused && (made || changed == 0) &&
                     adjust_dir_owner_mode(opened[0], changed == 0 ? "." : base, creation_mode,
                                           wanted, final_status) == 0);
  const int adjust_errno = errno;
  *entry_end = kept;
  if (done) return true;
  if (refused) return false;
  errno = adjust_errno;

  const char* change_message = set_ids ? _("cannot change owner and permissions of %s")
                                       : _("cannot change permissions of %s");
  if (made) error(0, errno, change_message, quote_locale(dir));
  else if (mkdir_errno == ENOENT || errno == ENOTDIR)
    error(0, mkdir_errno, _("cannot create directory %s"), quote_locale(dir));
  else error(0, errno, change_message, quote_locale(dir));
  return false;
}

int dir_operand_action(char* operand, saved_wd* wd, void* arg) {
  const dir_operand_job* job = static_cast<const dir_operand_job*>(arg);
  const install_settings& settings = *job->settings;
  const dir_maker maker = {
      .make_ancestor = make_one_ancestor, .announce = announce_dir, .settings = &settings};
  const dir_attributes wanted = {.mode = settings.new_dir_mode,
                                 .mode_bits = settings.new_dir_mode_bits,
                                 .owner = settings.uid_to_set,
                                 .group = settings.gid_to_set};
  metalog* log = settings.log;
  struct stat status;
  bool made = make_directory_tree(operand, wd, maker, wanted, log ? &status : nullptr);
  // In the parent while a child does the work, the directory is the child's
  // to label: its name here would be relative to another directory.
  if (made && settings.copy.context_handle && !child_at_work(wd)) {
    size_t offset = last_component_offset(operand);
    const char* name = offset == 0 ? operand : operand + offset;
    if (!restore_context(settings.copy.context_handle, name) && !ignorable_context_error(errno))
      error(0, errno, _("failed to restore context for %s"), quoted(operand));
  }
  if (made && log && !child_at_work(wd)) made = record_directory(log, operand, status);
  return made ? EXIT_SUCCESS : EXIT_FAILURE;
}

int make_dirs_for_file(const char* source, char* dest, const install_settings* settings,
                       bool save_always, size_t* last_offset) {
  *last_offset = 0;
  // A directory made but not recorded fails the file.
  const metalog* log = settings->log;
  const unsigned failures_before = log ? log->failures : 0;
  auto all_recorded = [&] { return !log || log->failures == failures_before; };
  saved_wd wd;
  unique_fd dirfd;
  int open_errno = 0;
  // The walk ends in the directory that holds the last component: it is
  // opened there, so that nothing the walk made or entered is looked up by
  // name again.
  auto open_last_dir = [&](ptrdiff_t offset) {
    if (offset < 0) return;
    dirfd.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) open_errno = errno;
    *last_offset = static_cast<size_t>(offset);
  };
  if (!save_always && source[0] == '/' && dest[0] == '/') {
    // Absolute names need no return to the starting directory.
    wd.state = WD_FINISHED;
    wd.val.child = -1;
    leading_failure failure;
    ptrdiff_t offset = make_leading_dirs(dest, &wd, make_one_ancestor, settings, &failure);
    if (offset == -1) {
      report_leading_failure(dest, failure, errno, false);
      return -1;
    }
    if (!all_recorded()) return -1;
    open_last_dir(offset);
  } else {
    savewd_init(&wd);
    leading_failure failure;
    ptrdiff_t offset = make_leading_dirs(dest, &wd, make_one_ancestor, settings, &failure);
    if (offset == -1) {
      report_leading_failure(dest, failure, errno, false);
      savewd_restore(&wd, EXIT_FAILURE);
      savewd_finish(&wd);
      return -1;
    }
    if (!all_recorded()) {
      // (A child doing the walk ends here with the failure.)
      savewd_restore(&wd, EXIT_FAILURE);
      savewd_finish(&wd);
      return -1;
    }
    open_last_dir(offset);
    int restored = savewd_restore(&wd, EXIT_SUCCESS);
    int restore_errno = errno;
    savewd_finish(&wd);
    if (restored > 0) return -1;
    if (restored < 0) {
      error(0, restore_errno, _("cannot create directory %s"), quoted(dest));
      return -1;
    }
    // The work was done in a child process: the directory it made is
    // walked to again here, under the same rules.
    if (offset == child_took_over) {
      *last_offset = last_component_offset(dest);
      // A child starts only once a leading directory is entered: there is one.
      if (MARL_NEVER(*last_offset == 0)) return AT_FDCWD;
      link_verdict verdict;
      dirfd.reset(open_dir_safely(AT_FDCWD, dest, *last_offset, "", 0, WALK_JUDGED_LINKS,
                                  &verdict));
      if (!dirfd && verdict != LINK_FOLLOWED) return -1;
      open_errno = errno;
    }
  }
  if (!dirfd) {
    error(0, open_errno, _("cannot open %s"), quoted(dest));
    return -1;
  }
  return dirfd.release();
}
