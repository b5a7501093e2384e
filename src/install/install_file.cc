// SPDX-License-Identifier: MIT
#include "src/install/install_file.h"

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

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/copy/transfer.h"
#include "src/install/atomic.h"
#include "src/install/metalog.h"
#include "src/install/settings.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"
#include "src/security/resolve_name.h"

namespace {

// Size of each comparison buffer.
constexpr size_t compare_chunk = 4096;
// The two comparison buffers, one for each side (static: same_contents is
// not reentrant).
char source_chunk[compare_chunk];
char dest_chunk[compare_chunk];

// The bits outside the permission and file-type bits: set-user-ID,
// set-group-ID and sticky.
constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

// The answer of all ones with which an ID query reports a failure (together
// with errno).
constexpr unsigned failed_id = static_cast<unsigned>(-1);

// What goes in front of a strip operand that begins with "-".
constexpr char dot_slash[] = "./";
constexpr size_t dot_slash_length = sizeof dot_slash - 1;

// True when id equals wanted, or, for wanted keep_id, the real ID that
// real_id() answers (an answer of failed_id with errno set never matches).
bool id_matches(uint32_t id, uint32_t wanted, unsigned (*real_id)()) {
  if (wanted == keep_id) {
    errno = 0;
    unsigned real = real_id();
    if (real == failed_id && errno != 0) return false;  // GCOVR_EXCL_BR_LINE: getuid and getgid always succeed, and no ID is all ones
    wanted = real;
  }
  return id == wanted;
}

unsigned real_user_id() { return getuid(); }
unsigned real_group_id() { return getgid(); }

// True when source and the open destination dest_fd carry the same security
// context (neither missing, "unlabeled" counting as missing).
bool same_context(const char* source, int dest_fd) {
  char* source_context = nullptr;
  char* dest_context = nullptr;
  bool same = context_of_name(source, &source_context) >= 0 &&
              context_of_fd(dest_fd, &dest_context) >= 0 &&
              strcmp(source_context, dest_context) == 0;
  if (source_context) selinux().freecon(source_context);
  if (dest_context) selinux().freecon(dest_context);
  return same;
}

// Reads up to compare_chunk bytes into buffer; false on a read error.
bool read_chunk(int fd, char* buffer, size_t* count) {
  errno = 0;
  *count = read_full(fd, buffer, compare_chunk);
  return *count == compare_chunk || errno == 0;
}

// The installed file while install gives it its attributes: held open, so
// that every change goes to the file install created or kept, whatever the
// name holds by then.
struct held_file {
  unique_fd fd;
  struct stat status = {};
  bool checked = false;  // the name was compared with fd since the last step
  int open_error = 0;    // why fd could not be opened (when it is not)
};

// Opens the final entry of dest without following a symbolic link into
// *held, with its status, and checks that it is the file the copy made
// (made). False with errno (ELOOP for a link, EINVAL for a non-regular
// file, ENOENT for another file, such as a hard link planted since).
bool hold_installed(const destination& dest, held_file* held, const created_file& made) {
  held->fd.reset(openat(dest.dirfd, dest.rel,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (held->fd && fstat(held->fd.get(), &held->status) == 0) {
    // Not regular only when another process puts a non-link there (the shim plants links).
    if (!S_ISREG(held->status.st_mode))
      errno = EINVAL;
    else if (held->status.st_dev != made.dev || held->status.st_ino != made.ino)
      errno = ENOENT;
    else
      return held->checked = true;
  }
  held->open_error = errno;
  held->fd.reset();
  return false;
}

// True when dest's name still holds the held file (the link itself is
// looked at, not its target); otherwise false with errno ELOOP for a
// symbolic link, ENOENT for any other file or none. A check just made by
// hold_installed counts once.
bool still_in_place(const destination& dest, held_file* held) {
  if (!held->fd) {
    errno = held->open_error;
    return false;
  }
  if (held->checked) {
    held->checked = false;
    return true;
  }
  struct stat now;
  if (fstatat(dest.dirfd, dest.rel, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Another device at the name needs something mounted over it, which no test does.
  if (now.st_dev == held->status.st_dev && now.st_ino == held->status.st_ino) return true;
  errno = S_ISLNK(now.st_mode) ? ELOOP : ENOENT;
  return false;
}

}  // namespace

void relabel_from_policy(const char* dest_full, int fd, const struct stat& status) {
  selabel_handle* handle = shared_label_handle();
  if (!handle) return;
  // The directory's canonical name and the final component as it is: what
  // the name holds now (an old link, with --atomic) is not followed.
  char* part = directory_part(dest_full);
  char* dir_absolute = resolve_name(part);
  free(part);
  char* absolute = nullptr;
  if (dir_absolute) {
    const char* base = final_component(dest_full);
    size_t dir_length = strlen(dir_absolute), base_length = final_component_length(base);
    bool root = dir_length == 1;
    absolute = static_cast<char*>(malloc(dir_length + 1 + base_length + 1));
    // Only when malloc fails: the allocation fault double cannot be armed in the program.
    if (!absolute) memory_exhausted();
    memcpy(absolute, dir_absolute, dir_length);
    size_t at = dir_length;
    // The root only for a file in "/" itself, where no test writes.
    if (!root) absolute[at++] = '/';
    memcpy(absolute + at, base, base_length);
    absolute[at + base_length] = '\0';
    free(dir_absolute);
  }
  if (!absolute) {
    error(0, errno, _("warning: %s: context lookup failed"),
          quote_styled_colon_n(0, shell_escape_quoting_style, dest_full));
    return;
  }
  char* context = nullptr;
  int found = selinux().selabel_lookup(handle, &context, absolute, status.st_mode);
  int lookup_errno = errno;
  free(absolute);
  if (found != 0) {
    if (lookup_errno != ENOENT && lookup_errno != ENODATA && lookup_errno != EOPNOTSUPP)
      error(0, lookup_errno, _("warning: %s: context lookup failed"),
            quote_styled_colon_n(0, shell_escape_quoting_style, dest_full));
    return;
  }
  if (selinux().fsetfilecon(fd, context) != 0 && errno != EOPNOTSUPP)
    error(0, errno, _("warning: %s: failed to change context to %s"),
          quote_styled_colon_n(0, shell_escape_quoting_style, dest_full),
          quote_locale_n(1, context));
  selinux().freecon(context);
}

bool same_contents(int source_fd, int dest_fd) {
  for (;;) {
    size_t source_count;
    if (!read_chunk(source_fd, source_chunk, &source_count)) return false;
    if (source_count == 0) return true;
    size_t dest_count;
    if (!read_chunk(dest_fd, dest_chunk, &dest_count)) return false;
    if (dest_count != source_count || memcmp(source_chunk, dest_chunk, source_count) != 0)
      return false;
  }
}

bool already_identical(const install_settings& settings, const copy_options* options,
                       const char* source, const destination& dest, unique_fd* kept) {
  if (settings.file_mode & special_bits) return false;
  struct stat source_status, dest_status;
  if (lstat(source, &source_status) != 0) return false;
  if (fstatat(dest.dirfd, dest.rel, &dest_status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(source_status.st_mode) || !S_ISREG(dest_status.st_mode)) return false;
  if ((source_status.st_mode | dest_status.st_mode) & special_bits) return false;
  if (source_status.st_size != dest_status.st_size) return false;
  if ((dest_status.st_mode & all_mode_bits) != settings.file_mode) return false;
  if (!id_matches(dest_status.st_uid, settings.uid_to_set, real_user_id)) return false;
  if (!id_matches(dest_status.st_gid, settings.gid_to_set, real_group_id)) return false;
  unique_fd source_fd(open(source, O_RDONLY));
  if (!source_fd) return false;
  // The file looked at above, never what a link planted since leads to.
  unique_fd dest_fd(openat(dest.dirfd, dest.rel,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!dest_fd) return false;
  struct stat opened;
  // Another file here needs a regular file swapped in between the looks (the shim plants links).
  if (fstat(dest_fd.get(), &opened) != 0 || opened.st_dev != dest_status.st_dev ||
      opened.st_ino != dest_status.st_ino)
    return false;
  if (settings.selinux_on && options->preserve_context && !same_context(source, dest_fd.get()))
    return false;
  if (!same_contents(source_fd.get(), dest_fd.get())) return false;
  if (kept) *kept = std::move(dest_fd);
  return true;
}

finishing_steps steps_after_copy(const install_settings& settings, const copy_options* options,
                                 const struct stat& source_status) {
  return {.set_times = options->preserve_timestamps &&
                       (settings.strip_after_copy || !S_ISREG(source_status.st_mode)),
          .set_ids = settings.uid_to_set != keep_id || settings.gid_to_set != keep_id,
          .relabel = settings.relabel_with_policy && settings.selinux_on};
}

bool run_strip(const char* command, const char* dest_full, int workdir_fd) {
  // A name beginning with "-" would be read by the program as an option.
  char* dotted = nullptr;
  if (dest_full[0] == '-') {
    size_t length = strlen(dest_full);
    dotted = static_cast<char*>(malloc(dot_slash_length + length + 1));
    // Only when malloc fails: the allocation fault double cannot be armed in the program.
    if (!dotted) memory_exhausted();
    memcpy(dotted, dot_slash, dot_slash_length);
    memcpy(dotted + dot_slash_length, dest_full, length + 1);
  }
  const char* argument = dotted ? dotted : dest_full;

  // The child must not write this process's pending output a second time.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    free(dotted);
    return false;
  }
  if (pid == 0) {
    if (workdir_fd >= 0 && fchdir(workdir_fd) != 0)
      error(EXIT_FAILURE, errno, _("cannot run %s"), quoted(0, command));
    execlp(command, command, argument, static_cast<char*>(nullptr));
    error(EXIT_FAILURE, errno, _("cannot run %s"), quoted(0, command));
  }
  free(dotted);
  int status;
  if (waitpid(pid, &status, 0) < 0) {
    error(0, errno, _("waiting for strip"));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}

namespace {

// install_one_file up to the metalog: the file installed (or left alone by
// -C) is left open in held.
bool place_file(const install_settings& settings, const copy_options* options,
                const char* source, const destination& dest, staging_area* area,
                held_file& held) {
  struct stat source_status;
  if (options->preserve_timestamps && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quoted(0, source));
    return false;
  }

  bool skip_copy =
      settings.skip_if_same && already_identical(settings, options, source, dest, &held.fd);
  if (skip_copy) {
    held.checked = true;
    if (fstat(held.fd.get(), &held.status) != 0) {
      held.open_error = errno;
      held.fd.reset();
    }
  } else if (settings.atomic && atomic_name_usable(dest)) {
    // The metalog needs the finished file.
    unique_fd* installed = settings.log ? &held.fd : nullptr;
    if (area) return install_atomically(settings, options, source, dest, area, installed);
    staging_area own;
    bool ok = install_atomically(settings, options, source, dest, &own, installed);
    close_staging(&own);
    return ok;
  }

  const auto [set_times, set_ids, relabel] = steps_after_copy(settings, options, source_status);
  if (!skip_copy) {
    created_file made;
    if (!copy_path(source, dest.full, dest.dirfd, dest.rel, options, &made)) return false;
    // A failure here is reported by the first step that needs the file.
    hold_installed(dest, &held, made);
  }
  // The name no longer holding the file install made ends the work with the
  // message of the first step that would have followed.
  // (Translated only when it is printed.)
  const char* first_message = set_times ? N_("cannot set timestamps for %s")
                              : set_ids ? N_("cannot change ownership of %s")
                                        : N_("cannot change permissions of %s");

  if (settings.strip_after_copy) {
    if (!still_in_place(dest, &held)) {
      error(0, errno, _(first_message), quoted(0, dest.full));
      return false;
    }
    if (!run_strip(settings.strip_command, dest.full)) {
      if (unlinkat(dest.dirfd, dest.rel, 0) != 0)
        error(EXIT_FAILURE, errno, _("cannot unlink %s"), quoted(0, dest.full));
      return false;
    }
    // The program worked on the name: it must still be the same file.
    held.checked = false;
  }

  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (!still_in_place(dest, &held) || futimens(held.fd.get(), times) != 0) {
      error(0, errno, _("cannot set timestamps for %s"), quoted(0, dest.full));
      return false;
    }
  }

  bool ok = true;
  if (set_ids) {
    if (!still_in_place(dest, &held) ||
        fchown(held.fd.get(), settings.uid_to_set, settings.gid_to_set) != 0) {
      error(0, errno, _("cannot change ownership of %s"), quoted(0, dest.full));
      ok = false;
    }
  }
  // Owner before mode: a change of owner may clear set-ID bits.
  if (ok && (!still_in_place(dest, &held) || fchmod(held.fd.get(), settings.file_mode) != 0)) {
    error(0, errno, _("cannot change permissions of %s"), quoted(0, dest.full));
    ok = false;
  }

  if (relabel && held.fd)
    relabel_from_policy(dest.full, held.fd.get(), held.status);
  if (ok && settings.sync_data) {
    const char* base;
    unique_fd dir(open_dest_directory(dest, &base));
    char* dir_full = directory_part(dest.full);
    if (!dir) {
      error(0, errno, _("cannot synchronize %s"), quoted(0, dir_full));
      ok = false;
    } else {
      ok = sync_file_and_directory(held.fd.get(), dest.full, dir.get(), dir_full);
    }
    free(dir_full);
  }
  return ok;
}

}  // namespace

bool install_one_file(const install_settings& settings, const copy_options* options,
                      const char* source, const destination& dest, staging_area* area) {
  held_file held;
  bool ok = place_file(settings, options, source, dest, area, held);
  // The metalog's line of the file as it is now, read through its descriptor.
  if (ok && settings.log) ok = record_installed_file(settings.log, dest.full, held.fd.get());
  return ok;
}
