// SPDX-License-Identifier: MIT
#include "src/install/install_file.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/copy/transfer.h"
#include "src/install/compare.h"
#include "src/install/dest_dir.h"
#include "src/install/finish.h"
#include "src/install/metalog.h"
#include "src/install/report.h"
#include "src/install/settings.h"
#include "src/install/staging.h"

namespace {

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

// Sources up to this size are copied by the plain way under the
// destination's name: the copy fills them in one transfer block, one call
// after the creation, and an unnamed file named afterwards costs more than
// the copy (on ext4 a quarter more time for a 4 KiB file, and the unnamed
// files of parallel workers wait for each other). A backup is never made of
// such a file's partial copy: with a backup the file is unnamed whatever its
// size.
constexpr off_t named_copy_max = static_cast<off_t>(transfer_scratch_size);

// Whether dest is a plain name in its directory that the plain way gives its
// new file (source of status source) once it is finished: no directory
// part, not empty, "." or ".."; a source larger than named_copy_max, or any
// with a backup.
bool named_at_end(const destination& dest, const struct stat& source, bool backup) {
  return !strchr(dest.rel, '/') && atomic_name_usable(dest) &&
         (backup || source.st_size > named_copy_max);
}

// Gives the plain way's finished file (*copied: unnamed, or in run's private
// directory) dest's name, which the old file has freed (a name another
// process took since is not replaced); the private name then goes. False
// after the diagnostic a failed exclusive creation gives.
bool name_new_file(install_run* run, const destination& dest, copy_outcome* copied,
                   reporter* to) {
  int private_dir = run->area.private_dir.get();
  int linked = copied->unnamed
                   ? link_unnamed_file(copied->file.fd.get(), dest.dirfd, dest.rel,
                                       &run->copy->empty_path_refused)
                   : linkat(private_dir, dest.rel, dest.dirfd, dest.rel, 0);
  if (linked != 0) {
    report_name_taken(dest.full, dest.dirfd, dest.rel, errno, to);
    return false;
  }
  if (!copied->unnamed) unlinkat(private_dir, dest.rel, 0);
  copied->unnamed = false;
  return true;
}

// The finishing steps of the installed file (*fd, with *status), their facts
// noted in *outcome; with a metalog, *facts are then taken from the
// descriptor while the file is open (a failure there is reported, and the
// facts stay untaken). True when the steps succeeded.
bool finish_installed(const install_settings& settings, const finish_target& target,
                      const struct stat& source_status, unique_fd* fd, struct stat* status,
                      install_outcome* outcome, metalog_facts* facts, reporter* to,
                      finish_result* result = nullptr) {
  finish_result own;
  finish_result& finished = result ? *result : own;
  bool ok = finish_file(settings, target, source_status, fd, status, &finished, to);
  outcome->stripped = finished.stripped;
  outcome->relabeled = finished.relabeled;
  outcome->owner_refused = finished.owner_refused;
  if (ok && settings.log) take_file_facts(*settings.log, target.full, fd->get(), facts, to);
  return ok;
}

// The last steps once the file has its name: with --sync its directory
// (dir_fd, or -1: opened here) is synchronized, then the metalog's line and
// the --debug line (backup: the backup's name, a heap block taken over, or
// null) go out, in that order, so that a file the metalog fails gets no
// --debug line. True when all of them did. A worker's file (run->tail)
// records its --debug line and leaves the rest to the main thread, which
// drops that line when the rest fails.
bool conclude(const install_settings& settings, install_run* run, const char* source,
              const destination& dest, int dir_fd, const install_outcome& outcome, char* backup,
              const metalog_facts& facts, reporter* to) {
  if (file_tail* tail = run->tail) {
    tail->pending = true;
    tail->mark = to->log ? to->log->count : 0;
    tail->facts = facts;
    if (settings.debug) report_debug_line(to, source, dest.full, outcome, backup);
    else free(backup);
    return true;
  }
  metalog_line line;
  if ((settings.sync_data && !sync_dest_directory(dir_fd, dest, to)) ||
      (settings.log && !(facts.taken && make_file_line(settings.log, dest.full, facts, &line, to) &&
                         append_line(settings.log, line, to)))) {
    free(backup);
    return false;
  }
  if (settings.debug) report_debug_line(to, source, dest.full, outcome, backup);
  else free(backup);
  return true;
}

// Notes the file made under dest's name: for the main thread (run->tail),
// or in the run's created-files set.
void note_made(install_run* run, const destination& dest, const created_file& made) {
  if (run->tail) run->tail->made = made;
  else remember_created(run->copy->created_files, dest.dirfd, dest.rel, &made);
}

}  // namespace

bool install_one_file(const install_settings& settings, install_run* run, const char* source,
                      const destination& dest, install_outcome* outcome) {
  install_outcome unused;
  if (!outcome) outcome = &unused;
  *outcome = {};
  reporter* to = &run->copy->report;

  unique_fd kept;
  struct stat kept_status;
  // A link is made afresh: its contents are the source's.
  const bool linking = settings.link.kind != LINK_NONE;
  if (settings.skip_if_same && !linking &&
      already_identical(settings, source, dest, &kept, &kept_status, &outcome->differed)) {
    // The name was compared with the file just now. No times to give: -C
    // excludes -p.
    const finish_target target = {.full = dest.full, .strip_name = dest.full, .strip_dir = -1,
                                  .dirfd = dest.dirfd, .rel = dest.rel, .in_place = true,
                                  .look_first = false, .mode_done = false};
    const struct stat no_source = {};
    outcome->left_identical = true;
    metalog_facts facts;
    return finish_installed(settings, target, no_source, &kept, &kept_status, outcome, &facts,
                            to) &&
           conclude(settings, run, source, dest, -1, *outcome, nullptr, facts, to);
  }

  copy_source opened;
  if (!open_source(source, &opened, to)) return false;

  // The one pipeline, placed in place or staged (--atomic: unnamed, or in the
  // private directory). The plain way gives a plain name its new file only
  // once it is finished: the file is made unnamed in the destination's
  // directory, or, for a strip program where another user could change names
  // there, in a private directory, and the old file makes room as in place.
  const bool staged = settings.atomic && atomic_name_usable(dest);
  // A link is made under its name at once.
  const bool at_end = !staged && !linking &&
                      named_at_end(dest, opened.status, settings.copy.backup_type != BACKUP_NONE);
  destination place = dest;
  const shared_dir_memo& dir = staged ? shared_dir_memo{} : learn_dest_directory(dest, &run->dir);
  // The strip program works in a private directory where another user could
  // change names, whatever the file's size.
  const bool strip_apart = !staged && !linking && !strchr(dest.rel, '/') &&
                           atomic_name_usable(dest) && settings.strip_after_copy && dir.shared;
  // The metalog's digest is read through the new file's descriptor.
  placement where = {.stage_dirfd = -1, .create_mode = settings.create_mode,
                     .acl_possible = dir.default_acl,
                     .readable = settings.log && settings.log->digest};
  bool mode_done = false;
  if (staged) {
    // A link is made under a name, in the private directory.
    if (!prepare_staging(source, dest, settings.copy.verbose, settings.strip_after_copy || linking,
                         settings.copy.backup_type != BACKUP_NONE, &run->area, &place, to))
      return false;
    where.stage_dirfd = run->area.private_dir ? run->area.private_dir.get() : -1;
    where.unnamed = run->area.unnamed;
    mode_done = final_mode_at_creation(settings);
    if (mode_done) where.create_mode = settings.file_mode;
  } else if (strip_apart) {
    // Only the private directory: the old file and the name stay dest's.
    destination unused;
    if (!prepare_staging(source, dest, settings.copy.verbose, true, false, &run->area, &unused,
                         to))
      return false;
    where.stage_dirfd = run->area.private_dir.get();
    where.frees_name = true;
  } else if (at_end) {
    where.unnamed = true;
    where.frees_name = true;
  }

  char* text = nullptr;
  if (linking) {
    where.link = settings.link.kind;
    where.link_text = text = link_text(settings.link, source, dest.full, settings.working_dir);
  }
  copy_outcome copied;
  int context_errno;
  bool made = copy_path(&opened, place, where, settings.copy, run->copy, &copied, &context_errno);
  free(text);
  // In place without a backup, an old destination is gone from here on,
  // whatever becomes of the copy (the main thread must know that of a
  // worker's file).
  if (run->tail) run->tail->replaced = copied.dest_removed;
  if (!made) {
    if (context_errno != 0) {
      // The run ends here (a backup stays where it is); a private directory
      // and the partial file in it go first.
      if (staged || strip_apart) close_staging(&run->area, to);
      report_error(to, context_errno, N_("failed to restore the default file creation context"),
                   nullptr);
      run->must_end = true;
    }
    return false;
  }
  outcome->method = copied.file.method;
  outcome->backed_up = copied.backup_rel != nullptr;
  outcome->bytes = opened.status.st_size;
  // Known by the new file's descriptor status, not by its name, which may
  // reach another file later (the plain way names it at the end).
  if (!staged) note_made(run, place, identity_of(copied.file));

  // Where the new file is now: in the private directory, unnamed, or under
  // dest's name.
  const bool in_private = where.stage_dirfd >= 0 && !where.unnamed;
  const int private_dir = in_private ? where.stage_dirfd : -1;
  // A strip program that is given dest's name needs the name first.
  if (at_end && copied.unnamed && settings.strip_after_copy &&
      !name_new_file(run, place, &copied, to)) {
    abandon_copy(place, where, &copied, false, to);
    return false;
  }
  const bool named_in_place = !staged && !in_private && !copied.unnamed;
  const finish_target target = {
      .full = dest.full,
      // In the private directory the strip program works there, on the
      // file's name in it.
      .strip_name = in_private ? place.rel : dest.full, .strip_dir = private_dir,
      // An unnamed file is reached by its descriptor alone (never stripped:
      // its name is never looked at).
      .dirfd = in_private ? private_dir : place.dirfd, .rel = place.rel,
      // Only install can reach the private directory or the unnamed file;
      // another user the destination's name only where it may change names
      // in its directory.
      .in_place = named_in_place, .look_first = named_in_place && dir.shared,
      .mode_done = mode_done};
  struct stat status = copied.file.status;
  metalog_facts facts;
  // A link gets no mode, owner, times or strip of its own (a hard one is
  // the source itself); the metalog records it as it is.
  finish_result finished;
  bool ok = true;
  if (!linking)
    ok = finish_installed(settings, target, opened.status, &copied.file.fd, &status, outcome,
                          &facts, to, &finished);
  else if (settings.log)
    take_file_facts(*settings.log, dest.full, copied.file.fd.get(), &facts, to);
  // A failed step leaves an in-place file where it is (one the plain way
  // has not named yet gets its name); a staged one goes, and so does one
  // whose strip program failed.
  if (!ok && (staged || (!named_in_place && !finished.keep))) {
    abandon_copy(place, where, &copied, false, to);
    return false;
  }
  // Named first, then closed as a file made under its name is (a failing
  // close takes it back).
  if ((at_end || strip_apart) && !named_in_place && !name_new_file(run, place, &copied, to)) {
    abandon_copy(place, where, &copied, false, to);
    return false;
  }
  if (ok && !close_copy(place, where, &copied, settings.copy.verbose, to)) return false;

  if (ok && staged) {
    bool by_rename = false;
    if (!publish_staged(&run->area, place, copied.file.fd.get(), copied.dest_existed,
                        &by_rename, to)) {
      abandon_copy(place, where, &copied, false, to);
      return false;
    }
    outcome->published = by_rename ? PUBLISHED_BY_RENAME : PUBLISHED_BY_LINK;
    // Named now: closing it (its lock goes with it) can lose nothing that
    // the close of its duplicate did not report.
    copied.file.fd.reset();
    note_made(run, place, {true, status.st_dev, status.st_ino});
  }
  if (ok) {
    // The backup's name for the --debug line, which may outlive this call.
    char* backup = copied.backup_full;
    copied.backup_full = nullptr;
    ok = conclude(settings, run, source, dest, staged ? place.dirfd : -1, *outcome, backup, facts,
                  to);
  }
  // A backup that stays is the main thread's to take back, if need be.
  if (run->tail) {
    run->tail->replaced = copied.dest_existed && !copied.backup_rel;
    run->tail->backup_rel = copied.backup_rel;
    copied.backup_rel = nullptr;
  }
  release_outcome(&copied);
  return ok;
}
