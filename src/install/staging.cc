// SPDX-License-Identifier: MIT
#include "src/install/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/mode.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "lib/same_file.h"
#include "src/copy/copy.h"
#include "src/install/dest_dir.h"
#include "src/install/ids.h"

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

// Fills the random part of name (which begins with private_dir_prefix and
// has room for the random part and its terminator). False with errno.
bool random_name(char* name) {
  memcpy(name, private_dir_prefix, sizeof private_dir_prefix - 1);
  char* random_at = name + sizeof private_dir_prefix - 1;
  unsigned char bytes[random_part];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  for (size_t i = 0; i < random_part; ++i)
    random_at[i] = name_characters[bytes[i] % (sizeof name_characters - 1)];
  random_at[random_part] = '\0';
  return true;
}

// Whether name is one that random_name makes.
bool is_random_name(const char* name) {
  constexpr size_t prefix_length = sizeof private_dir_prefix - 1;
  if (strlen(name) != prefix_length + random_part ||
      memcmp(name, private_dir_prefix, prefix_length) != 0)
    return false;
  for (size_t i = prefix_length; i < prefix_length + random_part; ++i)
    if (!strchr(name_characters, name[i])) return false;
  return true;
}

// Whether name in dir is the file open as fd (the entry itself looked at).
bool name_holds(int dir, const char* name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// The value of the mark.
constexpr char mark_value[] = "1";

// Whether the file open as fd carries install's mark.
bool carries_mark(int fd) {
  char value[sizeof mark_value];
  return fgetxattr(fd, leftover_mark, value, sizeof value) == sizeof mark_value - 1 &&
         memcmp(value, mark_value, sizeof mark_value - 1) == 0;
}

// Makes area's private directory in area->dir, marks it and locks it for
// the run's life. False with errno.
bool make_private_dir(staging_area* area) {
  for (int attempt = 0; attempt < max_private_attempts; ++attempt) {
    if (!random_name(area->name)) return false;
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
    // a new name; the one made stays where it was moved. Gone, it was taken
    // for a leftover before this run could lock it.
    if (!area->private_dir && (errno == ENOTDIR || errno == ELOOP || errno == ENOENT)) continue;
    // Marked at once: a run killed before this leaves a directory that no
    // later run takes for its leftover.
    if (area->private_dir) mark_as_install_entry(area->private_dir.get());
    struct stat status;
    if (!area->private_dir || fstat(area->private_dir.get(), &status) != 0) {
      // The directory made here is not left behind (it is still empty).
      int saved = errno;
      area->private_dir.reset();
      unlinkat(area->dir.get(), area->name, AT_REMOVEDIR);
      errno = saved;
      return false;
    }
    // Another user's directory took the name between the mkdir and the open.
    if (MARL_NEVER(status.st_uid != effective_uid() ||
                   (status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != private_dir_mode)) {
      area->private_dir.reset();
      errno = EEXIST;
      continue;
    }
    // Until the lock is held another run may take the directory for a
    // leftover: it removes it only while holding the lock, so a directory
    // still under its name once the lock is had is this run's for good.
    // Without locks (a file system that has none) nothing is ever removed
    // as a leftover either.
    if (flock(area->private_dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      area->private_dir.reset();
      continue;
    }
    struct stat named;
    if (fstatat(area->dir.get(), area->name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
      if (same_file(named, status)) return true;
      // Taken for a leftover and removed, and the name reused since.
      area->private_dir.reset();
      continue;
    }
    int saved = errno;
    area->private_dir.reset();
    if (saved == ENOENT) continue;
    unlinkat(area->dir.get(), area->name, AT_REMOVEDIR);
    errno = saved;
    return false;
  }
  errno = EEXIST;
  return false;
}

// Whether the file system of the directory dir makes unnamed files: one is
// made and dropped.
bool makes_unnamed_files(int dir) {
  unique_fd probe(openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  return static_cast<bool>(probe);
}

// Gives the unnamed file open as fd the name name in dir (area remembers
// whether linking the descriptor itself works). 0, or -1 with errno.
int link_unnamed(staging_area* area, int fd, int dir, const char* name) {
  return link_unnamed_file(fd, dir, name, &area->empty_path_refused);
}

// Renames the unnamed file open as fd over the old file staged.rel: it is
// locked, linked to a fresh temporary name and renamed from there. False
// with errno (the temporary name removed).
bool replace_with_unnamed(staging_area* area, const destination& staged, int fd) {
  // Nobody else has the file: the lock can only fail where there are none.
  flock(fd, LOCK_EX | LOCK_NB);
  // The write-back of the data starts now, before the file has a name: a
  // rename over an old file would otherwise start it (some file systems do,
  // to keep the new data from being lost with the old) and leave the file
  // under its temporary name for that long. A failure costs only that time.
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  mark_as_install_entry(fd);
  char temporary[sizeof area->name];
  for (int attempt = 0;; ++attempt) {
    if (attempt == max_private_attempts) {
      errno = EEXIST;
      return false;
    }
    if (!random_name(temporary)) return false;
    if (link_unnamed(area, fd, staged.dirfd, temporary) == 0) break;
    if (errno != EEXIST) return false;
  }
  if (renameat(staged.dirfd, temporary, staged.dirfd, staged.rel) == 0) return true;
  int saved = errno;
  unlinkat(staged.dirfd, temporary, 0);
  errno = saved;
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
// verbose line the in-place way prints before it tries.
void cannot_create(const char* source, const destination& dest, bool verbose, reporter* to) {
  int saved = errno;
  if (verbose) report_announce(to, source, dest.full, nullptr);
  report_error(to, saved, N_("cannot create regular file %s"), dest.full);
}

}  // namespace

void mark_as_install_entry(int fd) {
  fsetxattr(fd, leftover_mark, mark_value, sizeof mark_value - 1, 0);
}

bool atomic_name_usable(const destination& dest) {
  const char* base = final_component(dest.rel);
  if (base[0] == '\0' || strchr(base, '/')) return false;
  return strcmp(base, ".") != 0 && strcmp(base, "..") != 0;
}

bool prepare_staging(const char* source, const destination& dest, bool verbose, bool named,
                     bool backups, staging_area* area, destination* staged, reporter* to) {
  bool plain = strchr(dest.rel, '/') == nullptr;
  const char* base;
  if (!(area->dir && plain && area->serves_set && area->serves == dest.dirfd)) {
    close_staging(area, to);
    // Failures are reported as the in-place way reports a destination it
    // cannot reach or make.
    area->dir.reset(open_dest_directory(dest, &base));
    if (!area->dir) {
      if (errno == ENOENT) cannot_create(source, dest, verbose, to);
      else report_error(to, errno, N_("cannot stat %s"), dest.full);
      return false;
    }
    remove_ended_leftovers(area->dir.get());
    // A directory where no unnamed file can be made (the file system has
    // none, or any other failure) goes the private directory's way, which
    // reports a failure of its own.
    area->unnamed = !named && makes_unnamed_files(area->dir.get());
    if ((!area->unnamed || backups) && !make_private_dir(area)) {
      cannot_create(source, dest, verbose, to);
      area->dir.reset();
      return false;
    }
    if (area->private_dir) {
      char* dir_part = directory_part(dest.full);
      size_t dir_length = strlen(dir_part), name_length = strlen(area->name);
      area->full = static_cast<char*>(checked_malloc(dir_length + 1 + name_length + 1));
      memcpy(area->full, dir_part, dir_length);
      area->full[dir_length] = '/';
      memcpy(area->full + dir_length + 1, area->name, name_length + 1);
      free(dir_part);
    }
    area->serves = dest.dirfd;
    area->serves_set = plain;
  }
  *staged = {.full = dest.full, .dirfd = area->dir.get(), .rel = final_component(dest.rel)};
  return true;
}

bool publish_staged(staging_area* area, const destination& staged, int fd, bool dest_existed,
                    bool* by_rename, reporter* to) {
  // The finished file takes the name in one step, replacing the old one by a
  // rename; a name found free is given by a link, which spares the file
  // system the search for an entry to replace (the private name goes
  // afterwards).
  *by_rename = false;
  if (area->unnamed) {
    if (!dest_existed && link_unnamed(area, fd, staged.dirfd, staged.rel) == 0) return true;
    if ((dest_existed || errno == EEXIST) && replace_with_unnamed(area, staged, fd)) {
      *by_rename = true;
      return true;
    }
    report_error(to, errno, N_("cannot create regular file %s"), staged.full);
    return false;
  }
  int private_dir = area->private_dir.get();
  if (!dest_existed && linkat(private_dir, staged.rel, staged.dirfd, staged.rel, 0) == 0) {
    unlinkat(private_dir, staged.rel, 0);
    return true;
  }
  if (renameat(private_dir, staged.rel, staged.dirfd, staged.rel) != 0) {
    report_error(to, errno, N_("cannot create regular file %s"), staged.full);
    return false;
  }
  *by_rename = true;
  return true;
}

void remove_ended_leftovers(int dir) {
  // The listing moves the offset that dir shares, which nothing else uses.
  int listed = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  DIR* stream = fdopendir(listed);
  if (!stream) {
    close(listed);
    return;
  }
  const uid_t user = effective_uid();
  while (dirent* entry = readdir(stream)) {
    if (!is_random_name(entry->d_name)) continue;
    struct stat seen;
    if (fstatat(dir, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != user)
      continue;
    bool is_dir = S_ISDIR(seen.st_mode);
    if (is_dir ? (seen.st_mode & all_mode_bits) != private_dir_mode
               : !S_ISREG(seen.st_mode) || seen.st_nlink != 1)
      continue;
    // Opened for the lock alone: a regular file without read permission for
    // its user stays.
    unique_fd held(openat(dir, entry->d_name,
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                              (is_dir ? O_DIRECTORY : 0)));
    struct stat status;
    if (!held || fstat(held.get(), &status) != 0 || !same_file(status, seen)) continue;
    // Made by install: only the entry's owner could have marked it.
    if (!carries_mark(held.get())) continue;
    // The lock had means that no run holds it: the one that made the entry
    // has ended (a live run holds it until the entry is gone).
    if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (is_dir) empty_private_dir(held.get());
    if (name_holds(dir, entry->d_name, held.get()))
      unlinkat(dir, entry->d_name, is_dir ? AT_REMOVEDIR : 0);
  }
  closedir(stream);
}

bool close_staging(staging_area* area, reporter* to) {
  if (area->private_dir) {
    int dir = area->dir.get(), private_dir = area->private_dir.get();
    // The name must still hold the directory made here: another process
    // could have moved it away (and put something else there).
    struct stat held, named;
    bool moved = fstat(private_dir, &held) == 0 &&
                 (fstatat(dir, area->name, &named, AT_SYMLINK_NOFOLLOW) == 0
                      ? !same_file(held, named)
                      : errno == ENOENT);
    int removed = moved ? 0 : unlinkat(dir, area->name, AT_REMOVEDIR);
    if (removed != 0 && errno == ENOTEMPTY) {
      empty_private_dir(private_dir);
      removed = unlinkat(dir, area->name, AT_REMOVEDIR);
    }
    // Gone or no longer a directory: moved away just now.
    if (removed != 0) moved = errno == ENOTDIR || errno == ENOENT;
    if (moved) {
      // What it holds goes through its descriptor; the directory itself stays
      // wherever it was moved, and the run says so.
      empty_private_dir(private_dir);
      report_error_owning(to, 0, N_("cannot remove %s: another process moved it away"),
                          area->full);
      area->full = nullptr;
      area->left_behind = true;
    } else if (removed != 0) {
      // Still there and ours, but it cannot go: the run says so rather than
      // leave it unmentioned (a later run removes it once this one has ended).
      report_error_owning(to, errno, N_("cannot remove %s"), area->full);
      area->full = nullptr;
      area->left_behind = true;
    }
  }
  area->private_dir.reset();
  area->dir.reset();
  area->unnamed = false;
  free(area->full);
  area->full = nullptr;
  area->serves_set = false;
  return !area->left_behind;
}
