// SPDX-License-Identifier: MIT
#include "src/install/finish.h"

#include <errno.h>
#include <fcntl.h>
#include <selinux/label.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "src/install/dest_dir.h"
#include "src/security/context.h"
#include "src/security/resolve_name.h"
#include "src/security/selinux_library.h"

namespace {

// What goes in front of a strip operand that begins with "-".
constexpr char dot_slash[] = "./";
constexpr size_t dot_slash_length = sizeof dot_slash - 1;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when target's name still holds the file with *status (the link itself
// is looked at, not its target), whose status is then refreshed; otherwise
// false with errno ELOOP for a symbolic link, ENOENT for any other file or
// none.
bool name_holds(const finish_target& target, struct stat* status) {
  struct stat now;
  if (fstatat(target.dirfd, target.rel, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (same_file(now, *status)) {
    *status = now;
    return true;
  }
  errno = S_ISLNK(now.st_mode) ? ELOOP : ENOENT;
  return false;
}

// After the strip program, the staged file under its private name: the one
// held, or the one the program put there instead, which is then held. False
// with errno when neither can be had.
bool take_stripped(const finish_target& target, unique_fd* fd, struct stat* status) {
  struct stat now;
  if (fstatat(target.dirfd, target.rel, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (same_file(now, *status)) {
    *status = now;
    return true;
  }
  // Only install's user can reach the private directory: the name is the
  // strip program's file.
  unique_fd made(openat(target.dirfd, target.rel,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!made || fstat(made.get(), status) != 0) return false;
  *fd = std::move(made);
  return true;
}

// Gives the installed file, open as fd with status, the context the
// file-context policy has for dest_full's absolute canonical name (its
// directory's canonical name and its final component); messages name
// dest_full as given. Problems are at most warnings. True when the context
// was given.
bool relabel_from_policy(const char* dest_full, int fd, const struct stat& status) {
  selabel_handle* handle = shared_label_handle();
  if (!handle) return false;
  // The directory's canonical name and the final component as it is: what
  // the name holds now (an old link, with --atomic) is not followed.
  char* part = directory_part(dest_full);
  char* dir_absolute = resolve_name(part);
  free(part);
  if (!dir_absolute) {
    error(0, errno, _("warning: %s: context lookup failed"),
          quote_styled_colon_n(0, shell_escape_quoting_style, dest_full));
    return false;
  }
  const char* base = final_component(dest_full);
  size_t dir_length = strlen(dir_absolute), base_length = final_component_length(base);
  bool root = dir_length == 1;
  char* absolute = static_cast<char*>(checked_malloc(dir_length + 1 + base_length + 1));
  memcpy(absolute, dir_absolute, dir_length);
  size_t at = dir_length;
  // The root only for a file in "/" itself.
  if (!root) absolute[at++] = '/';
  memcpy(absolute + at, base, base_length);
  absolute[at + base_length] = '\0';
  free(dir_absolute);

  char* context = nullptr;
  int found = selinux().selabel_lookup(handle, &context, absolute, status.st_mode);
  int lookup_errno = errno;
  free(absolute);
  if (found != 0) {
    if (lookup_errno != ENOENT && lookup_errno != ENODATA && lookup_errno != EOPNOTSUPP)
      error(0, lookup_errno, _("warning: %s: context lookup failed"),
            quote_styled_colon_n(0, shell_escape_quoting_style, dest_full));
    return false;
  }
  bool given = selinux().fsetfilecon(fd, context) == 0;
  if (!given && errno != EOPNOTSUPP)
    error(0, errno, _("warning: %s: failed to change context to %s"),
          quote_styled_colon_n(0, shell_escape_quoting_style, dest_full),
          quote_locale_n(1, context));
  selinux().freecon(context);
  return given;
}

}  // namespace

bool finish_file(const install_settings& settings, const finish_target& target,
                 const struct stat& source_status, unique_fd* fd, struct stat* status,
                 finish_result* result) {
  const bool set_times = settings.preserve_timestamps &&
                         (settings.strip_after_copy || !S_ISREG(source_status.st_mode));
  const bool set_ids = settings.uid_to_set != keep_id || settings.gid_to_set != keep_id;
  // The name no longer holding the file ends the work with the message of
  // the first step that would have followed (translated only when printed).
  const char* first_message = set_times ? N_("cannot set timestamps for %s")
                              : set_ids ? N_("cannot change ownership of %s")
                                        : N_("cannot change permissions of %s");
  if (target.look_first && !name_holds(target, status)) {
    report_error(errno, first_message, target.full);
    return false;
  }

  if (settings.strip_after_copy) {
    if (!run_strip(settings.strip_command, target.strip_name, target.full)) {
      if (target.in_place && unlinkat(target.dirfd, target.rel, 0) != 0)
        error(EXIT_FAILURE, errno, _("cannot unlink %s"), quoted(0, target.full));
      return false;
    }
    // The program worked on the name: it must still be the same file.
    if (target.in_place && !name_holds(target, status)) {
      report_error(errno, first_message, target.full);
      return false;
    }
    if (!target.in_place && !take_stripped(target, fd, status)) {
      report_error(errno, N_("cannot stat %s"), target.full);
      return false;
    }
    result->stripped = true;
  }

  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (futimens(fd->get(), times) != 0) {
      report_error(errno, N_("cannot set timestamps for %s"), target.full);
      return false;
    }
    status->st_atim = times[0];
    status->st_mtim = times[1];
  }
  bool ok = true;
  if (set_ids) {
    if (fchown(fd->get(), settings.uid_to_set, settings.gid_to_set) != 0) {
      result->owner_refused = errno == EPERM;
      report_error(errno, N_("cannot change ownership of %s"), target.full);
      ok = false;
    } else {
      if (settings.uid_to_set != keep_id) status->st_uid = settings.uid_to_set;
      if (settings.gid_to_set != keep_id) status->st_gid = settings.gid_to_set;
    }
  }
  // Owner before mode: a change of owner may clear set-ID bits.
  if (ok && !target.mode_done) {
    if (fchmod(fd->get(), settings.file_mode) != 0) {
      report_error(errno, N_("cannot change permissions of %s"), target.full);
      ok = false;
    } else {
      status->st_mode = (status->st_mode & S_IFMT) | settings.file_mode;
    }
  }
  // The context is given even to a file whose owner or mode failed.
  if (settings.relabel_with_policy && settings.selinux_on)
    result->relabeled = relabel_from_policy(target.full, fd->get(), *status);
  if (ok && settings.sync_data && fsync(fd->get()) != 0) {
    report_error(errno, N_("cannot synchronize %s"), target.full);
    ok = false;
  }
  return ok;
}

bool run_strip(const char* command, const char* name, const char* shown) {
  // A name beginning with "-" would be read by the program as an option.
  char* dotted = nullptr;
  if (name[0] == '-') {
    size_t length = strlen(name);
    dotted = static_cast<char*>(checked_malloc(dot_slash_length + length + 1));
    memcpy(dotted, dot_slash, dot_slash_length);
    memcpy(dotted + dot_slash_length, name, length + 1);
  }
  const char* argument = dotted ? dotted : name;

  // The child must not write this process's pending output a second time.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    free(dotted);
    return false;
  }
  if (pid == 0) {
    execlp(command, command, argument, static_cast<char*>(nullptr));
    error(EXIT_FAILURE, errno, _("cannot run %s"), quoted(0, command));
  }
  free(dotted);
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFSIGNALED(status)) {
    int number = WTERMSIG(status);
    // The translation first: it sets up the locale that the signal's
    // description is given in.
    const char* format = _("strip program failed for %s: killed by signal %d (%s)");
    const char* description = strsignal(number);
    error(0, 0, format, quoted(0, shown), number, description);
  } else {
    error(0, 0, _("strip program failed for %s: exit status %d"), quoted(0, shown),
          WEXITSTATUS(status));
  }
  return false;
}

bool sync_dest_directory(int dir_fd, const destination& dest) {
  unique_fd opened;
  if (dir_fd < 0) {
    const char* base;
    opened.reset(open_dest_directory(dest, &base));
    dir_fd = opened.get();
  }
  if (dir_fd >= 0 && fsync(dir_fd) == 0) return true;
  int saved = errno;
  char* dir_full = directory_part(dest.full);
  error(0, saved, _("cannot synchronize %s"), quoted(0, dir_full));
  free(dir_full);
  return false;
}
