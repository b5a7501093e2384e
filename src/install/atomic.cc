// SPDX-License-Identifier: MIT
#include "src/install/atomic.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "src/backup/backup.h"
#include "src/copy/copy.h"
#include "src/copy/transfer.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"

namespace {

// Attempts at a private directory name before giving up.
constexpr int max_private_attempts = 100;
// Mode of the private directory: only install's user may enter it.
constexpr mode_t private_dir_mode = S_IRWXU;
// The characters of the random part of a private directory's name.
constexpr char name_characters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Length of that random part.
constexpr size_t random_part = 6;

// name (a full destination name) with its final component replaced by
// replacement, for messages about a backup; a new heap block.
char* sibling_name(const char* name, const char* replacement) {
  size_t prefix = static_cast<size_t>(final_component(name) - name);
  size_t length = strlen(replacement);
  char* text = static_cast<char*>(checked_malloc(prefix + length + 1));
  memcpy(text, name, prefix);
  memcpy(text + prefix, replacement, length + 1);
  return text;
}

// Makes area's private directory in area->dir. False with errno.
bool make_private_dir(staging_area* area) {
  memcpy(area->name, private_dir_prefix, sizeof private_dir_prefix - 1);
  char* random_at = area->name + sizeof private_dir_prefix - 1;
  for (int attempt = 0; attempt < max_private_attempts; ++attempt) {
    unsigned char bytes[random_part];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    for (size_t i = 0; i < random_part; ++i)
      random_at[i] = name_characters[bytes[i] % (sizeof name_characters - 1)];
    random_at[random_part] = '\0';
    if (mkdirat(area->dir.get(), area->name, private_dir_mode) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    // Reached by the name just made: it must still be the directory made
    // here (the user who can write the destination directory could have put
    // another in its place).
    area->private_dir.reset(openat(area->dir.get(), area->name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Something else in its place (a link, or another's directory) costs
    // a new name; the one made stays where it was moved.
    if (!area->private_dir && (errno == ENOTDIR || errno == ELOOP)) continue;
    struct stat status;
    if (!area->private_dir || fstat(area->private_dir.get(), &status) != 0) {
      // The directory made here is not left behind (it is still empty).
      int saved = errno;
      area->private_dir.reset();
      unlinkat(area->dir.get(), area->name, AT_REMOVEDIR);
      errno = saved;
      return false;
    }
    // Reached only when another user's directory takes the name (the shim plants links).
    if (status.st_uid != geteuid() || (status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) !=
                                          private_dir_mode) {
      area->private_dir.reset();
      errno = EEXIST;
      continue;
    }
    return true;
  }
  errno = EEXIST;
  return false;
}

// Removes the entries of the private directory (files only: nothing there
// is a directory unless a strip program made one).
void empty_private_dir(int private_dir) {
  int fd = openat(private_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = fdopendir(fd);
  if (!stream) {
    close(fd);
    return;
  }
  while (dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    unlinkat(private_dir, entry->d_name, 0);
  }
  closedir(stream);
}

// The failure to make a new file under dest's name (errno set), with the
// verbose line the plain way prints before it tries.
void cannot_create(const char* source, const destination& dest, const copy_options* options) {
  int saved = errno;
  if (options->verbose) announce_copy(source, dest.full, nullptr);
  error(0, saved, _("cannot create regular file %s"), quoted(0, dest.full));
}

// Makes area serve dest: reuses it when it already serves dest's directory,
// else closes it and opens dest's directory and a new private directory.
// False after a diagnostic.
bool prepare_staging(const char* source, const destination& dest, const copy_options* options,
                     const char** base, staging_area* area) {
  bool plain = strchr(dest.rel, '/') == nullptr;
  if (area->private_dir && plain && area->serves_set && area->serves == dest.dirfd) {
    *base = dest.rel;
    return true;
  }
  close_staging(area);
  // Failures are reported as the plain way reports a destination it cannot
  // reach or replace.
  area->dir.reset(open_dest_directory(dest, base));
  if (!area->dir) {
    if (errno == ENOENT) cannot_create(source, dest, options);
    else error(0, errno, _("cannot stat %s"), quoted(0, dest.full));
    return false;
  }
  if (!make_private_dir(area)) {
    int make_errno = errno;
    struct stat status;
    bool exists = fstatat(area->dir.get(), *base, &status, AT_SYMLINK_NOFOLLOW) == 0;
    errno = make_errno;
    if (exists && options->backup_type == BACKUP_NONE)
      error(0, errno, _("cannot remove %s"), quoted(0, dest.full));
    else if (exists)
      error(0, errno, _("cannot backup %s"), quoted(0, dest.full));
    else
      cannot_create(source, dest, options);
    area->dir.reset();
    return false;
  }
  area->serves = dest.dirfd;
  area->serves_set = plain;
  return true;
}

// The old destination's backup while the new file is made: a second link
// to it (the destination keeps its name), or, where the file system has no
// such links, the old file moved to the backup name.
struct made_backup {
  char* name = nullptr;  // relative to the destination directory
  char* full = nullptr;  // for messages
  bool moved = false;    // the old file left the destination's name
};

// Takes the backup back after a failure: the second link is removed, a moved
// file goes back. With verbose_undo, says so as the plain way does.
void undo_backup(made_backup* backup, int dir, const char* base, const destination& dest,
                 bool verbose_undo) {
  if (!backup->name) return;
  int result = backup->moved ? renameat(dir, backup->name, dir, base)
                             : unlinkat(dir, backup->name, 0);
  if (result != 0) error(0, errno, _("cannot un-backup %s"), quoted(0, dest.full));
  else if (verbose_undo)
    printf(_("%s -> %s (unbackup)\n"), quoted(0, backup->full), quoted(1, dest.full));
  free(backup->name);
  free(backup->full);
  *backup = made_backup{};
}

// Whether the new file can be made with its final mode at once: nothing
// comes after the copy that would need the mode later (an owner or group
// change, which may clear set-ID bits, or the strip program) and the mode has
// no bits beyond the permission bits (the copy sets those through the access
// control list). Inside the private directory nobody can use the file early.
bool final_mode_at_creation(const install_settings& settings) {
  return settings.uid_to_set == keep_id && settings.gid_to_set == keep_id &&
         !settings.strip_after_copy && (settings.file_mode & ~permission_bits) == 0;
}

// The steps from the copy to the rename, on the file base in the private
// directory (made with its final mode when mode_done; created is the file the
// copy made). *file_status gets the file's status (only its device and inode
// numbers when nothing is left to do and kept is null); *kept (when given)
// the file, open. False after a diagnostic; the destination is untouched
// then.
bool finish_in_private_dir(const install_settings& settings, const copy_options* options,
                           const struct stat& source_status, const destination& dest,
                           staging_area* area, const char* base, bool mode_done,
                           const created_file& created, struct stat* file_status,
                           unique_fd* kept) {
  int private_dir = area->private_dir.get();
  const auto [set_times, set_ids, relabel] = steps_after_copy(settings, options, source_status);
  // A base beginning with "-" is given with "./" in front.
  if (settings.strip_after_copy && !run_strip(settings.strip_command, base, private_dir))
    return false;
  if (!set_times && !set_ids && mode_done && !relabel && !settings.sync_data && !kept) {
    // Nothing left to do through a descriptor: the identity is for the
    // created-files set only, and no strip program replaced the file the
    // copy made (only install can reach the private directory).
    file_status->st_dev = created.dev;
    file_status->st_ino = created.ino;
    return true;
  }
  // Only install can reach the private directory: its name is safe to open.
  unique_fd file(openat(private_dir, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                               O_CLOEXEC));
  if (!file || fstat(file.get(), file_status) != 0) {
    error(0, errno, _("cannot stat %s"), quoted(0, dest.full));
    return false;
  }
  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (futimens(file.get(), times) != 0) {
      error(0, errno, _("cannot set timestamps for %s"), quoted(0, dest.full));
      return false;
    }
  }
  if (set_ids && fchown(file.get(), settings.uid_to_set, settings.gid_to_set) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quoted(0, dest.full));
    return false;
  }
  // Owner before mode: a change of owner may clear set-ID bits.
  if (!mode_done && fchmod(file.get(), settings.file_mode) != 0) {
    error(0, errno, _("cannot change permissions of %s"), quoted(0, dest.full));
    return false;
  }
  if (relabel) relabel_from_policy(dest.full, file.get(), *file_status);
  if (settings.sync_data && !sync_file_and_directory(file.get(), dest.full, -1, nullptr))
    return false;
  if (kept) *kept = std::move(file);
  return true;
}

}  // namespace

bool atomic_name_usable(const destination& dest) {
  const char* base = final_component(dest.rel);
  if (base[0] == '\0' || strchr(base, '/')) return false;
  return strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

int open_dest_directory(const destination& dest, const char** base) {
  *base = final_component(dest.rel);
  if (*base == dest.rel) return openat(dest.dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  char* part = directory_part(dest.rel);
  int fd = openat(dest.dirfd, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int saved = errno;
  free(part);
  errno = saved;
  return fd;
}

bool sync_file_and_directory(int fd, const char* full, int dir_fd, const char* dir_full) {
  if (fd >= 0 && fsync(fd) != 0) {
    error(0, errno, _("cannot synchronize %s"), quoted(0, full));
    return false;
  }
  if (dir_fd >= 0 && fsync(dir_fd) != 0) {
    error(0, errno, _("cannot synchronize %s"), quoted(0, dir_full));
    return false;
  }
  return true;
}

void close_staging(staging_area* area) {
  if (area->private_dir) {
    if (unlinkat(area->dir.get(), area->name, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
      empty_private_dir(area->private_dir.get());
      unlinkat(area->dir.get(), area->name, AT_REMOVEDIR);
    }
  }
  area->private_dir.reset();
  area->dir.reset();
  area->serves_set = false;
}

bool install_atomically(const install_settings& settings, const copy_options* options,
                        const char* source, const destination& dest, staging_area* area,
                        unique_fd* installed) {
  struct stat source_status;
  if (!copyable_source(source, &source_status)) return false;

  const char* base;
  if (!prepare_staging(source, dest, options, &base, area)) return false;
  int dir = area->dir.get();
  int private_dir = area->private_dir.get();

  struct stat dest_status;
  bool dest_exists = fstatat(dir, base, &dest_status, AT_SYMLINK_NOFOLLOW) == 0;
  if (!dest_exists && errno != ENOENT) {
    error(0, errno, _("cannot stat %s"), quoted(0, dest.full));
    return false;
  }
  if (dest_exists && !existing_dest_allowed(source, &source_status, dest.full, dir, base,
                                            &dest_status, options))
    return false;

  // The backup first, as a second link, so that the name keeps the old file
  // until the new one replaces it.
  made_backup backup;
  if (dest_exists && options->backup_type != BACKUP_NONE) {
    char* spare = static_cast<char*>(checked_malloc(strlen(base) + 2));
    strcpy(spare, base);
    strcat(spare, "~");
    backup.name = link_to_backup(dir, base, options->backup_type, private_dir, spare);
    free(spare);
    if (!backup.name && (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP)) {
      // No second link possible here: the old file is moved aside instead.
      backup.name = rename_to_backup(dir, base, options->backup_type);
      backup.moved = backup.name != nullptr;
    }
    if (backup.name) {
      backup.full = sibling_name(dest.full, backup.name);
    } else if (errno != ENOENT) {
      error(0, errno, _("cannot backup %s"), quoted(0, dest.full));
      return false;
    }
  }
  if (options->verbose) {
    if (dest_exists && options->backup_type == BACKUP_NONE)
      printf(_("removed %s\n"), quoted(0, dest.full));
    announce_copy(source, dest.full, backup.full);
  }

  prepare_dest_context(source, dest.full, source_status.st_mode, options->context_handle,
                       options->preserve_context);
  copy_options copy_settings = *options;
  const bool mode_done = final_mode_at_creation(settings);
  if (mode_done) copy_settings.create_mode = settings.file_mode;
  created_file created;
  bool copied = copy_regular(source, dest.full, private_dir, base, &copy_settings,
                             copy_settings.create_mode & all_mode_bits, &source_status, &created);
  // A clone the file system refused is remembered for the next files.
  options->refused_clones = copy_settings.refused_clones;
  if (!copied) {
    if (options->preserve_context && selinux().setfscreatecon(nullptr) != 0) {
      // The run ends here, as the plain way's does (a backup stays where it
      // is); the private directory and the partial file in it go first.
      int restore_errno = errno;
      close_staging(area);
      error(EXIT_FAILURE, restore_errno, _("failed to restore the default file creation context"));
    }
    unlinkat(private_dir, base, 0);
    undo_backup(&backup, dir, base, dest, options->verbose);
    return false;
  }

  struct stat file_status;
  unique_fd finished;
  bool ok = finish_in_private_dir(settings, options, source_status, dest, area, base, mode_done,
                                  created, &file_status, installed ? &finished : nullptr);
  // The last step: the finished file takes the name in one step, replacing
  // the old one by a rename; a name found free is given by a link, which
  // spares the file system the search for an entry to replace (the private
  // name goes afterwards).
  if (ok) {
    if (!dest_exists && linkat(private_dir, base, dir, base, 0) == 0) {
      unlinkat(private_dir, base, 0);
    } else if (renameat(private_dir, base, dir, base) != 0) {
      error(0, errno, _("cannot create regular file %s"), quoted(0, dest.full));
      ok = false;
    }
  }
  if (!ok) {
    unlinkat(private_dir, base, 0);
    undo_backup(&backup, dir, base, dest, false);
    return false;
  }
  free(backup.name);
  free(backup.full);
  if (options->created_files) {
    created_file file;
    file.known = true;
    file.dev = file_status.st_dev;
    file.ino = file_status.st_ino;
    remember_created(options->created_files, dir, base, &file);
  }
  if (settings.sync_data) {
    char* dir_full = directory_part(dest.full);
    ok = sync_file_and_directory(-1, nullptr, dir, dir_full);
    free(dir_full);
  }
  if (ok && installed) *installed = std::move(finished);
  return ok;
}
