// SPDX-License-Identifier: MIT
#include "src/install/pool.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "lib/hash_set.h"
#include "lib/names.h"
#include "lib/report_log.h"
#include "src/copy/acl_library.h"
#include "src/copy/transfer.h"
#include "src/install/target.h"

namespace {

// Files handed out and not yet reported: a ring of this many slots (the
// workers never run further ahead of the reports than this).
constexpr int ring_size = 256;

// One file handed out: its names, and what the worker recorded. The main
// thread writes the names before it publishes the file, the worker the rest
// before it sets done; each reads the other's part only after that.
struct pool_slot {
  const char* source;
  char* dest;  // the destination's full name (owned), rel inside it
  char* rel;
  bool done;   // the worker finished it (read and written through is_done)
  bool ok;
  created_file made;  // what its copy made in place (unknown when nothing)
  install_outcome outcome;
  report_log log;
};

// The done flag of slot, for atomic loads and stores.
std::atomic_ref<bool> is_done(pool_slot* slot) { return std::atomic_ref<bool>(slot->done); }

// A file the pool installed, kept by the main thread to the end of the pool:
// its destination's name (owned) and what its copy made there, remembered
// in the run's created-files set once no worker runs any more.
struct pool_made {
  char* dest;
  const char* rel;
  created_file file;
};

// What the main thread and the workers share. Files are published and taken
// through the counters, without the lock; the lock and its conditions only
// put a thread to sleep and wake it: a worker with nothing to take (counted
// in idle), the main thread waiting for the file it is to report next
// (awaited). Each side changes its counter, then looks at the other side's
// (sequentially consistent), so that no wake-up is lost.
struct pool_state {
  const install_settings* settings;
  const install_run* run;  // the run whose record and directory memo workers copy
  int target_fd;
  pool_slot* slots;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // a file was published, or closing
  pthread_cond_t finished = PTHREAD_COND_INITIALIZER;  // the awaited file is done
  std::atomic<int> published{0};  // files [0, published) may be taken
  std::atomic<int> taken{0};      // the next file a worker takes
  std::atomic<int> idle{0};       // workers asleep, waiting for a file
  std::atomic<int> awaited{-1};   // the file the main thread sleeps for, or -1
  std::atomic<bool> closing{false};
};

// Takes the next published file for a worker: its index, or -1 once the
// pool is closing and every published file is taken.
int take_file(pool_state* pool) {
  for (;;) {
    int next = pool->taken.load();
    if (next < pool->published.load()) {
      if (pool->taken.compare_exchange_weak(next, next + 1)) return next;
      continue;
    }
    pthread_mutex_lock(&pool->lock);
    ++pool->idle;
    while (pool->taken.load() >= pool->published.load() && !pool->closing.load())
      pthread_cond_wait(&pool->work, &pool->lock);
    --pool->idle;
    bool over = pool->taken.load() >= pool->published.load();
    pthread_mutex_unlock(&pool->lock);
    if (over) return -1;
  }
}

// Wakes the workers asleep, if any (after a file was published, or closing).
void wake_workers(pool_state* pool) {
  if (pool->idle.load() == 0) return;
  pthread_mutex_lock(&pool->lock);
  pthread_cond_broadcast(&pool->work);
  pthread_mutex_unlock(&pool->lock);
}

// One worker: its thread, and the transfer memory it lends its copies.
struct worker {
  pthread_t thread;
  pool_state* pool;
  transfer_scratch scratch;
};

void* worker_main(void* arg) {
  worker* self = static_cast<worker*>(arg);
  pool_state* pool = self->pool;
  // The worker's own run: the directory memo as the main thread made it, its own clone memory and transfer memory; no
  // created-files set (no file of the pool names another's destination)
  // and no staging area (--atomic stays sequential).
  copy_run_state state;
  state.refused_clones = pool->run->copy->refused_clones;
  state.scratch = &self->scratch;
  install_run run;
  run.copy = &state;
  run.dir = pool->run->dir;
  for (int index; (index = take_file(pool)) >= 0;) {
    pool_slot* slot = &pool->slots[index % ring_size];
    state.report.log = &slot->log;
    const destination place = {.full = slot->dest, .dirfd = pool->target_fd, .rel = slot->rel};
    state.last_created = {};
    slot->ok = install_one_file(*pool->settings, &run, slot->source, place, &slot->outcome);
    slot->made = state.last_created;
    state.report.log = nullptr;
    is_done(slot).store(true);
    if (pool->awaited.load() == index) {
      pthread_mutex_lock(&pool->lock);
      pthread_cond_signal(&pool->finished);
      pthread_mutex_unlock(&pool->lock);
    }
  }
  return nullptr;
}

// What the main thread knows while it decides which file may be handed out.
struct hand_out_check {
  struct stat target;     // the target directory's status
  hash_set* finals;       // the final components handed out so far
  const char* dir_text;   // the last directory part looked at, and its verdict
  size_t dir_length;
  bool dir_clear;
};

size_t hash_final(const void* entry, size_t bucket_count) {
  return string_hash(static_cast<const char*>(entry), bucket_count);
}

bool equal_final(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Whether the leading directories of a source (the first length bytes of
// text, "." when there are none) cannot be changed by the run: each one a
// directory and not a symbolic link, the one holding the source other than
// the target directory (whose entries the run replaces).
bool directory_part_clear(const char* text, size_t length, const struct stat& target) {
  struct stat status;
  if (length == 0) return stat(".", &status) == 0 && !same_inode(status, target);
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
  if (clear) clear = !same_inode(status, target);
  free(prefix);
  return clear;
}

// Whether source may be handed out after the files handed out before it:
// its final component names no destination of theirs, its leading
// directories cannot change (see directory_part_clear), and it is a regular
// file with one link (whose content no destination of the run can be) or is
// missing.
bool may_hand_out(hand_out_check* check, const char* source) {
  const char* final = final_component(source);
  if (*final == '\0' || strchr(final, '/')) return false;
  size_t dir_length = static_cast<size_t>(final - source);
  if (!check->dir_text || dir_length != check->dir_length ||
      memcmp(source, check->dir_text, dir_length) != 0) {
    check->dir_text = source;
    check->dir_length = dir_length;
    check->dir_clear = directory_part_clear(source, dir_length, check->target);
  }
  if (!check->dir_clear) return false;
  struct stat status;
  if (lstat(source, &status) != 0 ? errno != ENOENT
                                  : !S_ISREG(status.st_mode) || status.st_nlink != 1)
    return false;
  return hash_set_insert_unique(check->finals, const_cast<char*>(final)) == 1;
}

// The processors this process may run on (1 when that cannot be asked).
int processors_available() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

}  // namespace

sequential_reason why_sequential(int jobs, const install_settings& settings, int target_fd,
                                 int file_count) {
  // Each of these calls for the sequential way: a child process (-s), a
  // target directory still to be made (-D), the per-thread creation context (SELinux),
  // comparisons and backups, which depend on the earlier files, the shared
  // private directory (--atomic), the directory's synchronisation, the
  // --debug lines, which the per-file work prints itself, and the metalog
  // (-M), whose records go in operand order.
  if (jobs == 1) return SEQUENTIAL_JOBS;
  if (file_count < 2) return SEQUENTIAL_ONE_FILE;
  if (target_fd < 0) return SEQUENTIAL_LEADING;
  if (settings.strip_after_copy) return SEQUENTIAL_STRIP;
  if (settings.selinux_on || settings.copy.preserve_context || settings.copy.context_handle)
    return SEQUENTIAL_CONTEXT;
  if (settings.skip_if_same) return SEQUENTIAL_COMPARE;
  if (settings.copy.backup_type != BACKUP_NONE) return SEQUENTIAL_BACKUP;
  if (settings.atomic) return SEQUENTIAL_ATOMIC;
  if (settings.sync_data) return SEQUENTIAL_SYNC;
  if (settings.log) return SEQUENTIAL_METALOG;
  if (settings.debug) return SEQUENTIAL_DEBUG;
  if (jobs == 0 && file_count < pool_min_files) return SEQUENTIAL_FEW_FILES;
  return SEQUENTIAL_NOT;
}

int workers_for_run(int jobs, const install_settings& settings, int target_fd, int file_count) {
  if (why_sequential(jobs, settings, target_fd, file_count) != SEQUENTIAL_NOT)
    return 1;
  int workers = jobs;
  if (jobs == 0) {
    workers = processors_available();
    if (workers > default_max_jobs) workers = default_max_jobs;
  }
  return workers < file_count ? workers : file_count;
}

int install_with_workers(const install_settings& settings, install_run* run, int workers,
                         const char* target_dir, int target_fd, char* const* sources, int count,
                         bool* all_ok, sequential_reason* why_stopped) {
  sequential_reason unused;
  if (!why_stopped) why_stopped = &unused;
  *why_stopped = SEQUENTIAL_DEPENDENT;
  hand_out_check check = {};
  if (fstat(target_fd, &check.target) != 0) return 0;
  check.finals = hash_set_create(count, hash_final, equal_final, nullptr);
  pool_slot* slots = static_cast<pool_slot*>(calloc(ring_size, sizeof(pool_slot)));
  worker* crew = static_cast<worker*>(calloc(workers, sizeof(worker)));
  pool_made* made = static_cast<pool_made*>(calloc(count, sizeof(pool_made)));
  // The first file may not be handed out: the pool is not started at all.
  if (!check.finals || !slots || !crew || !made || !may_hand_out(&check, sources[0])) {
    if (check.finals) hash_set_destroy(check.finals);
    free(slots);
    free(crew);
    free(made);
    return 0;
  }
  // What the workers read of the run is settled here: the destination
  // directory's memo (as the first file would make it) and, where new files
  // may inherit an access control list, the library that resets it.
  char* first_rel;
  char* first = join_dir_and_name(target_dir, final_component(sources[0]), &first_rel, true);
  bool started = first != nullptr;
  if (started) {
    learn_dest_directory({.full = first, .dirfd = target_fd, .rel = first_rel}, &run->dir);
    if (run->dir.default_acl) acl_library_functions();
  }

  pool_state pool;
  pool.settings = &settings;
  pool.run = run;
  pool.target_fd = target_fd;
  pool.slots = slots;
  int running = 0;
  for (int i = 0; started && i < workers; ++i) {
    worker* w = &crew[i];
    w->pool = &pool;
    w->scratch.data = static_cast<char*>(aligned_alloc(getpagesize(), transfer_scratch_size));
    if (!w->scratch.data) break;
    w->scratch.size = transfer_scratch_size;
    if (pthread_create(&w->thread, nullptr, worker_main, w) != 0) {
      free(w->scratch.data);
      break;
    }
    ++running;
  }
  if (running == 0) {
    *why_stopped = SEQUENTIAL_NO_WORKERS;
    free(first);
    hash_set_destroy(check.finals);
    free(slots);
    free(crew);
    free(made);
    return 0;
  }

  // Hand out files in order while each may go, at most ring_size ahead of
  // the reports; report each one in order as it is done.
  int decided = 0, reported = 0;
  bool stopped = false;
  while (true) {
    while (!stopped && decided < count && decided - reported < ring_size) {
      char* rel;
      char* dest = decided == 0 ? first : nullptr;
      if (decided == 0) rel = first_rel;
      else if (may_hand_out(&check, sources[decided]))
        dest = join_dir_and_name(target_dir, final_component(sources[decided]), &rel, true);
      if (!dest) {
        stopped = true;
        break;
      }
      pool_slot* slot = &slots[decided % ring_size];
      slot->source = sources[decided];
      slot->dest = dest;
      slot->rel = rel;
      is_done(slot).store(false, std::memory_order_relaxed);
      pool.published.store(++decided);
      wake_workers(&pool);
    }
    if (reported == decided) break;
    pool_slot* slot = &slots[reported % ring_size];
    if (!is_done(slot).load()) {
      // Asleep until a later file in flight is done (the ones before it
      // mostly are by then), or this one when that one is done already: one
      // wake-up for several files.
      int target = reported + running - 1;
      if (target >= decided || is_done(&slots[target % ring_size]).load()) target = reported;
      pool_slot* awaited = &slots[target % ring_size];
      pthread_mutex_lock(&pool.lock);
      pool.awaited.store(target);
      while (!is_done(awaited).load()) pthread_cond_wait(&pool.finished, &pool.lock);
      pool.awaited.store(-1);
      pthread_mutex_unlock(&pool.lock);
      continue;
    }
    print_report_log(&slot->log);
    count_file(&run->tally, slot->ok, slot->outcome);
    if (!slot->ok) *all_ok = false;
    made[reported] = {slot->dest, slot->rel, slot->made};
    ++reported;
  }

  pthread_mutex_lock(&pool.lock);
  pool.closing.store(true);
  pthread_cond_broadcast(&pool.work);
  pthread_mutex_unlock(&pool.lock);
  for (int i = 0; i < running; ++i) {
    pthread_join(crew[i].thread, nullptr);
    free(crew[i].scratch.data);
  }
  // The files after the pool go the sequential way, which must know what
  // the pool made, as if it had made those files itself. Remembered only
  // now: running out of memory here ends the run with no worker busy.
  for (int i = 0; i < reported; ++i) {
    if (reported < count) remember_created(run->copy->created_files, target_fd, made[i].rel,
                                           &made[i].file);
    free(made[i].dest);
  }
  if (reported == count) *why_stopped = SEQUENTIAL_NOT;
  run->tally.worker_files += reported;
  if (reported > 0 && running > run->tally.workers) run->tally.workers = running;
  hash_set_destroy(check.finals);
  free(slots);
  free(crew);
  free(made);
  return reported;
}
