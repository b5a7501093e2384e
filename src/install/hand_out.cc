// SPDX-License-Identifier: MIT
#include "src/install/hand_out.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/alloc.h"
#include "lib/names.h"
#include "src/backup/backup.h"

namespace {

// The room a backup name may add to a final component: the simple suffix
// or ".~N~" with a large N. A longer final component may get a shortened
// backup name, which could be another file's.
constexpr size_t backup_room = 32;

// Whether the leading directories of a source (the first length bytes of
// text, "." when there are none) cannot be changed by the run: each one a
// directory and not a symbolic link. *dir is then the status of the one
// holding the source.
bool directory_part_clear(const char* text, size_t length, struct stat* dir) {
  if (length == 0) return stat(".", dir) == 0;
  char* prefix = static_cast<char*>(malloc(length + 1));
  if (!prefix) return false;
  memcpy(prefix, text, length);
  prefix[length] = '\0';
  bool clear = true;
  size_t at = 0;
  while (clear && at < length) {
    // The next prefix ends after the next component (or the slashes that
    // end the text: "/" for the root).
    while (at < length && prefix[at] == '/') ++at;
    size_t end = at;
    while (end < length && prefix[end] != '/') ++end;
    char saved = prefix[end];
    prefix[end] = '\0';
    clear = lstat(prefix, dir) == 0 && S_ISDIR(dir->st_mode);
    prefix[end] = saved;
    at = end;
  }
  free(prefix);
  return clear;
}

// The key of the name name (length bytes) in the directory with status dir.
handed_key key_of(const struct stat& dir, const char* name, size_t length) {
  size_t hash = 5381;
  for (size_t i = 0; i < length; ++i) hash = hash * 33 + static_cast<unsigned char>(name[i]);
  return {dir.st_dev, dir.st_ino, name, hash};
}

// Whether one of the keys of items [first, end) in the ring keys is key,
// its name compared over length bytes.
bool ring_has(const handed_key* keys, long first, long end, const handed_key& key,
              size_t length) {
  for (long i = first; i < end; ++i) {
    const handed_key& k = keys[i % pool_ring_size];
    if (k.hash == key.hash && k.ino == key.ino && k.dev == key.dev &&
        strncmp(k.name, key.name, length) == 0 && k.name[length] == '\0')
      return true;
  }
  return false;
}

// Whether name has the form of a backup name (simple suffix, or ".~N~"),
// or is long enough for its own backup name to be shortened.
bool backup_like(const char* name) {
  size_t length = strlen(name);
  if (length + backup_room > NAME_MAX) return true;
  const char* suffix = simple_suffix ? simple_suffix : "~";
  size_t suffix_length = strlen(suffix);
  if (length >= suffix_length && strcmp(name + length - suffix_length, suffix) == 0) return true;
  // ".~DIGITS~" at the end.
  if (length < 4 || name[length - 1] != '~') return false;
  size_t at = length - 1;
  while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
  return at < length - 1 && at >= 2 && name[at - 1] == '~' && name[at - 2] == '.';
}

}  // namespace

int processors_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

int workers_for_run(int jobs, int file_count, int processors, sequential_reason* why,
                    bool programs, bool spread) {
  sequential_reason unused;
  if (!why) why = &unused;
  *why = SEQUENTIAL_NOT;
  if (jobs == 1) *why = SEQUENTIAL_JOBS;
  else if (file_count < 2) *why = SEQUENTIAL_ONE_FILE;
  else if (jobs == 0 && file_count < pool_min_files) *why = SEQUENTIAL_FEW_FILES;
  else if (jobs == 0 && processors < 2) *why = SEQUENTIAL_ONE_PROCESSOR;
  if (*why != SEQUENTIAL_NOT) return 1;
  int most = programs ? default_max_program_jobs
             : spread ? default_max_spread_jobs
                      : default_max_jobs;
  int workers = jobs != 0 ? jobs : processors < most ? processors : most;
  return workers < file_count ? workers : file_count;
}

bool start_hand_out(hand_out_check* check, bool backups) {
  *check = {};
  check->backups = backups;
  check->sources = static_cast<handed_key*>(calloc(pool_ring_size, sizeof(handed_key)));
  check->dests = static_cast<handed_key*>(calloc(pool_ring_size, sizeof(handed_key)));
  if (check->sources && check->dests) return true;
  end_hand_out(check);
  return false;
}

void end_hand_out(hand_out_check* check) {
  free(check->sources);
  free(check->dests);
  free(check->dir_copy);
  *check = {};
}

sequential_reason reason_for(hand_out_verdict verdict) {
  return verdict == HAND_OUT         ? SEQUENTIAL_NOT
         : verdict == HELD_NO_MEMORY ? SEQUENTIAL_NO_WORKERS
                                     : SEQUENTIAL_DEPENDENT;
}

hand_out_verdict may_hand_out(hand_out_check* check, long item, const char* source,
                              const struct stat& dest_dir, const char* dest_name) {
  if (*dest_name == '\0' || strchr(dest_name, '/')) return HELD_SOURCE_KIND;
  const char* final = final_component(source);
  if (check->backups && (backup_like(dest_name) || backup_like(final))) return HELD_BACKUP_NAME;
  size_t dir_length = static_cast<size_t>(final - source);
  if (!check->dir_copy || dir_length != check->dir_length ||
      memcmp(source, check->dir_copy, dir_length) != 0) {
    free(check->dir_copy);
    check->dir_copy = static_cast<char*>(malloc(dir_length + 1));
    if (!check->dir_copy) return HELD_NO_MEMORY;
    memcpy(check->dir_copy, source, dir_length);
    check->dir_copy[dir_length] = '\0';
    check->dir_length = dir_length;
    struct stat dir;
    check->dir_clear = directory_part_clear(source, dir_length, &dir);
    check->dir_dev = dir.st_dev;
    check->dir_ino = dir.st_ino;
  }
  if (!check->dir_clear) return HELD_SOURCE_DIRECTORY;
  // A regular file with one link (whose content no destination of the run
  // can be), a directory (omitted), or nothing (missing).
  struct stat status;
  if (lstat(source, &status) != 0 ? errno != ENOENT
                                  : !(S_ISREG(status.st_mode) && status.st_nlink == 1) &&
                                        !S_ISDIR(status.st_mode))
    return HELD_SOURCE_KIND;
  struct stat source_dir = {};
  source_dir.st_dev = check->dir_dev;
  source_dir.st_ino = check->dir_ino;
  size_t final_length = strlen(final);
  handed_key read = key_of(source_dir, final, final_length);
  if (ring_has(check->dests, check->oldest, check->next, read, final_length))
    return HELD_SOURCE_WRITTEN;
  size_t dest_length = strlen(dest_name);
  handed_key written = key_of(dest_dir, dest_name, dest_length);
  if (ring_has(check->dests, check->oldest, check->next, written, dest_length))
    return HELD_NAME_TWICE;
  if (ring_has(check->sources, check->oldest, check->next, written, dest_length))
    return HELD_DEST_READ;
  check->next = item + 1;
  check->sources[item % pool_ring_size] = read;
  check->dests[item % pool_ring_size] = written;
  return HAND_OUT;
}

void hand_back(hand_out_check* check) {
  if (check->oldest < check->next) ++check->oldest;
}

bool name_in_progress(const hand_out_check& check, const struct stat& dir, const char* name,
                      size_t length) {
  return ring_has(check.dests, check.oldest, check.next, key_of(dir, name, length), length);
}
