// SPDX-License-Identifier: MIT
#include "src/install/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "src/copy/copy.h"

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
    // Another user's directory took the name between the mkdir and the open.
    if (MARL_NEVER(status.st_uid != geteuid() ||
                   (status.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != private_dir_mode)) {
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
// verbose line the in-place way prints before it tries.
void cannot_create(const char* source, const destination& dest, bool verbose) {
  int saved = errno;
  if (verbose) announce_copy(source, dest.full, nullptr);
  error(0, saved, _("cannot create regular file %s"), quoted(0, dest.full));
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

bool prepare_staging(const char* source, const destination& dest, bool verbose,
                     staging_area* area, destination* staged) {
  bool plain = strchr(dest.rel, '/') == nullptr;
  const char* base;
  if (!(area->private_dir && plain && area->serves_set && area->serves == dest.dirfd)) {
    close_staging(area);
    // Failures are reported as the in-place way reports a destination it
    // cannot reach or make.
    area->dir.reset(open_dest_directory(dest, &base));
    if (!area->dir) {
      if (errno == ENOENT) cannot_create(source, dest, verbose);
      else error(0, errno, _("cannot stat %s"), quoted(0, dest.full));
      return false;
    }
    if (!make_private_dir(area)) {
      cannot_create(source, dest, verbose);
      area->dir.reset();
      return false;
    }
    char* dir_part = directory_part(dest.full);
    size_t dir_length = strlen(dir_part), name_length = strlen(area->name);
    area->full = static_cast<char*>(checked_malloc(dir_length + 1 + name_length + 1));
    memcpy(area->full, dir_part, dir_length);
    area->full[dir_length] = '/';
    memcpy(area->full + dir_length + 1, area->name, name_length + 1);
    free(dir_part);
    area->serves = dest.dirfd;
    area->serves_set = plain;
  }
  *staged = {.full = dest.full, .dirfd = area->dir.get(), .rel = final_component(dest.rel)};
  return true;
}

bool publish_staged(const staging_area& area, const destination& staged, bool dest_existed,
                    bool* by_rename) {
  // The finished file takes the name in one step, replacing the old one by a
  // rename; a name found free is given by a link, which spares the file
  // system the search for an entry to replace (the private name goes
  // afterwards).
  int private_dir = area.private_dir.get();
  *by_rename = false;
  if (!dest_existed && linkat(private_dir, staged.rel, staged.dirfd, staged.rel, 0) == 0) {
    unlinkat(private_dir, staged.rel, 0);
    return true;
  }
  if (renameat(private_dir, staged.rel, staged.dirfd, staged.rel) != 0) {
    error(0, errno, _("cannot create regular file %s"), quoted(0, staged.full));
    return false;
  }
  *by_rename = true;
  return true;
}

bool close_staging(staging_area* area) {
  if (area->private_dir) {
    int dir = area->dir.get(), private_dir = area->private_dir.get();
    // The name must still hold the directory made here: another process
    // could have moved it away (and put something else there).
    struct stat held, named;
    bool moved = fstat(private_dir, &held) == 0 &&
                 (fstatat(dir, area->name, &named, AT_SYMLINK_NOFOLLOW) == 0
                      ? held.st_dev != named.st_dev || held.st_ino != named.st_ino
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
      error(0, 0, _("cannot remove %s: another process moved it away"), quoted(0, area->full));
      area->moved_away = true;
    }
  }
  area->private_dir.reset();
  area->dir.reset();
  free(area->full);
  area->full = nullptr;
  area->serves_set = false;
  return !area->moved_away;
}
