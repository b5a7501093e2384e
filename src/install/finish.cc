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
bool relabel_from_policy(const char* dest_full, int fd, const struct stat& status,
                         reporter* to) {
  selabel_handle* handle = shared_label_handle();
  if (!handle) return false;
  // The directory's canonical name and the final component as it is: what
  // the name holds now (an old link, with --atomic) is not followed.
  char* part = directory_part(dest_full);
  char* dir_absolute = resolve_name(part);
  free(part);
  if (!dir_absolute) {
    report_error(to, errno, N_("warning: %s: context lookup failed"), dest_full, nullptr,
                 QUOTE_SHELL_COLON);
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
      report_error(to, lookup_errno, N_("warning: %s: context lookup failed"), dest_full, nullptr,
                   QUOTE_SHELL_COLON);
    return false;
  }
  bool given = selinux().fsetfilecon(fd, context) == 0;
  if (!given && errno != EOPNOTSUPP) {
    report_entry entry;
    entry.errnum = errno;
    entry.format = N_("warning: %s: failed to change context to %s");
    entry.names[0] = dest_full;
    entry.quoting[0] = QUOTE_SHELL_COLON;
    entry.names[1] = entry.owned[0] = duplicate_string(context);
    entry.quoting[1] = QUOTE_LOCALE;
    report(to, entry);
  }
  selinux().freecon(context);
  return given;
}

// Prints "strip program failed for NAME": killed by the signal numbers[1]
// when numbers[0], else with the exit status numbers[1].
void print_strip_failure(const report_entry& e) {
  int number = static_cast<int>(e.numbers[1]);
  if (e.numbers[0]) {
    // The translation first: it sets up the locale that the signal's
    // description is given in.
    const char* format = _("strip program failed for %s: killed by signal %d (%s)");
    const char* description = strsignal(number);
    error(0, 0, format, quoted(0, e.names[0]), number, description);
  } else {
    error(0, 0, _("strip program failed for %s: exit status %d"), quoted(0, e.names[0]), number);
  }
}

}  // namespace

bool finish_file(const install_settings& settings, const finish_target& target,
                 const struct stat& source_status, unique_fd* fd, struct stat* status,
                 finish_result* result, reporter* to) {
  const bool set_times = settings.copy.preserve_timestamps &&
                         (settings.strip_after_copy || !S_ISREG(source_status.st_mode));
  const bool set_ids = settings.uid_to_set != keep_id || settings.gid_to_set != keep_id;
  // The name no longer holding the file ends the work with the message of
  // the first step that would have followed (translated only when printed).
  const char* first_message = set_times ? N_("cannot set timestamps for %s")
                              : set_ids ? N_("cannot change ownership of %s")
                                        : N_("cannot change permissions of %s");
  if (target.look_first && !name_holds(target, status)) {
    report_error(to, errno, first_message, target.full);
    return false;
  }

  if (settings.strip_after_copy) {
    if (!run_strip(settings.strip_command, target.strip_name, target.full, to)) {
      if (target.in_place && unlinkat(target.dirfd, target.rel, 0) != 0)
        report_error(to, errno, N_("cannot unlink %s"), target.full);
      return false;
    }
    // The program worked on the name: it must still be the same file.
    if (target.in_place && !name_holds(target, status)) {
      report_error(to, errno, first_message, target.full);
      return false;
    }
    if (!target.in_place && !take_stripped(target, fd, status)) {
      report_error(to, errno, N_("cannot stat %s"), target.full);
      return false;
    }
    result->stripped = true;
  }

  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (futimens(fd->get(), times) != 0) {
      report_error(to, errno, N_("cannot set timestamps for %s"), target.full);
      return false;
    }
    status->st_atim = times[0];
    status->st_mtim = times[1];
  }
  bool ok = true;
  if (set_ids) {
    if (fchown(fd->get(), settings.uid_to_set, settings.gid_to_set) != 0) {
      report_error(to, errno, N_("cannot change ownership of %s"), target.full);
      ok = false;
    } else {
      if (settings.uid_to_set != keep_id) status->st_uid = settings.uid_to_set;
      if (settings.gid_to_set != keep_id) status->st_gid = settings.gid_to_set;
    }
  }
  // Owner before mode: a change of owner may clear set-ID bits.
  if (ok && !target.mode_done) {
    if (fchmod(fd->get(), settings.file_mode) != 0) {
      report_error(to, errno, N_("cannot change permissions of %s"), target.full);
      ok = false;
    } else {
      status->st_mode = (status->st_mode & S_IFMT) | settings.file_mode;
    }
  }
  // The context is given even to a file whose owner or mode failed.
  if (settings.relabel_with_policy && settings.selinux_on)
    result->relabeled = relabel_from_policy(target.full, fd->get(), *status, to);
  if (ok && settings.sync_data && fsync(fd->get()) != 0) {
    report_error(to, errno, N_("cannot synchronize %s"), target.full);
    ok = false;
  }
  return ok;
}

bool run_strip(const char* command, const char* name, const char* shown, reporter* to) {
  // A name beginning with "-" would be read by the program as an option.
  char* dotted = nullptr;
  if (name[0] == '-') {
    size_t length = strlen(name);
    dotted = static_cast<char*>(checked_malloc(dot_slash_length + length + 1));
    memcpy(dotted, dot_slash, dot_slash_length);
    memcpy(dotted + dot_slash_length, name, length + 1);
  }
  const char* argument = dotted ? dotted : name;

  // The child tells why the program could not be run through a pipe that
  // the program's start closes: the message is formatted here, by the
  // reporter, never in the child of a process with threads.
  int why[2];
  if (pipe2(why, O_CLOEXEC) != 0) {
    report_error(to, errno, N_("cannot run %s"), command);
    free(dotted);
    return false;
  }
  // What this process printed goes out before what the program prints.
  if (prints_at_once(to)) fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(why[0]);
    close(why[1]);
    report_error(to, saved, N_("fork system call failed"), nullptr);
    free(dotted);
    return false;
  }
  if (pid == 0) {
    // (The pipe's reading end closes with the program's start.)
    execlp(command, command, argument, static_cast<char*>(nullptr));
    int exec_errno = errno;
    ssize_t unused = write(why[1], &exec_errno, sizeof exec_errno);
    (void)unused;
    _exit(EXIT_FAILURE);
  }
  close(why[1]);
  free(dotted);
  int exec_errno;
  ssize_t got;
  while ((got = read(why[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {}
  close(why[0]);
  if (got == sizeof exec_errno) report_error(to, exec_errno, N_("cannot run %s"), command);
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    report_error(to, errno, N_("waiting for strip"), nullptr);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  report_entry entry;
  entry.print = print_strip_failure;
  entry.names[0] = shown;
  entry.numbers[0] = WIFSIGNALED(status);
  entry.numbers[1] = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  report(to, entry);
  return false;
}

bool sync_dest_directory(int dir_fd, const destination& dest, reporter* to) {
  unique_fd opened;
  if (dir_fd < 0) {
    const char* base;
    opened.reset(open_dest_directory(dest, &base));
    dir_fd = opened.get();
  }
  if (dir_fd >= 0 && fsync(dir_fd) == 0) return true;
  int saved = errno;
  report_error_owning(to, saved, N_("cannot synchronize %s"), directory_part(dest.full));
  return false;
}
