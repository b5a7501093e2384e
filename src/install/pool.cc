// SPDX-License-Identifier: MIT
#include "src/install/pool.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/report_log.h"
#include "src/copy/acl_library.h"
#include "src/copy/copy.h"
#include "src/copy/transfer.h"
#include "src/install/dest_dir.h"
#include "src/install/finish.h"
#include "src/install/metalog.h"
#include "src/install/ordered_pool.h"
#include "src/install/target.h"
#include "src/security/context.h"

namespace {

// An array of count records made as their type makes them (null when there
// is no memory), and its release.
template <class T>
T* new_array(long count) {
  T* records = static_cast<T*>(malloc(sizeof(T) * static_cast<size_t>(count > 0 ? count : 1)));
  if (records)
    for (long i = 0; i < count; ++i) new (&records[i]) T();
  return records;
}

template <class T>
void delete_array(T* records, long count) {
  for (long i = 0; i < count; ++i) records[i].~T();
  free(records);
}

// The serial numbers of directory records.
std::atomic<long> last_serial{0};

// One file given to the pool: its names (one heap block: the source, then
// the destination) and directory, which the main thread writes before it
// hands the file out, and what the worker recorded.
struct pool_slot {
  char* names;
  const char* source;
  char* dest;
  const char* rel;
  pool_dir* dir;
  bool ok;
  bool must_end;
  bool staging_failed;      // a private directory of another directory could not be removed
  install_outcome outcome;  // what its install did, for the run's tally
  report_log* before;       // what the main thread reported before it (null: nothing)
  metalog_lines* lines;     // the lines of the directories made for it (null: none)
  report_log log;
  file_tail tail;
};

// One worker's own run: the engine's record and the directory memo as the
// main thread made them, its reporter, its transfer memory and its staging
// area (--atomic), with the directory it serves; no created-files set (no
// file in progress names another's destination).
struct worker_state {
  copy_run_state copy;
  install_run run;
  transfer_scratch scratch;
  long serial = 0;  // the directory its staging area serves
};

// A file the pool made, kept until no worker runs, then remembered in the
// run's created-files set: its destination's directory and name (owned).
struct pool_made {
  int dirfd;
  char* rel;
  created_file file;
};

}  // namespace

struct install_pool {
  const install_settings* settings;
  install_run* run;
  int workers = 0;
  ordered_pool* ordered = nullptr;  // null: every file on the main thread
  pool_slot* slots = nullptr;
  worker_state* crew = nullptr;
  int crew_size = 0;
  hand_out_check check;             // numbers the files given to workers: 0, 1, 2, ...
  long given = 0;                   // the files given to workers so far
  long open_first = 0;              // the batch being gathered: files [open_first, given)
  long items = 0;                   // the batches handed out
  long items_back = 0;              // the batches taken back
  long* item_first = nullptr;       // per ring slot of a batch: its first file and count
  int* item_count = nullptr;
  bool ended = false;               // a file ended the run: nothing more is installed
  bool all_ok = true;
  sequential_reason why = SEQUENTIAL_NOT;
  long main_serial = 0;             // the directory the main thread's staging area serves
  pool_made* made = nullptr;        // the files made, to be remembered
  long made_count = 0;
  int64_t made_room = 0;
};

namespace {

// The most files of one directory that go to a worker as one batch.
constexpr int batch_files = 8;

// A worker installs the file of slot.
void install_in_worker(install_pool* pool, worker_state* self, pool_slot* slot) {
  self->copy.report.log = &slot->log;
  slot->staging_failed = false;
  if (self->serial != slot->dir->serial) {
    // Its staging area served another directory.
    if (!close_staging(&self->run.area, &self->copy.report)) slot->staging_failed = true;
    self->serial = slot->dir->serial;
  }
  slot->tail = {};
  self->run.tail = &slot->tail;
  self->run.must_end = false;
  self->run.dir = slot->dir->memo;
  const destination place = {.full = slot->dest, .dirfd = slot->dir->fd, .rel = slot->rel};
  slot->ok = install_one_file(*pool->settings, &self->run, slot->source, place, &slot->outcome);
  slot->must_end = self->run.must_end;
}

// The job of the workers: installs the files of the batch item, in order,
// up to one that ends the run.
void install_job(void* context, int worker, long item) {
  install_pool* pool = static_cast<install_pool*>(context);
  long first = pool->item_first[item % pool_ring_size];
  long end = first + pool->item_count[item % pool_ring_size];
  for (long f = first; f < end; ++f) {
    pool_slot* slot = &pool->slots[f % pool_ring_size];
    install_in_worker(pool, &pool->crew[worker], slot);
    if (slot->must_end) break;
  }
}

// Takes back what the worker's file in slot made, so that installing it
// again does what installing it the first time would have: its backup goes
// back under the destination's name; a file made where there was none goes
// (while the name holds it); a file that took an old destination's place
// stays, for the second install replaces it as the first replaced the old
// one. Nothing is reported. True when the old destination is gone with
// nothing in its place: the second install must tell of its removal.
bool take_back(pool_slot* slot) {
  report_log unused;
  reporter quiet{&unused};
  file_tail& tail = slot->tail;
  int dirfd = slot->dir->fd;
  bool gone = false;
  if (tail.backup_rel) {
    renameat(dirfd, tail.backup_rel, dirfd, slot->rel);
  } else if (!tail.replaced) {
    remove_created(slot->dest, dirfd, slot->rel, &tail.made, &quiet);
  } else {
    struct stat now;
    gone = !tail.made.known || fstatat(dirfd, slot->rel, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
           now.st_dev != tail.made.dev || now.st_ino != tail.made.ino;
  }
  drop_reports(&unused);
  drop_reports(&slot->log);
  free(tail.backup_rel);
  tail.backup_rel = nullptr;
  return gone;
}

// Whether the file of slot failed for lack of space or quota.
bool out_of_space(const pool_slot& slot) {
  return !slot.ok && log_has_error(slot.log, ENOSPC, EDQUOT);
}

// Syncs, for the files of slots first..end (ring positions of consecutive
// items) that reached their last steps, each directory once; a directory
// that cannot be synced fails its files, in each file's own log.
void sync_directories(pool_slot* slots, long first, long end) {
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &slots[i % pool_ring_size];
    if (!slot->tail.pending) continue;
    pool_dir* dir = slot->dir;
    bool seen = false;
    for (long k = first; k < i && !seen; ++k)
      seen = slots[k % pool_ring_size].tail.pending && slots[k % pool_ring_size].dir == dir;
    if (seen) continue;
    if (dir->sync_fd < 0) {
      const char* base;
      dir->sync_fd = open_dest_directory({.full = slot->dest, .dirfd = dir->fd, .rel = slot->rel},
                                         &base);
    }
    if (dir->sync_fd >= 0 && fsync(dir->sync_fd) == 0) continue;
    int error_number = dir->sync_fd < 0 ? EBADF : errno;
    for (long k = i; k < end; ++k) {
      pool_slot* other = &slots[k % pool_ring_size];
      if (!other->tail.pending || other->dir != dir) continue;
      // Its --debug line stays unprinted, as after a failed sync.
      drop_reports(&other->log, other->tail.mark);
      reporter to{&other->log};
      report_error_owning(&to, error_number, N_("cannot synchronize %s"),
                          directory_part(other->dest));
      other->ok = false;
      other->tail.pending = false;
    }
  }
}

// The main thread's side of a batch of files done, slots first..end (ring
// positions of consecutive items) in order: the directories' sync once for
// all of them that reached their last steps, then their metalog lines in
// one write; each step's failure is reported in the file's own log where
// its message belongs.
void finish_tails(const install_settings& settings, pool_slot* slots, long first, long end) {
  if (settings.sync_data) sync_directories(slots, first, end);
  if (!settings.log) return;
  // The lines, built here in order, one after another in one text: each
  // file's directory lines, then its own. A file whose line cannot be made
  // or written gets no --debug line: the messages after its mark go, the
  // metalog's message takes their place. A directory line that cannot be
  // written fails the file it was made for, its message before the file's.
  long count = end - first;
  metalog_line* lines = new_array<metalog_line>(count);
  if (!lines) memory_exhausted();
  size_t total = 0, length = 0;
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &slots[i % pool_ring_size];
    if (slot->lines) {
      total += static_cast<size_t>(slot->lines->count);
      length += slot->lines->length;
    }
    if (!slot->tail.pending) continue;
    report_log why;
    reporter to{&why};
    metalog_line& line = lines[i - first];
    if (!slot->tail.facts.taken ||
        !make_file_line(settings.log, slot->dest, slot->tail.facts, &line, &to)) {
      drop_reports(&slot->log, slot->tail.mark);
      for (int k = 0; k < why.count; ++k) slot->log.entries[slot->log.count++] = why.entries[k];
      why.count = 0;
      slot->ok = false;
      continue;
    }
    ++total;
    length += line.length;
  }
  size_t* ends = static_cast<size_t*>(checked_array_alloc(total + 1, sizeof(size_t)));
  int* errors = static_cast<int*>(checked_array_alloc(total + 1, sizeof(int)));
  long* of = static_cast<long*>(checked_array_alloc(total + 1, sizeof(long)));
  bool* of_dir = static_cast<bool*>(checked_array_alloc(total + 1, sizeof(bool)));
  char* text = static_cast<char*>(checked_malloc(length + 1));
  int made = 0;
  size_t at = 0;
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &slots[i % pool_ring_size];
    if (const metalog_lines* dirs = slot->lines) {
      memcpy(text + at, dirs->text, dirs->length);
      for (int k = 0; k < dirs->count; ++k) {
        ends[made] = at + dirs->ends[k];
        of[made] = i;
        of_dir[made++] = true;
      }
      at += dirs->length;
    }
    const metalog_line& line = lines[i - first];
    if (!line.text) continue;
    memcpy(text + at, line.text, line.length);
    at += line.length;
    ends[made] = at;
    of[made] = i;
    of_dir[made++] = false;
  }
  append_lines(settings.log, text, ends, made, errors);
  for (int k = 0; k < made; ++k) {
    if (errors[k] == 0) continue;
    pool_slot* slot = &slots[of[k] % pool_ring_size];
    ++settings.log->failures;
    slot->ok = false;
    if (of_dir[k]) {
      if (!slot->before) {
        slot->before = new (checked_malloc(sizeof(report_log))) report_log();
        slot->before->growable = true;
      }
      reporter to{slot->before};
      report_error(&to, errors[k], N_("cannot write metalog %s"), settings.log->name);
      continue;
    }
    drop_reports(&slot->log, slot->tail.mark);
    reporter to{&slot->log};
    report_error(&to, errors[k], N_("cannot write metalog %s"), settings.log->name);
  }
  free(text);
  free(of_dir);
  free(of);
  free(errors);
  free(ends);
  delete_array(lines, count);
}

// What *from holds, moved to the heap (null when it holds nothing); *from
// is left empty.
report_log* take_log(report_log* from) {
  if (!from || from->count == 0) return nullptr;
  report_log* log = new (checked_malloc(sizeof(report_log))) report_log(*from);
  bool growable = from->growable;
  *from = report_log();
  from->growable = growable;
  return log;
}

metalog_lines* take_lines(metalog_lines* from) {
  if (!from || from->count == 0) return nullptr;
  metalog_lines* lines = new (checked_malloc(sizeof(metalog_lines))) metalog_lines(*from);
  *from = metalog_lines();
  return lines;
}

// Prints the messages of *before and frees it (null: nothing).
void tell_before(report_log* before) {
  if (!before) return;
  print_report_log(before);
  before->~report_log();
  free(before);
}

// Frees what take_lines made (null: nothing).
void free_lines(metalog_lines* lines) {
  if (!lines) return;
  free_metalog_lines(lines);
  free(lines);
}

// Appends the directory lines *lines (null: none) on the main thread, all
// files before them done, and frees them; a line that cannot be written is
// reported at once. False when one could not be.
bool append_now(metalog* log, metalog_lines* lines) {
  if (!lines) return true;
  int* errors =
      static_cast<int*>(checked_array_alloc(static_cast<size_t>(lines->count), sizeof(int)));
  append_lines(log, lines->text, lines->ends, lines->count, errors);
  bool ok = true;
  reporter at_once;
  for (int k = 0; k < lines->count; ++k) {
    if (errors[k] == 0) continue;
    report_error(&at_once, errors[k], N_("cannot write metalog %s"), log->name);
    ++log->failures;
    ok = false;
  }
  free(errors);
  free_lines(lines);
  return ok;
}

// Copies file's names into *slot (with its directory, a reference taken).
void fill_slot(pool_slot* slot, const pool_file& file) {
  size_t source_size = strlen(file.source) + 1, dest_size = strlen(file.dest) + 1;
  slot->names = static_cast<char*>(checked_malloc(source_size + dest_size));
  memcpy(slot->names, file.source, source_size);
  memcpy(slot->names + source_size, file.dest, dest_size);
  slot->source = slot->names;
  slot->dest = slot->names + source_size;
  slot->rel = slot->dest + file.rel;
  slot->dir = file.dir;
  ++file.dir->references;
  slot->before = nullptr;
  slot->lines = nullptr;
  // What a worker writes, as a file no worker ran leaves it.
  slot->ok = true;
  slot->must_end = false;
  slot->staging_failed = false;
  slot->outcome = {};
  slot->tail = {};
}

// Lets go of what fill_slot took (and what the slot was given before it).
void empty_slot(pool_slot* slot) {
  tell_before(slot->before);
  slot->before = nullptr;
  free_lines(slot->lines);
  slot->lines = nullptr;
  free(slot->names);
  slot->names = nullptr;
  release_pool_dir(slot->dir);
  slot->dir = nullptr;
}

// Remembers in the run's created-files set what the pool made (no worker
// runs: running out of memory here ends the run with no file in progress).
void remember_made(install_pool* pool) {
  for (long i = 0; i < pool->made_count; ++i) {
    pool_made& m = pool->made[i];
    remember_created(pool->run->copy->created_files, m.dirfd, m.rel, &m.file);
    free(m.rel);
  }
  pool->made_count = 0;
}

// Keeps what the file of slot made, for the created-files set.
void keep_made(install_pool* pool, const pool_slot& slot) {
  if (!pool->run->copy->created_files || !slot.tail.made.known) return;
  if (pool->made_count == pool->made_room)
    pool->made = static_cast<pool_made*>(
        grow_array(pool->made, &pool->made_room, 64, -1, sizeof(pool_made)));
  pool->made[pool->made_count++] = {slot.dir->fd, duplicate_string(slot.rel), slot.tail.made};
}

// Installs file on the main thread, now (every file before it is done),
// after what before and lines hold (their own, freed here; see
// pool_install): a directory made for it and not recorded fails it.
void install_now(install_pool* pool, const pool_file& file, bool removed,
                 report_log* before = nullptr, metalog_lines* lines = nullptr) {
  install_run* run = pool->run;
  const install_settings& settings = *pool->settings;
  tell_before(before);
  if (!append_now(settings.log, lines)) {
    count_file(&run->tally, false, {});
    pool->all_ok = false;
    return;
  }
  if (pool->made_count > 0) remember_made(pool);
  pool_dir* dir = file.dir;
  if (dir->serial != pool->main_serial) {
    if (!close_staging(&run->area, &run->copy->report)) pool->all_ok = false;
    pool->main_serial = dir->serial;
  }
  // What the run learnt of the directory: the memo of its record (or
  // nothing yet: a memo of another directory may hold the same descriptor
  // number).
  run->dir = dir->memo.known ? dir->memo : shared_dir_memo{};
  const destination place = {.full = file.dest, .dirfd = dir->fd, .rel = file.dest + file.rel};
  // A worker removed the old destination of a file taken back: the line
  // its removal would have printed.
  if (removed && settings.copy.verbose)
    report_line(&run->copy->report, N_("removed %s\n"), file.dest);
  install_outcome outcome;
  bool ok = install_one_file(settings, run, file.source, place, &outcome);
  if (run->dir.known && run->dir.dirfd == dir->fd) dir->memo = run->dir;
  count_file(&run->tally, ok, outcome);
  if (!ok) pool->all_ok = false;
  if (run->must_end) pool->ended = true;
}

// Whether name in the directory with status dir is a name the walk to the
// directory of a file in progress relied on: a strip program run by the
// file's name goes through it.
bool crossed_in_progress(const install_pool& pool, const struct stat& dir, const char* name) {
  const pool_dir* last = nullptr;
  for (long f = pool.check.oldest; f < pool.given; ++f) {
    const pool_dir* other = pool.slots[f % pool_ring_size].dir;
    if (other == last) continue;
    last = other;
    if (other->crossed.count > 0 && was_crossed(other->crossed, dir, name)) return true;
  }
  return false;
}

// Installs the file of slot on the main thread now (unless the run ended)
// with what it was given before it (see install_now), and empties the
// slot.
void install_slot_now(install_pool* pool, pool_slot* slot, bool removed) {
  if (!pool->ended) {
    pool_file now = {slot->source, slot->dest, static_cast<size_t>(slot->rel - slot->dest),
                     slot->dir};
    install_now(pool, now, removed, slot->before, slot->lines);
    slot->before = nullptr;
    slot->lines = nullptr;
  }
  empty_slot(slot);
}

// Ends the workers: they finish what they were handed and are joined.
void stop_workers(install_pool* pool) {
  if (!pool->ordered) return;
  finish_ordered_pool(pool->ordered);
  pool->ordered = nullptr;
}

// The files from the item first to the last handed out, taken back (see
// take_back) once no worker runs; again (reinstall) on the main thread, in
// order, or (the run ended) never.
void undo_from(install_pool* pool, long first, bool reinstall) {
  stop_workers(pool);
  long end = pool->given;
  // Every one taken back before the first is installed again: what the
  // later ones hold (space) must be free.
  bool* gone = static_cast<bool*>(checked_array_alloc(static_cast<size_t>(end - first) + 1, 1));
  for (long i = first; i < end; ++i) gone[i - first] = take_back(&pool->slots[i % pool_ring_size]);
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &pool->slots[i % pool_ring_size];
    if (reinstall) install_slot_now(pool, slot, gone[i - first]);
    else empty_slot(slot);
    hand_back(&pool->check);
  }
  pool->open_first = end;
  free(gone);
}

// The file after the last of the batch item.
long item_end(const install_pool* pool, long item) {
  return pool->item_first[item % pool_ring_size] + pool->item_count[item % pool_ring_size];
}

// Takes back the files done, in order: from the oldest in progress (its
// batch waited for when wait is set; else nothing when it is not done) to
// the end of the batches done by then. False when nothing was taken back.
bool take_back_batch(install_pool* pool, bool wait) {
  ordered_pool* ordered = pool->ordered;
  if (!ordered || pool->items_back == pool->items) return false;
  long item = pool->items_back;
  if (wait) {
    wait_next_item(ordered);
  } else if (!pool_item_done(ordered, item)) {
    return false;
  }
  long end_item = item + 1;
  while (end_item < pool->items && pool_item_done(ordered, end_item)) ++end_item;
  pool_slot* slots = pool->slots;
  // The files: up to the first that ran out of space. (A file that ends
  // the run ends them too.)
  long first = pool->check.oldest, last = item_end(pool, end_item - 1);
  long end = first;
  while (end < last && !out_of_space(slots[end % pool_ring_size])) {
    bool ends = slots[end % pool_ring_size].must_end;
    ++end;
    if (ends) break;
  }
  if (end == first) {
    // The first file to go back, out of space: it and the files after it
    // go again one after another.
    if (pool->why == SEQUENTIAL_NOT) pool->why = SEQUENTIAL_OUT_OF_SPACE;
    undo_from(pool, first, true);
    return true;
  }
  finish_tails(*pool->settings, slots, first, end);
  install_run* run = pool->run;
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &slots[i % pool_ring_size];
    tell_before(slot->before);
    slot->before = nullptr;
    print_report_log(&slot->log);
    count_file(&run->tally, slot->ok, slot->outcome);
    ++run->tally.worker_files;
    if (!slot->ok || slot->staging_failed) pool->all_ok = false;
    keep_made(pool, *slot);
    free(slot->tail.backup_rel);
    slot->tail.backup_rel = nullptr;
    bool ends = slot->must_end;
    empty_slot(slot);
    hand_back(&pool->check);
    if (i + 1 == item_end(pool, pool->items_back)) {
      take_back_item(ordered);
      ++pool->items_back;
    }
    if (ends) {
      run->must_end = true;
      pool->ended = true;
      if (pool->why == SEQUENTIAL_NOT) pool->why = SEQUENTIAL_RUN_ENDED;
      undo_from(pool, i + 1, false);
      break;
    }
  }
  return true;
}

// Hands out the batch being gathered, if any, to the workers.
void flush_batch(install_pool* pool) {
  // (Every batch holds a file in progress: the ring of batches has room
  // while the ring of files has.)
  if (!pool->ordered || pool->given == pool->open_first) return;
  long item = pool->items;
  pool->item_first[item % pool_ring_size] = pool->open_first;
  pool->item_count[item % pool_ring_size] = static_cast<int>(pool->given - pool->open_first);
  hand_out_item(pool->ordered);
  ++pool->items;
  pool->open_first = pool->given;
}

// Sets up the workers' records. The number set up (fewer when memory runs
// out).
int make_crew(install_pool* pool, int workers) {
  pool->crew = new_array<worker_state>(workers);
  if (!pool->crew) return 0;
  pool->crew_size = workers;
  for (int i = 0; i < workers; ++i) {
    worker_state* w = &pool->crew[i];
    w->scratch.data = static_cast<char*>(aligned_alloc(getpagesize(), transfer_scratch_size));
    if (!w->scratch.data) return i;
    w->scratch.size = transfer_scratch_size;
    w->copy.refused_clones = pool->run->copy->refused_clones;
    w->copy.scratch = &w->scratch;
    w->run.copy = &w->copy;
  }
  return workers;
}

}  // namespace

int directory_status(int fd, struct stat* status) {
  return fd == AT_FDCWD ? stat(".", status) : fstat(fd, status);
}

void add_crossed(crossed_names* crossed, const struct stat& dir, const char* name,
                 size_t length) {
  if (crossed->count == crossed->room)
    crossed->names = static_cast<crossed_name*>(
        grow_array(crossed->names, &crossed->room, 4, -1, sizeof(crossed_name)));
  char* copy = static_cast<char*>(checked_malloc(length + 1));
  memcpy(copy, name, length);
  copy[length] = '\0';
  crossed->names[crossed->count++] = {dir.st_dev, dir.st_ino, copy};
}

bool was_crossed(const crossed_names& crossed, const struct stat& dir, const char* name) {
  for (int64_t i = 0; i < crossed.count; ++i) {
    const crossed_name& c = crossed.names[i];
    if (c.ino == dir.st_ino && c.dev == dir.st_dev && strcmp(c.name, name) == 0) return true;
  }
  return false;
}

void forget_crossed(crossed_names* crossed) {
  for (int64_t i = 0; i < crossed->count; ++i) free(crossed->names[i].name);
  free(crossed->names);
  *crossed = {};
}

pool_dir* new_pool_dir(int fd, bool owned) {
  pool_dir* dir = new (checked_malloc(sizeof(pool_dir))) pool_dir();
  dir->fd = fd;
  dir->owned = owned;
  dir->serial = ++last_serial;
  return dir;
}

const struct stat* pool_dir_status(pool_dir* dir) {
  if (!dir->status_known) dir->status_known = directory_status(dir->fd, &dir->status) == 0;
  return dir->status_known ? &dir->status : nullptr;
}

void release_pool_dir(pool_dir* dir) {
  if (!dir || --dir->references > 0) return;
  if (dir->owned && dir->fd >= 0) close(dir->fd);
  if (dir->sync_fd >= 0) close(dir->sync_fd);
  forget_crossed(&dir->crossed);
  dir->~pool_dir();
  free(dir);
}

install_pool* start_install_pool(const install_settings& settings, install_run* run, int workers) {
  install_pool* pool = new (checked_malloc(sizeof(install_pool))) install_pool();
  pool->settings = &settings;
  pool->run = run;
  if (workers <= 1) return pool;
  pool->why = SEQUENTIAL_NO_WORKERS;
  pool->slots = static_cast<pool_slot*>(calloc(pool_ring_size, sizeof(pool_slot)));
  pool->item_first = static_cast<long*>(calloc(pool_ring_size, sizeof(long)));
  pool->item_count = static_cast<int*>(calloc(pool_ring_size, sizeof(int)));
  if (!pool->slots || !pool->item_first || !pool->item_count ||
      !start_hand_out(&pool->check, settings.copy.backup_type != BACKUP_NONE))
    return pool;
  // What the workers read of the run is settled here: the library that
  // resets access control lists where the mode has bits beyond the
  // permissions (or, see pool_install, a directory has a default list), and
  // the policy's labeling handle.
  if (settings.file_mode & ~(S_IRWXU | S_IRWXG | S_IRWXO)) acl_library_functions();
  if (settings.selinux_on && settings.relabel_with_policy) shared_label_handle();
  int crew = make_crew(pool, workers);
  if (crew > 0) pool->ordered = start_ordered_pool(crew, pool_ring_size, install_job, pool);
  if (pool->ordered) {
    pool->workers = pool_workers(pool->ordered);
    pool->why = SEQUENTIAL_NOT;
  }
  return pool;
}

void pool_install(install_pool* pool, const pool_file& file, report_log* before,
                  metalog_lines* lines) {
  if (pool->ended || pool->run->must_end) {
    if (before) drop_reports(before);
    if (lines) clear_metalog_lines(lines);
    return;
  }
  // Room for it, and its names in its slot, where the policy may keep them.
  while (pool->ordered && pool->given - pool->check.oldest >= pool_ring_size) {
    flush_batch(pool);
    take_back_batch(pool, true);
  }
  if (!pool->ordered) {
    // No workers, or none any more.
    if (!pool->ended) install_now(pool, file, false, take_log(before), take_lines(lines));
    return;
  }
  pool_dir* dir = file.dir;
  pool_slot* slot = &pool->slots[pool->given % pool_ring_size];
  fill_slot(slot, file);
  slot->before = take_log(before);
  slot->lines = take_lines(lines);
  hand_out_verdict verdict =
      !pool_dir_status(dir) ? HELD_NO_MEMORY
      : pool->settings->strip_after_copy && crossed_in_progress(*pool, dir->status, slot->rel)
          ? HELD_DEST_READ
          : may_hand_out(&pool->check, pool->given, slot->source, dir->status, slot->rel);
  if (verdict != HAND_OUT) {
    if (pool->why == SEQUENTIAL_NOT) pool->why = reason_for(verdict);
    drain_pool(pool);
    install_slot_now(pool, slot, false);
    return;
  }
  if (!dir->memo.known) {
    learn_dest_directory({.full = slot->dest, .dirfd = dir->fd, .rel = slot->rel}, &dir->memo);
    if (dir->memo.default_acl) acl_library_functions();
  }
  // Into the batch being gathered: a batch holds files of one directory.
  if (pool->given > pool->open_first &&
      (pool->slots[pool->open_first % pool_ring_size].dir != dir ||
       pool->given - pool->open_first >= batch_files))
    flush_batch(pool);
  ++pool->given;
  if (pool->given - pool->open_first >= batch_files) flush_batch(pool);
  // The files done by now go out at once.
  while (take_back_batch(pool, false)) {
  }
}

void pool_fail(install_pool* pool, report_log* before, metalog_lines* lines) {
  drain_pool(pool);
  if (before) print_report_log(before);
  if (lines) {
    append_now(pool->settings->log, take_lines(lines));
  }
  count_file(&pool->run->tally, false, {});
  pool->all_ok = false;
}

void drain_pool(install_pool* pool) {
  flush_batch(pool);
  while (pool->ordered && pool->check.oldest < pool->given) take_back_batch(pool, true);
}

bool settle_name(install_pool* pool, const struct stat& dir, const char* name, size_t length) {
  if (!pool->ordered || pool->check.oldest == pool->given ||
      !name_in_progress(pool->check, dir, name, length))
    return false;
  drain_pool(pool);
  return true;
}

bool end_install_pool(install_pool* pool, sequential_reason* why) {
  drain_pool(pool);
  stop_workers(pool);
  install_run* run = pool->run;
  reporter at_once;
  for (int i = 0; i < pool->crew_size; ++i) {
    if (!close_staging(&pool->crew[i].run.area, &at_once)) pool->all_ok = false;
    free(pool->crew[i].scratch.data);
  }
  if (pool->crew) delete_array(pool->crew, pool->crew_size);
  if (pool->made_count > 0) remember_made(pool);
  free(pool->made);
  if (run->tally.worker_files > 0 && pool->workers > run->tally.workers)
    run->tally.workers = pool->workers;
  if (why && (pool->workers > 0 || pool->why == SEQUENTIAL_NO_WORKERS)) *why = pool->why;
  end_hand_out(&pool->check);
  free(pool->slots);
  free(pool->item_first);
  free(pool->item_count);
  bool ok = pool->all_ok;
  pool->~install_pool();
  free(pool);
  return ok;
}
