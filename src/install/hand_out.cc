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
#include "lib/hash_set.h"
#include "lib/names.h"
#include "lib/same_file.h"
#include "src/backup/backup.h"

namespace {

// The room a backup name may add to a final component: the simple suffix
// or ".~N~" with a large N. A longer final component may get a shortened
// backup name, which could be another file's.
constexpr size_t backup_room = 32;

// A destination handed out: its directory and its final component.
struct handed_name {
  uint64_t dev;
  uint64_t ino;
  const char* name;
};

size_t hash_handed(const void* entry, size_t bucket_count) {
  auto e = static_cast<const handed_name*>(entry);
  return static_cast<size_t>((string_hash(e->name, bucket_count) ^ e->ino) % bucket_count);
}

bool equal_handed(const void* a, const void* b) {
  auto x = static_cast<const handed_name*>(a);
  auto y = static_cast<const handed_name*>(b);
  return x->ino == y->ino && x->dev == y->dev && strcmp(x->name, y->name) == 0;
}

void free_handed(void* entry) { free(entry); }

// Whether the leading directories of a source (the first length bytes of
// text, "." when there are none) cannot be changed by the run: each one a
// directory and not a symbolic link, the one holding the source other than
// the destination directory dest_dir (whose entries the run replaces).
bool directory_part_clear(const char* text, size_t length, const struct stat& dest_dir) {
  struct stat status;
  if (length == 0) return stat(".", &status) == 0 && !same_file(status, dest_dir);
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
    clear = lstat(prefix, &status) == 0 && S_ISDIR(status.st_mode);
    prefix[end] = saved;
    at = end;
  }
  if (clear) clear = !same_file(status, dest_dir);
  free(prefix);
  return clear;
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
                    bool programs) {
  sequential_reason unused;
  if (!why) why = &unused;
  *why = SEQUENTIAL_NOT;
  if (jobs == 1) *why = SEQUENTIAL_JOBS;
  else if (file_count < 2) *why = SEQUENTIAL_ONE_FILE;
  else if (jobs == 0 && file_count < pool_min_files) *why = SEQUENTIAL_FEW_FILES;
  else if (jobs == 0 && processors < 2) *why = SEQUENTIAL_ONE_PROCESSOR;
  if (*why != SEQUENTIAL_NOT) return 1;
  int most = programs ? default_max_program_jobs : default_max_jobs;
  int workers = jobs != 0 ? jobs : processors < most ? processors : most;
  return workers < file_count ? workers : file_count;
}

bool start_hand_out(hand_out_check* check, int count, bool backups) {
  *check = {};
  check->backups = backups;
  check->names = hash_set_create(static_cast<size_t>(count), hash_handed, equal_handed,
                                 free_handed);
  return check->names != nullptr;
}

void end_hand_out(hand_out_check* check) {
  if (check->names) hash_set_destroy(check->names);
  check->names = nullptr;
}

sequential_reason reason_for(hand_out_verdict verdict) {
  return verdict == HAND_OUT         ? SEQUENTIAL_NOT
         : verdict == HELD_NO_MEMORY ? SEQUENTIAL_NO_WORKERS
                                     : SEQUENTIAL_DEPENDENT;
}

hand_out_verdict may_hand_out(hand_out_check* check, const char* source,
                               const struct stat& dest_dir, const char* dest_name) {
  if (*dest_name == '\0' || strchr(dest_name, '/')) return HELD_SOURCE_KIND;
  if (check->backups && backup_like(dest_name)) return HELD_BACKUP_NAME;
  const char* final = final_component(source);
  size_t dir_length = static_cast<size_t>(final - source);
  if (!check->dir_text || dir_length != check->dir_length ||
      memcmp(source, check->dir_text, dir_length) != 0 ||
      check->dir_dev != dest_dir.st_dev || check->dir_ino != dest_dir.st_ino) {
    check->dir_text = source;
    check->dir_length = dir_length;
    check->dir_dev = dest_dir.st_dev;
    check->dir_ino = dest_dir.st_ino;
    check->dir_clear = directory_part_clear(source, dir_length, dest_dir);
  }
  if (!check->dir_clear) return HELD_SOURCE_DIRECTORY;
  // A regular file with one link (whose content no destination of the run
  // can be), a directory (omitted), or nothing (missing).
  struct stat status;
  if (lstat(source, &status) != 0 ? errno != ENOENT
                                  : !(S_ISREG(status.st_mode) && status.st_nlink == 1) &&
                                        !S_ISDIR(status.st_mode))
    return HELD_SOURCE_KIND;
  auto entry = static_cast<handed_name*>(malloc(sizeof(handed_name)));
  if (!entry) return HELD_NO_MEMORY;
  *entry = {static_cast<uint64_t>(dest_dir.st_dev), static_cast<uint64_t>(dest_dir.st_ino),
            dest_name};
  int added = hash_set_insert_unique(check->names, entry);
  if (added == 1) return HAND_OUT;
  free(entry);
  return added == 0 ? HELD_NAME_TWICE : HELD_NO_MEMORY;
}
