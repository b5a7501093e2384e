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
#include "lib/same_file.h"
#include "lib/unique_fd.h"
#include "src/install/dest_dir.h"
#include "src/security/context.h"
#include "src/security/resolve_name.h"
#include "src/security/selinux_library.h"

namespace {

// What goes in front of a strip operand that begins with "-".
constexpr char dot_slash[] = "./";
constexpr size_t dot_slash_length = sizeof dot_slash - 1;

// What target's name holds, the link itself looked at, not its target.
enum name_state { NAME_HOLDS_FILE, NAME_LOST, NAME_HOLDS_OTHER };

// NAME_HOLDS_FILE when target's name still holds the file with *status,
// whose status is then refreshed; NAME_HOLDS_OTHER for another file that is
// not a symbolic link; otherwise NAME_LOST with errno (ELOOP for a symbolic
// link).
name_state name_holds(const finish_target& target, struct stat* status) {
  struct stat now;
  if (fstatat(target.dirfd, target.rel, &now, AT_SYMLINK_NOFOLLOW) != 0) return NAME_LOST;
  if (same_file(now, *status)) {
    *status = now;
    return NAME_HOLDS_FILE;
  }
  if (!S_ISLNK(now.st_mode)) return NAME_HOLDS_OTHER;
  errno = ELOOP;
  return NAME_LOST;
}

// Reports to to a name that no longer holds the installed file (state from
// name_holds, errno from it): another file there is told as such, else the
// step that would have followed fails with the error.
void report_name_lost(name_state state, const char* step_message, const char* full,
                      reporter* to) {
  if (state == NAME_HOLDS_OTHER) report_error(to, 0, N_("%s was replaced by another file"), full);
  else report_error(to, errno, step_message, full);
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

// Where a strip program that works in a directory of its own is looked
// for: each candidate name with the directory it is relative to (AT_FDCWD
// for an absolute one, else start, the start directory's descriptor), in
// the order of the search.
struct program_search {
  int start = -1;
  char** names = nullptr;
  bool* relative = nullptr;
  size_t count = 0;
};

// The search PATH gives when it is not set.
constexpr char default_path[] = "/bin:/usr/bin";

// Fills *search for command: itself when it holds a "/", else each PATH
// entry joined to it (an empty entry is the start directory).
void plan_search(const char* command, program_search* search) {
  search->start = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char* path = strchr(command, '/') ? nullptr : getenv("PATH");
  if (!strchr(command, '/') && !path) path = default_path;
  size_t entries = 1;
  if (path)
    for (const char* p = path; *p; ++p) entries += *p == ':';
  search->names = static_cast<char**>(checked_malloc(entries * sizeof(char*)));
  search->relative = static_cast<bool*>(checked_malloc(entries * sizeof(bool)));
  if (!path) {
    search->names[0] = duplicate_string(command);
    search->relative[0] = command[0] != '/';
    search->count = 1;
    return;
  }
  size_t command_length = strlen(command);
  for (const char* entry = path;; ++entry) {
    const char* end = strchrnul(entry, ':');
    size_t length = static_cast<size_t>(end - entry);
    const char* dir = length ? entry : ".";
    size_t dir_length = length ? length : 1;
    char* name = static_cast<char*>(checked_malloc(dir_length + 1 + command_length + 1));
    memcpy(name, dir, dir_length);
    name[dir_length] = '/';
    memcpy(name + dir_length + 1, command, command_length + 1);
    search->names[search->count] = name;
    search->relative[search->count] = dir[0] != '/';
    ++search->count;
    if (!*end) break;
    entry = end;
  }
}

void free_search(program_search* search) {
  for (size_t i = 0; i < search->count; ++i) free(search->names[i]);
  free(search->names);
  free(search->relative);
  if (search->start >= 0) close(search->start);
  *search = {};
}

// In the child: runs the first candidate of search that can be run, as a
// search along PATH does (a candidate that is missing, or may not be run, is
// passed over). Returns only on failure, with the error number to report.
int exec_searched(const program_search& search, char* const argv[]) {
  // The start directory stays open in the program: a script is read through
  // it.
  if (search.start >= 0) fcntl(search.start, F_SETFD, 0);
  bool denied = false;
  int last = ENOENT;
  for (size_t i = 0; i < search.count; ++i) {
    execveat(search.relative[i] ? search.start : AT_FDCWD, search.names[i], argv, environ, 0);
    last = errno;
    if (last == EACCES) denied = true;
    else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ELOOP &&
             last != ENAMETOOLONG && last != ENODEV && last != ETIMEDOUT && last != EBADF)
      return last;
  }
  return denied ? EACCES : last;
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
  if (target.look_first) {
    name_state state = name_holds(target, status);
    if (state != NAME_HOLDS_FILE) {
      report_name_lost(state, first_message, target.full, to);
      return false;
    }
  }

  if (settings.strip_after_copy) {
    if (!run_strip(settings.strip_command, target.strip_name, target.full, target.strip_dir,
                   to)) {
      result->keep = false;
      if (target.in_place && unlinkat(target.dirfd, target.rel, 0) != 0)
        report_error(to, errno, N_("cannot unlink %s"), target.full);
      return false;
    }
    // The program worked on the name: it must still be the same file.
    if (target.in_place) {
      name_state state = name_holds(target, status);
      if (state != NAME_HOLDS_FILE) {
        report_name_lost(state, first_message, target.full, to);
        return false;
      }
    }
    if (!target.in_place && !take_stripped(target, fd, status)) {
      result->keep = false;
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
      result->owner_refused = errno == EPERM;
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

bool run_strip(const char* command, const char* name, const char* shown, int workdir,
               reporter* to) {
  // A name beginning with "-" would be read by the program as an option.
  char* dotted = nullptr;
  if (name[0] == '-') {
    size_t length = strlen(name);
    dotted = static_cast<char*>(checked_malloc(dot_slash_length + length + 1));
    memcpy(dotted, dot_slash, dot_slash_length);
    memcpy(dotted + dot_slash_length, name, length + 1);
  }
  char* argv[] = {const_cast<char*>(command), const_cast<char*>(dotted ? dotted : name), nullptr};

  // In a directory of its own the program is looked for before the child
  // leaves the start directory, whose descriptor reaches relative names.
  program_search search = {};
  if (workdir >= 0) plan_search(command, &search);

  // The child tells why the program could not be run through a pipe that
  // the program's start closes: the message is formatted here, by the
  // reporter, never in the child of a process with threads.
  int why[2];
  if (pipe2(why, O_CLOEXEC) != 0) {
    report_error(to, errno, N_("cannot run %s"), command);
    free(dotted);
    free_search(&search);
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
    free_search(&search);
    return false;
  }
  if (pid == 0) {
    // (Both ends of the pipe close with the program's start.) In a
    // directory of its own the program is entered by descriptor.
    int exec_errno;
    if (workdir >= 0 && fchdir(workdir) != 0) {
      exec_errno = errno;
    } else if (workdir >= 0) {
      exec_errno = exec_searched(search, argv);
    } else {
      execlp(command, argv[0], argv[1], static_cast<char*>(nullptr));
      exec_errno = errno;
    }
    ssize_t unused = write(why[1], &exec_errno, sizeof exec_errno);
    (void)unused;
    _exit(EXIT_FAILURE);
  }
  close(why[1]);
  free(dotted);
  free_search(&search);
  int exec_errno;
  ssize_t got;
  while ((got = read(why[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {}
  close(why[0]);
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    report_error(to, errno, N_("waiting for strip"), nullptr);
    return false;
  }
  // A program that could not be started is told once, by why.
  if (got == sizeof exec_errno) {
    report_error(to, exec_errno, N_("cannot run %s"), command);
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
