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
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/copy/transfer.h"
#include "src/install/finish.h"
#include "src/install/metalog.h"
#include "src/install/report.h"
#include "src/install/settings.h"
#include "src/install/staging.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"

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

// True when id equals wanted, or, for wanted keep_id, the real ID that
// real_id() answers (an answer of failed_id with errno set never matches).
bool id_matches(uint32_t id, uint32_t wanted, unsigned (*real_id)()) {
  if (wanted == keep_id) {
    errno = 0;
    unsigned real = real_id();
    // getuid and getgid always succeed, and no ID is all ones.
    if (MARL_NEVER(real == failed_id && errno != 0)) return false;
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

// Whether the new file can be made with its final mode at once: nothing
// comes after the copy that would need the mode later (an owner or group
// change, which may clear set-ID bits, or the strip program) and the mode has
// no bits beyond the permission bits (the copy sets those through the access
// control list). Only for a staged file: inside the private directory nobody
// can use the file early.
bool final_mode_at_creation(const install_settings& settings) {
  return settings.uid_to_set == keep_id && settings.gid_to_set == keep_id &&
         !settings.strip_after_copy && (settings.file_mode & ~permission_bits) == 0;
}

// What is known of dest's directory (see shared_dir_memo): whether a user
// other than install's could change names in it, which would let it put
// another file under dest's name (the directory belongs to another user, or
// its group or others may write it), and, only where none could, whether it
// has a default access control list, which new files would inherit. Looked
// at once a run for the plain names on one descriptor; any other name, or a
// directory that cannot be looked at, counts as shared.
const shared_dir_memo& dest_dir_memo(const destination& dest, shared_dir_memo* memo) {
  static constexpr shared_dir_memo unknown;
  if (strchr(dest.rel, '/')) return unknown;
  if (memo->known && memo->dirfd == dest.dirfd) return *memo;
  *memo = {.dirfd = dest.dirfd, .known = true};
  struct stat status;
  if (fstatat(dest.dirfd, "", &status, AT_EMPTY_PATH) != 0) return *memo;
  memo->shared = status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (memo->shared) return *memo;
  // The descriptor may be a path handle: the directory is reached through
  // its link in /proc (none there: a list counts as possible).
  char name[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  if (dest.dirfd == AT_FDCWD) snprintf(name, sizeof name, ".");
  else snprintf(name, sizeof name, "/proc/self/fd/%d", dest.dirfd);
  memo->default_acl = getxattr(name, "system.posix_acl_default", nullptr, 0) >= 0 ||
                      (errno != ENODATA && errno != EOPNOTSUPP);
  return *memo;
}

// fsync of the directory that holds dest: dir_fd, or (-1) that directory
// opened here. Prints "cannot synchronize DIR" on failure.
bool sync_directory(int dir_fd, const destination& dest) {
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

// The strip program's operand for the staged file name in area: its private
// directory's name from the working directory, then name; a new heap block.
char* staged_strip_name(const staging_area& area, const char* name) {
  size_t dir_length = strlen(area.full), name_length = strlen(name);
  char* text = static_cast<char*>(checked_malloc(dir_length + 1 + name_length + 1));
  memcpy(text, area.full, dir_length);
  text[dir_length] = '/';
  memcpy(text + dir_length + 1, name, name_length + 1);
  return text;
}

// The finishing steps of the installed file (*fd, with *status), their facts
// noted in *outcome; with a metalog, *line is then made from the descriptor
// while the file is open (a failure there is reported, and the line stays
// empty). True when the steps succeeded.
bool finish_installed(const install_settings& settings, const finish_target& target,
                      const struct stat& source_status, unique_fd* fd, struct stat* status,
                      install_outcome* outcome, metalog_line* line) {
  finish_result finished;
  bool ok = finish_file(settings, target, source_status, fd, status, &finished);
  outcome->stripped = finished.stripped;
  outcome->relabeled = finished.relabeled;
  outcome->owner_refused = finished.owner_refused;
  if (ok && settings.log) make_file_line(settings.log, target.full, fd->get(), line);
  return ok;
}

// The last steps once the file has its name: with --sync its directory
// (dir_fd, or -1: opened here) is synchronized, then the metalog's line and
// the --debug line (backup: the backup's name, or null) go out, in that
// order, so that a file the metalog fails gets no --debug line. True when
// all of them did.
bool conclude(const install_settings& settings, const char* source, const destination& dest,
              int dir_fd, const install_outcome& outcome, const char* backup,
              const metalog_line& line) {
  if (settings.sync_data && !sync_directory(dir_fd, dest)) return false;
  if (settings.log && !append_line(settings.log, line)) return false;
  if (settings.debug) print_debug_line(source, dest.full, outcome, backup);
  return true;
}

}  // namespace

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

bool already_identical(const install_settings& settings, const char* source,
                       const destination& dest, unique_fd* kept, struct stat* kept_status,
                       unsigned* differed) {
  unsigned found = 0;
  auto differ = [&](unsigned bits) {
    if (differed) *differed = found | bits;
    return false;
  };
  if (settings.file_mode & special_bits) return differ(DIFFERED_SPECIAL);
  struct stat source_status, dest_status;
  if (lstat(source, &source_status) != 0) return differ(DIFFERED_UNREAD);
  if (fstatat(dest.dirfd, dest.rel, &dest_status, AT_SYMLINK_NOFOLLOW) != 0)
    return differ(errno == ENOENT ? DIFFERED_NO_DEST : DIFFERED_UNREAD);
  if (!S_ISREG(source_status.st_mode) || !S_ISREG(dest_status.st_mode))
    return differ(DIFFERED_TYPE);
  if ((source_status.st_mode | dest_status.st_mode) & special_bits)
    return differ(DIFFERED_SPECIAL);
  // What the status tells is told together; the files are read only when it
  // all agrees.
  if (source_status.st_size != dest_status.st_size) found |= DIFFERED_SIZE;
  if ((dest_status.st_mode & all_mode_bits) != settings.file_mode) found |= DIFFERED_MODE;
  if (!id_matches(dest_status.st_uid, settings.uid_to_set, real_user_id)) found |= DIFFERED_OWNER;
  if (!id_matches(dest_status.st_gid, settings.gid_to_set, real_group_id)) found |= DIFFERED_GROUP;
  if (found) return differ(0);
  unique_fd source_fd(open(source, O_RDONLY));
  if (!source_fd) return differ(DIFFERED_UNREAD);
  // The file looked at above, never what a link planted since leads to.
  unique_fd dest_fd(openat(dest.dirfd, dest.rel,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!dest_fd) return differ(DIFFERED_UNREAD);
  struct stat opened;
  // Another file here: another process put a regular file in its place
  // between the two looks (a link is refused by the open).
  if (fstat(dest_fd.get(), &opened) != 0 ||
      MARL_NEVER(opened.st_dev != dest_status.st_dev || opened.st_ino != dest_status.st_ino))
    return differ(DIFFERED_UNREAD);
  if (settings.selinux_on && settings.preserve_context && !same_context(source, dest_fd.get()))
    return differ(DIFFERED_CONTEXT);
  if (!same_contents(source_fd.get(), dest_fd.get())) return differ(DIFFERED_CONTENTS);
  if (kept) *kept = std::move(dest_fd);
  if (kept_status) *kept_status = opened;
  return true;
}

void learn_dest_directory(const destination& dest, install_run* run) {
  dest_dir_memo(dest, &run->dir);
}

bool install_one_file(const install_settings& settings, install_run* run, const char* source,
                      const destination& dest, install_outcome* outcome) {
  install_outcome unused;
  if (!outcome) outcome = &unused;
  *outcome = {};

  unique_fd kept;
  struct stat kept_status;
  if (settings.skip_if_same &&
      already_identical(settings, source, dest, &kept, &kept_status, &outcome->differed)) {
    // The name was compared with the file just now. No times to give: -C
    // excludes -p.
    const finish_target target = {.full = dest.full, .strip_name = dest.full,
                                  .dirfd = dest.dirfd, .rel = dest.rel, .in_place = true,
                                  .look_first = false, .mode_done = false};
    const struct stat no_source = {};
    outcome->left_identical = true;
    metalog_line line;
    return finish_installed(settings, target, no_source, &kept, &kept_status, outcome, &line) &&
           conclude(settings, source, dest, -1, *outcome, nullptr, line);
  }

  copy_source opened;
  if (!open_source(source, &opened)) return false;

  // The one pipeline, placed in place or staged (--atomic: unnamed, or in the
  // private directory).
  const bool staged = settings.atomic && atomic_name_usable(dest);
  destination place = dest;
  const shared_dir_memo& dir = staged ? shared_dir_memo{} : dest_dir_memo(dest, &run->dir);
  // The metalog's digest is read through the new file's descriptor.
  placement where = {.stage_dirfd = -1, .create_mode = settings.create_mode,
                     .acl_possible = dir.default_acl,
                     .readable = settings.log && settings.log->digest};
  bool mode_done = false;
  if (staged) {
    if (!prepare_staging(source, dest, settings.verbose, settings.strip_after_copy,
                         run->engine.backup_type != BACKUP_NONE, &run->area, &place))
      return false;
    where.stage_dirfd = run->area.private_dir ? run->area.private_dir.get() : -1;
    where.unnamed = run->area.unnamed;
    mode_done = final_mode_at_creation(settings);
    if (mode_done) where.create_mode = settings.file_mode;
  }

  copy_outcome copied;
  int context_errno;
  if (!copy_path(&opened, place, where, run->engine, run->copy, &copied, &context_errno)) {
    if (context_errno != 0) {
      // The run ends here (a backup stays where it is); a private directory
      // and the partial file in it go first.
      if (staged) close_staging(&run->area);
      error(EXIT_FAILURE, context_errno, _("failed to restore the default file creation context"));
    }
    return false;
  }
  outcome->method = copied.file.method;
  outcome->backed_up = copied.backup_rel != nullptr;
  outcome->bytes = opened.status.st_size;

  // A strip program's operand is a name in the private directory.
  char* strip_name = run->area.private_dir && staged ? staged_strip_name(run->area, place.rel)
                                                     : nullptr;
  const finish_target target = {
      .full = dest.full, .strip_name = strip_name ? strip_name : dest.full,
      // An unnamed file is reached by its descriptor alone (never stripped:
      // its name is never looked at).
      .dirfd = staged && !where.unnamed ? where.stage_dirfd : place.dirfd, .rel = place.rel,
      // Only install can reach the private directory or the unnamed file;
      // another user the destination's name only where it may change names
      // in its directory.
      .in_place = !staged, .look_first = !staged && dir.shared,
      .mode_done = mode_done};
  struct stat status = copied.file.status;
  metalog_line line;
  bool ok = finish_installed(settings, target, opened.status, &copied.file.fd, &status, outcome,
                             &line);
  free(strip_name);
  // A failed step leaves an in-place file where it is; a staged one goes.
  if (!ok && staged) {
    abandon_copy(place, where, &copied, false);
    return false;
  }
  if (ok && !close_copy(place, where, &copied, settings.verbose)) return false;

  if (ok && staged) {
    bool by_rename = false;
    if (!publish_staged(&run->area, place, copied.file.fd.get(), copied.dest_existed,
                        &by_rename)) {
      abandon_copy(place, where, &copied, false);
      return false;
    }
    outcome->published = by_rename ? PUBLISHED_BY_RENAME : PUBLISHED_BY_LINK;
    // Named now: closing it (its lock goes with it) can lose nothing that
    // the close of its duplicate did not report.
    copied.file.fd.reset();
    created_file made = {true, status.st_dev, status.st_ino};
    remember_created(run->copy->created_files, place.dirfd, place.rel, &made);
  }
  ok = ok && conclude(settings, source, dest, staged ? place.dirfd : -1, *outcome,
                      copied.backup_full, line);
  release_outcome(&copied);
  return ok;
}
