// SPDX-License-Identifier: MIT
#include "src/install/pool.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One file handed out: its names, and what the worker recorded. The main
// thread writes the names before it hands the file out, the worker the
// rest before the file is done.
struct pool_slot {
  const char* source;
  char* dest;  // the destination's full name (owned), rel inside it
  char* rel;
  bool ok;
  bool must_end;
  install_outcome outcome;  // what its install did, for the run's tally
  report_log log;
  file_tail tail;
};

// One worker's own run: the engine's record and the directory memo as the
// main thread made them, its reporter, its transfer memory and its staging
// area (--atomic); no created-files set (no file of the pool names
// another's destination).
struct worker_state {
  copy_run_state copy;
  install_run run;
  transfer_scratch scratch;
};

// What the job of the workers reads.
struct pool_context {
  const install_settings* settings;
  int target_fd;
  pool_slot* slots;
  worker_state* workers;
};

void install_job(void* context, int worker, long item) {
  pool_context* pool = static_cast<pool_context*>(context);
  worker_state* self = &pool->workers[worker];
  pool_slot* slot = &pool->slots[item % pool_ring_size];
  self->copy.report.log = &slot->log;
  slot->tail = {};
  self->run.tail = &slot->tail;
  self->run.must_end = false;
  const destination place = {.full = slot->dest, .dirfd = pool->target_fd, .rel = slot->rel};
  slot->ok = install_one_file(*pool->settings, &self->run, slot->source, place, &slot->outcome);
  slot->must_end = self->run.must_end;
}

// A file the pool installed, kept by the main thread to the end of the pool:
// its destination's name (owned) and what its copy made there, remembered
// in the run's created-files set once no worker runs any more.
struct pool_made {
  char* dest;
  const char* rel;
  created_file file;
};

// Takes back what the worker's file in slot made, so that installing it
// again does what installing it the first time would have: its backup goes
// back under the destination's name; a file made where there was none goes
// (while the name holds it); a file that took an old destination's place
// stays, for the second install replaces it as the first replaced the old
// one. Nothing is reported. True when the old destination is gone with
// nothing in its place: the second install must tell of its removal.
bool take_back(pool_slot* slot, int target_fd) {
  report_log unused;
  reporter quiet{&unused};
  file_tail& tail = slot->tail;
  bool gone = false;
  if (tail.backup_rel) {
    renameat(target_fd, tail.backup_rel, target_fd, slot->rel);
  } else if (!tail.replaced) {
    remove_created(slot->dest, target_fd, slot->rel, &tail.made, &quiet);
  } else {
    struct stat now;
    gone = !tail.made.known ||
           fstatat(target_fd, slot->rel, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
           now.st_dev != tail.made.dev || now.st_ino != tail.made.ino;
  }
  drop_reports(&unused);
  drop_reports(&slot->log);
  return gone;
}

// Whether the file of slot failed for lack of space or quota.
bool out_of_space(const pool_slot& slot) {
  return !slot.ok && log_has_error(slot.log, ENOSPC, EDQUOT);
}

// The main thread's side of a batch of files done, slots first..last (ring
// positions of consecutive items) in order: the directory's sync (dir_fd)
// once for all of them that reached their last steps, then their metalog
// lines in one write; each step's failure is reported in the file's own log
// where its message belongs.
void finish_tails(const install_settings& settings, pool_slot* slots, long first, long end,
                  int dir_fd) {
  if (settings.sync_data) {
    bool pending = false;
    for (long i = first; i < end; ++i) pending = pending || slots[i % pool_ring_size].tail.pending;
    if (pending && (dir_fd < 0 || fsync(dir_fd) != 0)) {
      int error_number = dir_fd < 0 ? EBADF : errno;
      for (long i = first; i < end; ++i) {
        pool_slot* slot = &slots[i % pool_ring_size];
        if (!slot->tail.pending) continue;
        // Its --debug line stays unprinted, as after a failed sync.
        drop_reports(&slot->log, slot->tail.mark);
        reporter to{&slot->log};
        report_error_owning(&to, error_number, N_("cannot synchronize %s"),
                            directory_part(slot->dest));
        slot->ok = false;
        slot->tail.pending = false;
      }
    }
  }
  if (!settings.log) return;
  // The lines, built here in operand order, one after another in one text.
  // A file whose line cannot be made or written gets no --debug line: the
  // messages after its mark go, the metalog's message takes their place.
  long count = end - first;
  metalog_line* lines = new_array<metalog_line>(count);
  if (!lines) memory_exhausted();
  size_t* ends = static_cast<size_t*>(checked_malloc(sizeof(size_t) * count));
  int* errors = static_cast<int*>(checked_malloc(sizeof(int) * count));
  long* of = static_cast<long*>(checked_malloc(sizeof(long) * count));
  int made = 0;
  size_t length = 0;
  for (long i = first; i < end; ++i) {
    pool_slot* slot = &slots[i % pool_ring_size];
    if (!slot->tail.pending) continue;
    report_log why;
    reporter to{&why};
    if (!slot->tail.facts.taken ||
        !make_file_line(settings.log, slot->dest, slot->tail.facts, &lines[made], &to)) {
      drop_reports(&slot->log, slot->tail.mark);
      for (int k = 0; k < why.count; ++k) slot->log.entries[slot->log.count++] = why.entries[k];
      why.count = 0;
      slot->ok = false;
      continue;
    }
    length += lines[made].length;
    ends[made] = length;
    of[made++] = i;
  }
  char* text = static_cast<char*>(checked_malloc(length + 1));
  for (int k = 0; k < made; ++k) {
    size_t start = k == 0 ? 0 : ends[k - 1];
    memcpy(text + start, lines[k].text, lines[k].length);
  }
  append_lines(settings.log, text, ends, made, errors);
  for (int k = 0; k < made; ++k) {
    if (errors[k] == 0) continue;
    pool_slot* slot = &slots[of[k] % pool_ring_size];
    drop_reports(&slot->log, slot->tail.mark);
    reporter to{&slot->log};
    report_error(&to, errors[k], N_("cannot write metalog %s"), settings.log->name);
    ++settings.log->failures;
    slot->ok = false;
  }
  free(text);
  free(of);
  free(errors);
  free(ends);
  delete_array(lines, count);
}

}  // namespace

int install_with_workers(const install_settings& settings, install_run* run, int workers,
                         const char* target_dir, int target_fd, char* const* sources, int count,
                         bool* all_ok, sequential_reason* why, bool* removed) {
  sequential_reason unused;
  if (!why) why = &unused;
  *why = SEQUENTIAL_NO_WORKERS;
  struct stat target;
  if (fstat(target_fd, &target) != 0) return 0;
  hand_out_check check;
  bool checking = start_hand_out(&check, count, settings.copy.backup_type != BACKUP_NONE);
  pool_slot* slots = static_cast<pool_slot*>(calloc(pool_ring_size, sizeof(pool_slot)));
  const int crew_size = workers;
  worker_state* crew = new_array<worker_state>(crew_size);
  pool_made* made = static_cast<pool_made*>(calloc(count, sizeof(pool_made)));
  char* first_rel = nullptr;
  char* first = nullptr;
  hand_out_verdict verdict = HELD_NO_MEMORY;
  if (checking && slots && crew && made) {
    verdict = may_hand_out(&check, sources[0], target, final_component(sources[0]));
    if (verdict == HAND_OUT)
      first = join_dir_and_name(target_dir, final_component(sources[0]), &first_rel, true);
  }
  // The first file may not be handed out: the pool is not started at all.
  bool started = first != nullptr;
  if (started) {
    // What the workers read of the run is settled here: the destination
    // directory's memo (as the first file would make it), the library that
    // resets access control lists where new files may inherit one or the
    // mode has bits beyond the permissions, and the policy's labeling
    // handle.
    learn_dest_directory({.full = first, .dirfd = target_fd, .rel = first_rel}, &run->dir);
    if (run->dir.default_acl || (settings.file_mode & ~(S_IRWXU | S_IRWXG | S_IRWXO)))
      acl_library_functions();
    if (settings.selinux_on && settings.relabel_with_policy) shared_label_handle();
    for (int i = 0; i < workers; ++i) {
      worker_state* w = &crew[i];
      w->scratch.data = static_cast<char*>(aligned_alloc(getpagesize(), transfer_scratch_size));
      if (!w->scratch.data) {
        workers = i;
        break;
      }
      w->scratch.size = transfer_scratch_size;
      w->copy.refused_clones = run->copy->refused_clones;
      w->copy.scratch = &w->scratch;
      w->run.copy = &w->copy;
      w->run.dir = run->dir;
    }
  }
  pool_context context = {&settings, target_fd, slots, crew};
  ordered_pool* pool =
      started && workers > 0 ? start_ordered_pool(workers, pool_ring_size, install_job, &context)
                             : nullptr;
  if (!pool) {
    if (checking && verdict != HAND_OUT) *why = reason_for(verdict);
    free(first);
    for (int i = 0; i < workers && crew; ++i) free(crew[i].scratch.data);
    if (crew) delete_array(crew, crew_size);
    end_hand_out(&check);
    free(slots);
    free(made);
    return 0;
  }
  *why = SEQUENTIAL_NOT;
  // The directory the files go to, for its sync.
  int dir_fd = -1;
  if (settings.sync_data) {
    const char* base;
    dir_fd = open_dest_directory({.full = first, .dirfd = target_fd, .rel = first_rel}, &base);
  }

  // Hand out files in order while each may go, at most a ring ahead of the
  // files taken back; take each one back in order as it is done, the files
  // done by then as one batch.
  int decided = 0, reported = 0;
  bool stopped = false;
  long undo_from = -1;  // the first file to take back, or -1
  for (;;) {
    while (!stopped && decided < count && pool_has_room(pool)) {
      char* rel;
      char* dest = decided == 0 ? first : nullptr;
      if (decided == 0) {
        rel = first_rel;
      } else {
        const char* final = final_component(sources[decided]);
        verdict = may_hand_out(&check, sources[decided], target, final);
        if (verdict == HAND_OUT) {
          dest = join_dir_and_name(target_dir, final, &rel, true);
          if (!dest) verdict = HELD_NO_MEMORY;
        }
      }
      if (!dest) {
        *why = reason_for(verdict);
        stopped = true;
        break;
      }
      pool_slot* slot = &slots[decided % pool_ring_size];
      slot->source = sources[decided];
      slot->dest = dest;
      slot->rel = rel;
      hand_out_item(pool);
      ++decided;
    }
    long item = wait_next_item(pool);
    if (item < 0) break;
    // The batch: this file and the ones after it done by now, up to the
    // first that ran out of space.
    // (A file that ends the run ends the batch too.)
    long end = item;
    while (end < decided && pool_item_done(pool, end) &&
           !out_of_space(slots[end % pool_ring_size])) {
      bool ends = slots[end % pool_ring_size].must_end;
      ++end;
      if (ends) break;
    }
    if (end < decided && pool_item_done(pool, end) && end == item) {
      // The first file to go back: it and the files after it.
      undo_from = end;
      *why = SEQUENTIAL_OUT_OF_SPACE;
      break;
    }
    finish_tails(settings, slots, item, end, dir_fd);
    for (long i = item; i < end; ++i) {
      pool_slot* slot = &slots[i % pool_ring_size];
      print_report_log(&slot->log);
      count_file(&run->tally, slot->ok, slot->outcome);
      if (!slot->ok) *all_ok = false;
      made[reported] = {slot->dest, slot->rel, slot->tail.made};
      free(slot->tail.backup_rel);
      ++reported;
      take_back_item(pool);
      if (slot->must_end) {
        run->must_end = true;
        *why = SEQUENTIAL_RUN_ENDED;
        undo_from = i + 1;
        break;
      }
    }
    if (undo_from >= 0) break;
  }

  // The workers finish what they were handed (the files to be taken back
  // among them) and stop.
  finish_ordered_pool(pool);
  if (undo_from >= 0) {
    for (long i = undo_from; i < decided; ++i) {
      pool_slot* slot = &slots[i % pool_ring_size];
      bool gone = take_back(slot, target_fd);
      if (removed) removed[i] = gone;
      free(slot->tail.backup_rel);
      free(slot->dest);
    }
  }
  if (dir_fd >= 0) close(dir_fd);
  reporter at_once;
  for (int i = 0; i < workers; ++i) {
    if (!close_staging(&crew[i].run.area, &at_once)) *all_ok = false;
    free(crew[i].scratch.data);
  }
  delete_array(crew, crew_size);
  // The files after the pool go the sequential way, which must know what
  // the pool made, as if it had made those files itself. Remembered only
  // now: running out of memory here ends the run with no worker busy.
  for (int i = 0; i < reported; ++i) {
    if (reported < count) remember_created(run->copy->created_files, target_fd, made[i].rel,
                                           &made[i].file);
    free(made[i].dest);
  }
  run->tally.worker_files += reported;
  if (reported > 0 && workers > run->tally.workers) run->tally.workers = workers;
  end_hand_out(&check);
  free(slots);
  free(made);
  return reported;
}
