// SPDX-License-Identifier: MIT
#include "src/install/make_dirs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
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

void announce_dir(const char* name, const copy_options* options) {
  if (options->verbose) say_verbose(stdout, _("creating directory %s"), quoted(name));
}

int make_one_ancestor(const char* dir_so_far, const char* component,
                      const copy_options* options, metalog* log) {
  if (options->context_handle &&
      set_creation_context_for(options->context_handle, component, S_IFDIR) != 0 &&
      !ignorable_context_error(errno))
    error(0, errno, _("failed to set default creation context for %s"), quoted(dir_so_far));
  int result = mkdir(component, ancestor_dir_mode);
  if (result == 0 && options->verbose) {
    say_verbose(stdout, _("creating directory %s"), quoted(dir_so_far));
  }
  if (result == 0 && log) record_leading_directory(log, dir_so_far, component);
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
                            const copy_options* options, metalog* log) {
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
    if (strcmp(start, "..") == 0) {
      result = savewd_chdir(wd, start, 0, nullptr);
      made_here = false;
    } else if (strcmp(start, ".") != 0) {
      if (make_ancestor(name, start, options, log) == 0) made_here = true;
      else make_errno = errno;
      result = savewd_chdir(wd, start, made_here ? CHDIR_NOFOLLOW : 0, nullptr);
    }
    *p = '/';
    if (result == -1) {
      if (make_errno != 0 && errno == ENOENT) errno = make_errno;
      return -1;
    }
    if (result == child_took_over) return child_took_over;
    start = p = next;
  }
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
  if (dir[0] != '/' && wd->state == WD_FAILED && wd->val.error_code != 0) {
    error(0, wd->val.error_code, _("cannot create directory %s"), quote_locale(dir));
    return false;
  }
  ptrdiff_t offset = make_leading_dirs(dir, wd, maker.make_ancestor, maker.options);
  if (offset == -1) {
    error(0, errno, _("cannot create directory %s"), quote_locale(dir));
    return false;
  }
  if (offset == child_took_over) return true;
  const char* base = dir + offset;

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
  int chdir_options;
  int mkdir_errno = 0;
  const bool made = mkdir(base, mkdir_mode) == 0;
  if (made) {
    maker.announce(dir, maker.options);
    if (final_mode_at_once && (mode & mode_bits & permission_bits) == 0) {
      // Made with its final mode; the entry just made is looked at itself.
      if (!final_status || fstatat(AT_FDCWD, base, final_status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
      error(0, errno, _("cannot stat %s"), quote_locale(dir));
      return false;
    }
    creation_mode = mkdir_mode;
    chdir_options = CHDIR_NOFOLLOW | CHDIR_SKIP_IF_OPENED;
  } else {
    mkdir_errno = errno;
    creation_mode = existed_before;
    chdir_options = CHDIR_SKIP_IF_OPENED;
  }

  int opened[2] = {-1, 0};
  int changed = savewd_chdir(wd, base, chdir_options, opened);
  if (changed == child_took_over) return true;
  const char* name = changed == 0 ? "." : base;
  if (adjust_dir_owner_mode(opened[0], name, creation_mode, wanted, final_status) == 0)
    return true;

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
  const copy_options* options = job->options;
  const dir_maker maker = {
      .make_ancestor = make_one_ancestor, .announce = announce_dir, .options = options};
  const dir_attributes wanted = {.mode = settings.new_dir_mode,
                                 .mode_bits = settings.new_dir_mode_bits,
                                 .owner = settings.uid_to_set,
                                 .group = settings.gid_to_set};
  metalog* log = settings.log;
  struct stat status;
  bool made = make_directory_tree(operand, wd, maker, wanted, log ? &status : nullptr);
  // In the parent while a child does the work, the directory is the child's
  // to label: its name here would be relative to another directory.
  if (made && options->context_handle && !child_at_work(wd)) {
    size_t offset = last_component_offset(operand);
    const char* name = offset == 0 ? operand : operand + offset;
    if (!restore_context(options->context_handle, name) && !ignorable_context_error(errno))
      error(0, errno, _("failed to restore context for %s"), quoted(operand));
  }
  if (made && log && !child_at_work(wd)) made = record_directory(log, operand, status);
  return made ? EXIT_SUCCESS : EXIT_FAILURE;
}

int make_dirs_for_file(const char* source, char* dest, const copy_options* options,
                       bool save_always, size_t* last_offset, metalog* log) {
  *last_offset = 0;
  // A directory made but not recorded fails the file.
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
    ptrdiff_t offset = make_leading_dirs(dest, &wd, make_one_ancestor, options, log);
    if (offset == -1) {
      error(0, errno, _("cannot create directory %s"), quoted(dest));
      return -1;
    }
    if (!all_recorded()) return -1;
    open_last_dir(offset);
  } else {
    savewd_init(&wd);
    ptrdiff_t offset = make_leading_dirs(dest, &wd, make_one_ancestor, options, log);
    if (offset == -1) {
      error(0, errno, _("cannot create directory %s"), quoted(dest));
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
    // The work was done in a child process: the names are all there is.
    if (offset == child_took_over) return AT_FDCWD;
  }
  if (!dirfd) {
    error(0, open_errno, _("cannot open %s"), quoted(dest));
    return -1;
  }
  return dirfd.release();
}
