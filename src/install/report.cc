// SPDX-License-Identifier: MIT
#include "src/install/report.h"

#include <stdio.h>

#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"

namespace {

// Between two phrases of the line.
constexpr char separator[] = ", ";

// The phrase for how the data of a copy came (null for none).
const char* method_phrase(copy_method method) {
  // COPY_NONE, like a value with no case here, leaves the switch for the null return.
  // print_debug_line tests for that null, so such a file gets no copy phrase and no stray
  // separator.
  switch (method) {
    case COPY_CLONED:
      return _("cloned");
    case COPY_IN_KERNEL:
      return _("copied in the kernel");
    case COPY_HOLES:
      return _("copied hole by hole");
    case COPY_READ_WRITE:
      return _("read and written");
    case COPY_NONE:
      break;
  }
  return nullptr;
}

// The phrases of what -C found different, in the order of the line.
struct difference_phrase {
  // Tested with & against outcome.differed, so several entries can match for one file.
  compare_difference bit;
  const char* phrase;  // marked with N_(), translated when printed
};
// The order of the entries is the order of the printed phrases, whatever the values of the bits. A
// bit with no entry here would print nothing.
constexpr difference_phrase difference_phrases[] = {
    {DIFFERED_NO_DEST, N_("no destination to compare")},
    {DIFFERED_UNREAD, N_("could not be compared")},
    {DIFFERED_TYPE, N_("type differed")},
    {DIFFERED_SPECIAL, N_("not compared: set-ID or sticky bit")},
    {DIFFERED_SIZE, N_("size differed")},
    {DIFFERED_MODE, N_("mode differed")},
    {DIFFERED_OWNER, N_("owner differed")},
    {DIFFERED_GROUP, N_("group differed")},
    {DIFFERED_CONTEXT, N_("context differed")},
    {DIFFERED_CONTENTS, N_("contents differed")},
};

// The words of the summary line for why a run went one after another.
const char* sequential_phrase(sequential_reason reason) {
  switch (reason) {
    case SEQUENTIAL_FORM:
      return _("one destination file");
    case SEQUENTIAL_JOBS:
      // Not marked for translation: it is the option as the user types it.
      return "--jobs=1";
    case SEQUENTIAL_ONE_FILE:
      return _("one file");
    case SEQUENTIAL_FEW_FILES:
      return _("too few files for workers");
    case SEQUENTIAL_DEPENDENT:
      return _("a source could depend on an earlier file");
    case SEQUENTIAL_NO_WORKERS:
      return _("no worker could be started");
    case SEQUENTIAL_ONE_PROCESSOR:
      return _("one processor");
    case SEQUENTIAL_OUT_OF_SPACE:
      return _("a file ran out of space");
    case SEQUENTIAL_RUN_ENDED:
      return _("a file ended the run");
    case SEQUENTIAL_NOT:
      break;
  }
  // Not null, unlike method_phrase: print_run_summary hands the result to %s without testing it.
  return "";
}

// Writes phrase, after the separator unless it is the first of the line.
void put_phrase(const char* phrase, bool* first) {
  // The flag belongs to the caller and is shared by the whole line, so any phrase may be missing
  // and the next one printed still knows whether a separator is due.
  if (!*first) fputs(separator, stdout);
  fputs(phrase, stdout);
  *first = false;
}

// The facts of an outcome in the numbers of a report entry: numbers[0] the
// copy method, numbers[1] the flags below, the publish kind above them and
// what -C found different above that.
enum outcome_flag : long {
  // Bits 0 to 3 hold the four flags, bits 4 to 7 the publish kind, and bit 8 upwards the
  // differences. A file backed up and published by rename, with nothing found different, gives 2 |
  // (1 << 4) = 18.
  OUTCOME_NONE = 0,
  OUTCOME_LEFT_IDENTICAL = 1,
  OUTCOME_BACKED_UP = 2,
  OUTCOME_STRIPPED = 4,
  OUTCOME_RELABELED = 8,
  // The two shifts are bit counts, not flags to be ORed in; this one merely has the same value as
  // OUTCOME_STRIPPED. A fifth flag would need both shifts raised.
  OUTCOME_PUBLISH_SHIFT = 4,
  OUTCOME_DIFFERED_SHIFT = 8,  // the compare_difference bits above the publish kind
};

// Undoes the packing of report_debug_line, so the two must change together. The fields bytes and
// owner_refused are not carried and keep their defaults, which is enough because print_debug_line
// reads neither.
void print_recorded_debug_line(const report_entry& e) {
  long flags = e.numbers[1];
  install_outcome outcome;
  outcome.method = static_cast<copy_method>(e.numbers[0]);
  outcome.left_identical = flags & OUTCOME_LEFT_IDENTICAL;
  outcome.backed_up = flags & OUTCOME_BACKED_UP;
  outcome.stripped = flags & OUTCOME_STRIPPED;
  outcome.relabeled = flags & OUTCOME_RELABELED;
  // The mask is (1 << (8 - 4)) - 1 = 15, which cuts off the difference bits above. For 18, 18 >> 4
  // = 1, and 1 & 15 = 1 is PUBLISHED_BY_RENAME.
  outcome.published = static_cast<publish_kind>((flags >> OUTCOME_PUBLISH_SHIFT) &
                                                 ((1 << (OUTCOME_DIFFERED_SHIFT -
                                                         OUTCOME_PUBLISH_SHIFT)) - 1));
  // The topmost field, so the shift alone isolates it and no mask is needed.
  outcome.differed = static_cast<unsigned>(flags >> OUTCOME_DIFFERED_SHIFT);
  print_debug_line(e.names[0], e.names[1], outcome, e.names[2]);
}

}  // namespace

// Packs the outcome into the entry's plain numbers instead of printing it, and names
// print_recorded_debug_line as the function that turns the entry back into a line.
void report_debug_line(reporter* to, const char* source, const char* dest,
                       const install_outcome& outcome, char* backup) {
  report_entry entry;
  entry.print = print_recorded_debug_line;
  entry.names[0] = source;
  entry.names[1] = dest;
  // The backup sits in names to be printed and in owned to be released; source and dest are
  // entered in names only. The caller must not free backup after this call.
  entry.names[2] = entry.owned[0] = backup;
  entry.numbers[0] = outcome.method;
  // The publish kind and the differences are widened to long before their shifts, so that the
  // shift is done in the type of the packed number.
  entry.numbers[1] = (outcome.left_identical ? OUTCOME_LEFT_IDENTICAL : OUTCOME_NONE) |
                     (outcome.backed_up ? OUTCOME_BACKED_UP : OUTCOME_NONE) |
                     (outcome.stripped ? OUTCOME_STRIPPED : OUTCOME_NONE) |
                     (outcome.relabeled ? OUTCOME_RELABELED : OUTCOME_NONE) |
                     (static_cast<long>(outcome.published) << OUTCOME_PUBLISH_SHIFT) |
                     (static_cast<long>(outcome.differed) << OUTCOME_DIFFERED_SHIFT);
  report(to, entry);
}

void print_debug_line(const char* source, const char* dest, const install_outcome& outcome,
                      const char* backup) {
  // The names take different slots of quoted, 0 and 1, as both texts are needed by the same
  // printf; the backup takes slot 2.
  printf("%s: %s -> %s: ", invocation_name, quoted(0, source), quoted(1, dest));
  bool first = true;
  for (const difference_phrase& d : difference_phrases)
    if (outcome.differed & d.bit) put_phrase(_(d.phrase), &first);
  if (outcome.left_identical) put_phrase(_("left alone as identical"), &first);
  if (const char* how = method_phrase(outcome.method)) put_phrase(how, &first);
  // Needs both the flag and the name. The separator is written by hand because put_phrase takes a
  // finished phrase, while this one has a name to fill in.
  if (outcome.backed_up && backup) {
    if (!first) fputs(separator, stdout);
    printf(_("backed up to %s"), quoted(2, backup));
    first = false;
  }
  if (outcome.stripped) put_phrase(_("stripped"), &first);
  if (outcome.relabeled) put_phrase(_("relabeled"), &first);
  if (outcome.published == PUBLISHED_BY_RENAME) put_phrase(_("published by rename"), &first);
  if (outcome.published == PUBLISHED_BY_LINK) put_phrase(_("published by link"), &first);
  // Printed even when no phrase applied, so the line always ends.
  putchar('\n');
}

// Failure is tested first: with ok false, the file counts as failed even if left_identical is set.
// Each call raises exactly one of the three counts, which print_run_summary relies on when it adds
// them up.
void count_file(run_tally* tally, bool ok, const install_outcome& outcome) {
  if (!ok) {
    ++tally->failed;
  } else if (outcome.left_identical) {
    ++tally->left_alone;
  } else {
    ++tally->installed;
    tally->bytes += static_cast<uintmax_t>(outcome.bytes);
  }
  // Outside the branches, because a file that failed may be the one whose change of owner was
  // refused.
  hint_owner_once(tally, outcome.owner_refused);
}

void hint_owner_once(run_tally* tally, bool refused) {
  if (!refused || tally->owner_hint_given) return;
  // Status 0 makes error return rather than exit, so the run goes on. The message is passed
  // through %s so that a percent sign in a translation is not taken for a conversion.
  error(0, 0, "%s",
        _("hint: only a privileged user may give a file another owner or group; -U with "
          "-M FILE records them in FILE instead"));
  tally->owner_hint_given = true;
}

void print_run_summary(const run_tally& tally, double seconds, sequential_reason why) {
  printf("%s: ", invocation_name);
  printf(_("summary: files installed %d, left alone %d, failed %d; bytes %ju; seconds %.3f; "),
         tally.installed, tally.left_alone, tally.failed, tally.bytes, seconds);
  const int files = tally.installed + tally.left_alone + tally.failed;
  // With 6 files, 6 by workers gives the short form; 4 by workers and a reason gives "workers N
  // for 4 files"; 0 by workers gives the last form. The short form also covers 4 of 6 when why is
  // SEQUENTIAL_NOT, as there is no reason to print.
  if (tally.worker_files > 0 && (tally.worker_files == files || why == SEQUENTIAL_NOT))
    printf(_("workers %d\n"), tally.workers);
  else if (tally.worker_files > 0)
    printf(_("workers %d for %d files, the others one after another (%s)\n"), tally.workers,
           tally.worker_files, sequential_phrase(why));
  else
    printf(_("one after another (%s)\n"), sequential_phrase(why));
}
