// SPDX-License-Identifier: MIT
#include "src/copy/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/hash_set.h"
#include "lib/i18n.h"
#include "lib/mode.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "lib/same_file.h"
#include "src/backup/backup.h"
#include "src/copy/transfer.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"

namespace {

// Size the created-files set is made for.
constexpr size_t created_files_size = 61;

// Whether the final components of a and b are the same text.
bool same_final_component(const char* a, const char* b) {
  const char* base_a = final_component(a);
  const char* base_b = final_component(b);
  size_t len_a = final_component_length(base_a);
  return len_a == final_component_length(base_b) && memcmp(base_a, base_b, len_a) == 0;
}

size_t hash_created(const void* entry, size_t bucket_count) {
  return created_entry_hash(static_cast<const created_entry*>(entry), bucket_count);
}

// Each name is taken relative to its own destination directory, which need
// not be (nor be reachable from) the working directory. A directory part
// whose status cannot be taken is kept in the probe (the caller's own
// record), which then matches nothing more.
bool equal_created(const void* probe, const void* stored) {
  auto a = static_cast<created_entry*>(const_cast<void*>(probe));
  auto b = static_cast<const created_entry*>(stored);
  if (a->error != 0 || a->ino != b->ino || a->dev != b->dev) return false;
  int same = same_entry(a->dirfd, a->name, b->dirfd, b->name, &a->failed_part);
  if (same < 0) a->error = errno;
  return same > 0;
}

void free_created(void* entry) {
  free(static_cast<created_entry*>(entry)->name);
  free(entry);
}

// Status of the directory that holds name's final entry (name relative to
// dirfd): its directory part with links followed, as the name itself is
// resolved. False with errno (and *failed_part, when failed_part is not
// null, that part, a new heap block) when it cannot be taken.
bool directory_status(int dirfd, const char* name, struct stat* status, char** failed_part) {
  char* part = directory_part(name);
  if (fstatat(dirfd, part, status, 0) == 0) {
    free(part);
    return true;
  }
  int saved = errno;
  if (failed_part) *failed_part = part;
  else free(part);
  errno = saved;
  return false;
}

// Whether copying source (status s, links followed) over the existing
// destination (status d, the link itself) is allowed although both may be
// one file: 1 or 0, or -1 with errno (and *failed_part) when a directory
// part's status cannot be taken (see same_entry).
int same_file_allowed(const char* source, const struct stat& s, int dest_dirfd,
                      const char* dest_rel, const struct stat& d, const copy_options& co,
                      char** failed_part) {
  // A destination that is a symbolic link may be the source's own entry,
  // whose status (links followed) is its target's.
  if (!same_file(s, d) && !S_ISLNK(d.st_mode)) return 1;
  struct stat d2, s2;
  if (fstatat(dest_dirfd, dest_rel, &d2, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  if (lstat(source, &s2) != 0) return 1;
  bool same_link = same_file(s2, d2);
  // Whether source and the destination are one entry, looked at only where
  // the answer matters (-1: it could not be told).
  auto one_entry = [&] { return same_entry(AT_FDCWD, source, dest_dirfd, dest_rel, failed_part); };
  // One directory entry named twice: replacing the destination would remove
  // the source. An inode with a single link has only that one entry.
  if (same_link) {
    int one = d2.st_nlink == 1 ? 1 : one_entry();
    if (one != 0) return one < 0 ? -1 : 0;
  }
  if (!same_file(s, d)) return 1;
  // The destination is removed (or replaced) before the new file takes its
  // name, so replacing one symbolic link with another loses nothing.
  if (S_ISLNK(s2.st_mode) && S_ISLNK(d2.st_mode)) return 1;
  if (co.backup_type != BACKUP_NONE) {
    // (A second look gives the answer of the first: one link or not one entry.)
    if (same_link) return 1;
    return !(S_ISLNK(s2.st_mode) && !S_ISLNK(d2.st_mode));
  }
  if (S_ISLNK(d2.st_mode)) return 1;
  // Here same_link means two entries of one file (one entry was refused).
  if (same_link && d2.st_nlink > 1) return 1;
  if (S_ISLNK(s2.st_mode)) return 0;
  return !same_link;
}

// Whether source is the simple backup of the destination, which making the
// backup would replace.
bool backup_would_destroy_source(const char* source, const struct stat& source_status,
                                 int dest_dirfd, const char* dest_rel) {
  if (!simple_suffix) choose_backup_suffix(nullptr);
  const char* p = final_component(source);
  const char* q = final_component(dest_rel);
  size_t p_len = strlen(p), q_len = strlen(q), x_len = strlen(simple_suffix);
  if (p_len != q_len + x_len || memcmp(p, q, q_len) != 0 || strcmp(p + q_len, simple_suffix) != 0)
    return false;
  size_t rel_len = strlen(dest_rel);
  char* backup = static_cast<char*>(checked_malloc(rel_len + x_len + 1));
  memcpy(backup, dest_rel, rel_len);
  memcpy(backup + rel_len, simple_suffix, x_len + 1);
  struct stat status;
  bool destroys = fstatat(dest_dirfd, backup, &status, 0) == 0 && same_file(status, source_status);
  free(backup);
  return destroys;
}

// Whether the existing destination dest (dest_status its entry's own status)
// may be replaced by source (source_status: links followed). Checked in this
// order: the same-file rules (one directory entry named twice is always
// refused), a directory is not overwritten, a file created earlier in the
// run (in created_files, when not null) is not (unless backups are
// numbered), and a simple backup must not replace the source. Reports the
// refusal (or a directory part whose status cannot be taken, as "PART:
// ERROR") and returns false when one applies.
bool existing_dest_allowed(const char* source, const struct stat* source_status,
                           const destination& dest, const struct stat* dest_status,
                           const copy_options& co, hash_set* created_files, reporter* to) {
  char* failed_part = nullptr;
  int allowed = same_file_allowed(source, *source_status, dest.dirfd, dest.rel, *dest_status, co,
                                  &failed_part);
  if (allowed == 0) report_error(to, 0, N_("%s and %s are the same file"), source, dest.full);
  if (allowed <= 0) {
    if (failed_part) report_error_owning(to, errno, "%s", failed_part, QUOTE_NONE);
    return false;
  }
  if (S_ISDIR(dest_status->st_mode)) {
    report_error(to, 0, N_("cannot overwrite directory %s with non-directory"), dest.full);
    return false;
  }
  if (created_files && co.backup_type != BACKUP_NUMBERED) {
    int created = was_created(created_files, dest.dirfd, dest.rel, dest_status, &failed_part);
    if (created < 0) {
      report_error_owning(to, errno, "%s", failed_part, QUOTE_NONE);
      return false;
    }
    if (created) {
      report_error(to, 0, N_("will not overwrite just-created %s with %s"), dest.full, source);
      return false;
    }
  }
  if (co.backup_type != BACKUP_NONE && co.backup_type != BACKUP_NUMBERED &&
      backup_would_destroy_source(source, *source_status, dest.dirfd, dest.rel)) {
    report_error(to, 0, N_("backing up %s might destroy source;  %s not copied"), dest.full, source);
    return false;
  }
  return true;
}

// Makes the backup of the existing destination into *out: in place it is
// moved to its backup name; staged it is first a second link, made through
// stage_dirfd, and only where the file system has no such links is it moved.
// False with errno when none was made (ENOENT: the destination went away).
bool make_backup(const destination& dest, int stage_dirfd, backup_type type,
                 copy_outcome* out) {
  char* name = nullptr;
  bool moved = true;
  if (stage_dirfd >= 0) {
    size_t length = strlen(dest.rel);
    char* spare = static_cast<char*>(checked_malloc(length + 2));
    memcpy(spare, dest.rel, length);
    memcpy(spare + length, "~", 2);
    name = link_to_backup(dest.dirfd, dest.rel, type, stage_dirfd, spare);
    free(spare);
    moved = !name && (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP);
  }
  if (moved) name = rename_to_backup(dest.dirfd, dest.rel, type);
  if (!name) return false;
  size_t prefix_len = static_cast<size_t>(dest.rel - dest.full);
  size_t name_len = strlen(name);
  out->backup_full = static_cast<char*>(checked_malloc(prefix_len + name_len + 1));
  memcpy(out->backup_full, dest.full, prefix_len);
  memcpy(out->backup_full + prefix_len, name, name_len + 1);
  out->backup_rel = name;
  out->backup_moved = moved;
  return true;
}

// Makes room for the new file under dest's name: takes the destination's
// status and, when there is one, applies the replacement rules, then backs
// it up (see make_backup) or, in place, removes it. False after a
// diagnostic, the destination as it was.
bool make_room(const copy_source& source, const destination& dest, const placement& where,
               const copy_options& co, hash_set* created_files, copy_outcome* out,
               reporter* to) {
  struct stat dest_status;
  if (fstatat(dest.dirfd, dest.rel, &dest_status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    report_error(to, errno, N_("cannot stat %s"), dest.full);
    return false;
  }
  out->dest_existed = true;
  if (!existing_dest_allowed(source.name, &source.status, dest, &dest_status, co, created_files,
                             to))
    return false;
  if (co.backup_type != BACKUP_NONE) {
    if (!make_backup(dest, is_staged(where) ? where.stage_dirfd : -1, co.backup_type, out) &&
        errno != ENOENT) {
      report_error(to, errno, N_("cannot backup %s"), dest.full);
      return false;
    }
    return true;
  }
  // Staged, the old file keeps its name until the new one replaces it.
  if (!is_staged(where) && unlinkat(dest.dirfd, dest.rel, 0) != 0 && errno != ENOENT) {
    report_error(to, errno, N_("cannot remove %s"), dest.full);
    return false;
  }
  out->dest_removed = !is_staged(where);
  if (co.verbose) report_line(to, N_("removed %s\n"), dest.full);
  return true;
}

// Makes name on dirfd (full in messages) the link where asks for to the
// opened source, and opens it into *made: a hard link is the source's own
// file (its descriptor duplicated), a symbolic one is opened without being
// followed (O_PATH) and must still be a link. False after a diagnostic.
bool make_link(const copy_source& source, const char* full, int dirfd, const char* name,
               const placement& where, made_file* made, reporter* to) {
  if (where.link != LINK_SYMBOLIC) {
    // The file that was opened, not whatever its name leads to now.
    char proc_name[proc_fd_name_size];
    proc_fd_name(source.fd.get(), proc_name);
    if (linkat(AT_FDCWD, proc_name, dirfd, name, AT_SYMLINK_FOLLOW) == 0) {
      made->fd.reset(fcntl(source.fd.get(), F_DUPFD_CLOEXEC, 3));
      made->made = made->fd.get() >= 0 && fstat(made->fd.get(), &made->status) == 0;
      if (made->made) return true;
      report_error(to, errno, N_("cannot fstat %s"), full);
      return false;
    }
    // Only where the file system cannot make this hard link does a
    // symbolic one stand in for it.
    bool refused = errno == EXDEV || errno == EPERM || errno == EMLINK;
    if (where.link == LINK_HARD || !refused) {
      report_error(to, errno, N_("cannot create hard link %s to %s"), full, source.name);
      return false;
    }
  }
  if (symlinkat(where.link_text, dirfd, name) != 0) {
    report_error(to, errno, N_("cannot create symbolic link %s"), full);
    return false;
  }
  made->fd.reset(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (made->fd.get() < 0 || fstat(made->fd.get(), &made->status) != 0) {
    // The link just made goes again: unknown as it is, it cannot be taken
    // back by its identity later.
    report_error(to, errno, N_("cannot fstat %s"), full);
    unlinkat(dirfd, name, 0);
    return false;
  }
  made->made = true;
  if (S_ISLNK(made->status.st_mode)) return true;
  // Replaced between its making and its opening.
  report_error(to, EEXIST, N_("cannot create symbolic link %s"), full);
  return false;
}

}  // namespace

bool copy_path(copy_source* opened, const destination& dest, const placement& where,
               const copy_options& co, copy_run_state* state, copy_outcome* out,
               int* context_errno) {
  valid_options(&co);
  *context_errno = 0;
  const copy_source& source = *opened;
  const bool staged = is_staged(where);
  // The new file: under the destination's final component in the caller's
  // directory or in place, or unnamed (no name) in the destination's
  // directory.
  const int dirfd = where.stage_dirfd >= 0 && !where.unnamed ? where.stage_dirfd : dest.dirfd;
  const char* name = where.unnamed ? nullptr : dest.rel;
  const mode_t mode = where.create_mode & all_mode_bits;
  const bool in_place = !staged && !where.frees_name;
  reporter* to = &state->report;

  // In place, with no creation context to prepare, the new file is tried
  // first: a free name needs no look at the destination. A name in use (or
  // any other failure) leads to the replacement rules and a second try.
  int created = -1;
  if (in_place && !co.preserve_context && !co.context_handle && where.link == LINK_NONE)
    created = create_new_file(dest.full, dirfd, dest.rel, mode, false, where.readable, &out->file,
                              to);
  if (created < 0 && !make_room(source, dest, where, co, state->created_files, out, to)) return false;

  if (co.verbose) report_announce(to, source.name, dest.full, out->backup_full);

  // The destination is new from here on: the old file was removed or backed
  // up, or the new one is made where only this process looks.
  prepare_dest_context(source.name, dest.full, source.status.st_mode, co.context_handle,
                       co.preserve_context, to);

  bool copied;
  if (where.link != LINK_NONE) {
    copied = make_link(*opened, dest.full, dirfd, name, where, &out->file, to);
  } else {
    bool refused = false;
    if (created < 0 && where.unnamed && where.frees_name) {
      // A file system without unnamed files gets the file under its name, the
      // name freed just now.
      created = create_new_file(dest.full, dirfd, nullptr, mode, false, where.readable, &out->file,
                                to);
      if (created < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        name = dest.rel;
      } else if (created < 0) {
        report_name_taken(dest.full, dirfd, nullptr, errno, to);
        refused = true;
      }
    }
    if (created < 0 && !refused)
      created = create_new_file(dest.full, dirfd, name, mode, true, where.readable, &out->file, to);
    out->unnamed = created > 0 && !name;
    copied = created > 0 && fill_new_file(source, dest.full, dirfd, name, mode, where.acl_possible,
                                          co, state->refused_clones, &out->file, to,
                                          state->scratch);
  }
  if (close(opened->fd.release()) != 0) {
    report_error(to, errno, N_("failed to close %s"), source.name);
    copied = false;
  }
  if (copied) return true;

  // The copy failed: put the creation context and the old file back. Without
  // a backup an in-place old file is gone already; a partial file must not
  // stand in for it.
  if (co.preserve_context && selinux().setfscreatecon(nullptr) != 0) {
    *context_errno = errno;
    return false;
  }
  abandon_copy(dest, where, out, co.verbose, to);
  return false;
}

bool close_copy(const destination& dest, const placement& where, copy_outcome* out,
                bool verbose, reporter* to) {
  if (close(out->unnamed ? dup(out->file.fd.get()) : out->file.fd.release()) == 0) return true;
  report_error(to, errno, N_("failed to close %s"), dest.full);
  abandon_copy(dest, where, out, verbose, to);
  return false;
}

void abandon_copy(const destination& dest, const placement& where, copy_outcome* out,
                  bool verbose_undo, reporter* to) {
  created_file made = identity_of(out->file);
  out->file.fd.reset();
  if (out->unnamed) {
    // Closed, it is gone.
  } else if (where.stage_dirfd >= 0 && !where.unnamed) {
    if (made.known) unlinkat(where.stage_dirfd, dest.rel, 0);
  } else if (!out->backup_rel) {
    remove_created(dest.full, dest.dirfd, dest.rel, &made, to);
  }
  if (!out->backup_rel) return;
  int result = out->backup_moved ? renameat(dest.dirfd, out->backup_rel, dest.dirfd, dest.rel)
                                 : unlinkat(dest.dirfd, out->backup_rel, 0);
  if (result != 0)
    report_error(to, errno, N_("cannot un-backup %s"), dest.full);
  else if (verbose_undo)
    // (The backup's name goes with the outcome: a recorded line keeps its own.)
    report_line_copied(to, N_("%s -> %s (unbackup)\n"), out->backup_full, dest.full);
  release_outcome(out);
}

void release_outcome(copy_outcome* out) {
  free(out->backup_rel);
  free(out->backup_full);
  out->backup_rel = out->backup_full = nullptr;
}

bool open_source(const char* source, copy_source* opened, reporter* to) {
  opened->name = source;
  opened->fd.reset(open_above_stdio(source, O_RDONLY));
  if (!opened->fd) {
    // Why the source cannot be had, as a look at its name tells.
    int open_errno = errno;
    if (stat(source, &opened->status) != 0) {
      report_error(to, errno, N_("cannot stat %s"), source);
      return false;
    }
    if (!S_ISDIR(opened->status.st_mode)) {
      report_error(to, open_errno, N_("cannot open %s for reading"), source);
      return false;
    }
  } else if (fstat(opened->fd.get(), &opened->status) != 0) {
    report_error(to, errno, N_("cannot fstat %s"), source);
    return false;
  }
  if (S_ISDIR(opened->status.st_mode)) {
    report_error(to, 0, N_("omitting directory %s"), source);
    return false;
  }
  return true;
}

size_t created_entry_hash(const created_entry* entry, size_t bucket_count) {
  uint64_t hash = string_hash(entry->name, bucket_count);
  return static_cast<size_t>((hash ^ entry->ino) % bucket_count);
}

hash_set* new_created_files() {
  hash_set* set = hash_set_create(created_files_size, hash_created, equal_created, free_created);
  if (!set) memory_exhausted();
  return set;
}

void remember_created(hash_set* set, int dirfd, const char* name, const created_file* file) {
  if (!set || !file->known) return;
  auto entry = static_cast<created_entry*>(checked_malloc(sizeof(created_entry)));
  *entry = {duplicate_string(name), static_cast<uint64_t>(file->ino),
            static_cast<uint64_t>(file->dev), dirfd};
  void* stored = hash_set_insert(set, entry);
  if (!stored) memory_exhausted();
  // (A directory part that could not be looked at while the entry was
  // compared leaves it stored, a second time at worst.)
  free(entry->failed_part);
  entry->failed_part = nullptr;
  entry->error = 0;
  if (stored != entry) free_created(entry);
}

int was_created(hash_set* set, int dirfd, const char* name, const struct stat* status,
                char** failed_part) {
  if (!set) return 0;
  created_entry probe = {const_cast<char*>(name), static_cast<uint64_t>(status->st_ino),
                         static_cast<uint64_t>(status->st_dev), dirfd};
  bool found = hash_set_find(set, &probe) != nullptr;
  if (probe.error == 0) return found;
  if (failed_part) *failed_part = probe.failed_part;
  else free(probe.failed_part);
  errno = probe.error;
  return -1;
}

int same_entry(int dirfd_a, const char* name_a, int dirfd_b, const char* name_b,
               char** failed_part) {
  if (!same_final_component(name_a, name_b)) return 0;
  struct stat dir_a, dir_b;
  if (!directory_status(dirfd_a, name_a, &dir_a, failed_part) ||
      !directory_status(dirfd_b, name_b, &dir_b, failed_part))
    return -1;
  return same_file(dir_a, dir_b);
}

void remove_created(const char* dest_full, int dest_dirfd, const char* dest_rel,
                    const created_file* created, reporter* to) {
  if (!created->known) return;
  struct stat status;
  if (fstatat(dest_dirfd, dest_rel, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (status.st_dev != created->dev || status.st_ino != created->ino) return;
  if (unlinkat(dest_dirfd, dest_rel, 0) != 0 && errno != ENOENT)
    report_error(to, errno, N_("cannot remove %s"), dest_full);
}

namespace {

void print_announce(const report_entry& e) {
  printf("%s -> %s", quoted(0, e.names[0]), quoted(1, e.names[1]));
  if (e.names[2]) printf(_(" (backup: %s)"), quoted(0, e.names[2]));
  putchar('\n');
}

}  // namespace

void report_announce(reporter* to, const char* source, const char* dest, const char* backup) {
  report_entry entry;
  entry.print = print_announce;
  entry.names[0] = source;
  entry.names[1] = dest;
  // The backup's name goes with the copy's outcome: a recorded line keeps
  // a copy of its own.
  entry.names[2] = backup && !prints_at_once(to) ? entry.owned[0] = duplicate_string(backup)
                                                 : backup;
  report(to, entry);
}
