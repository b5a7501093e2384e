// SPDX-License-Identifier: MIT
// End-to-end fault sweeps of install: for the plain way and --atomic, and a
// few option sets, each system call on the install path is failed in turn at
// its first, second, third … call (one failure per run) until a run fails
// nothing, and every run must leave things in a state a user can rely on:
// - exit status 0 and the complete new file, or exit status 1 and a
//   diagnostic that names an operand (the source, the destination as given,
//   one of its leading directories or the directory it is in) or the
//   private directory that could not be removed;
// - the destination holds the old file or the complete new one (--atomic
//   and -b), or for the plain way the old file, no file or the complete new
//   data: never a short or wrong copy;
// - no private directory (".install-*") left; a backup only where -b asked
//   for one and the run succeeded;
// - the source, and everything beside the scratch directory, unchanged.
// No count of the calls install makes is written down: the sweep finds where
// each call's failures are by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/fault_sweep.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using strings = std::vector<std::string>;
using install_e2e::status_of;

// The calls swept: opens, status calls, data, attributes, names, directories,
// synchronization and the random bytes of the private directory's name.
const char* const swept_calls[] = {
    "open",     "openat",   "stat",      "lstat",    "fstat",  "fstatat", "statx",
    "read",     "write",    "copy_file_range",       "fchmod", "fchown",  "futimens",
    "unlink",   "unlinkat", "rename",    "renameat", "renameat2",         "link",
    "linkat",   "mkdir",    "mkdirat",   "fsync",    "getrandom",
};

// What the destination's name holds before the run.
enum class old_file {
  none,       // nothing: a fresh destination
  different,  // a shorter file of other bytes
  identical,  // the same bytes and mode as the copy will have (-C keeps it)
  same_size,  // as many bytes as the source, the last one different
};

struct option_set {
  const char* name;
  strings options;
  const char* dest;  // the destination operand, relative to the scratch directory
  old_file old;
  bool needs_root;   // gives a file away
};

const option_set option_sets[] = {
    {"plain", {}, "o", old_file::different, false},
    {"backup", {"-b"}, "o", old_file::different, false},
    {"compare_kept", {"-C"}, "o", old_file::identical, false},
    {"compare_copied", {"-C"}, "o", old_file::same_size, false},
    {"preserve_times", {"-p"}, "o", old_file::different, false},
    {"owner", {"-o", "nobody"}, "o", old_file::different, true},
    {"sync", {"--sync"}, "o", old_file::different, false},
    {"leading_dirs_fresh", {"-D"}, "dd/x/o", old_file::none, false},
    {"leading_dirs_existing", {"-D"}, "dd/x/o", old_file::different, false},
    {"strip_preserve_times", {"-p", "-s", "--strip-program=true"}, "o", old_file::different,
     false},
};

// The source's bytes: several transfer blocks, so that a copy cut short shows.
const std::string& new_data() {
  static const std::string data = [] {
    std::string d(300000, 0);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + i % 23);
    return d;
  }();
  return data;
}

const struct timespec source_time = {1000000000, 0};

std::string old_data(old_file old) {
  switch (old) {
    case old_file::different: return "old\n";
    case old_file::identical: return new_data();
    case old_file::same_size: {
      std::string d = new_data();
      d.back() = '#';
      return d;
    }
    case old_file::none: break;
  }
  return "";
}

// The directory part of a name ("." for none) and its leading directories.
std::string directory_of(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

// One run's layout: root/ holds the scratch directory w/ (the working
// directory: the source s and the destination) and, beside it, a file and a
// directory that no run may touch.
struct layout {
  e2e::temp_dir root;
  std::string work = root / "w";
  explicit layout(const option_set& set) {
    EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
    e2e::write_file(root / "outside", "outside\n", 0600);
    EXPECT_EQ(mkdir((root / "outside-dir").c_str(), 0755), 0);
    e2e::write_file(root / "outside-dir/f", "outside\n", 0644);
    e2e::write_file(work + "/s", new_data(), 0644);
    const struct timespec times[2] = {source_time, source_time};
    EXPECT_EQ(utimensat(AT_FDCWD, (work + "/s").c_str(), times, 0), 0);
    std::string dest = work + "/" + set.dest;
    if (set.old != old_file::none) {
      for (size_t at = 0; (at = std::string(set.dest).find('/', at)) != std::string::npos; ++at)
        EXPECT_EQ(mkdir((work + "/" + std::string(set.dest).substr(0, at)).c_str(), 0755), 0);
      e2e::write_file(dest, old_data(set.old), set.old == old_file::different ? 0644 : 0755);
    }
  }
  // Everything but the scratch directory.
  fault_sweep::snapshot outside() const {
    fault_sweep::snapshot s = fault_sweep::take_snapshot(root.path);
    for (auto it = s.begin(); it != s.end();)
      it = it->first == "w" || it->first.compare(0, 2, "w/") == 0 ? s.erase(it) : std::next(it);
    return s;
  }
};

// Entries of dir (sorted).
strings entries_of(const std::string& dir) {
  strings names;
  fault_sweep::snapshot s = fault_sweep::take_snapshot(dir);
  for (const auto& [name, state] : s)
    if (!name.empty() && name.find('/') == std::string::npos) names.push_back(name);
  return names;
}

// Whether a diagnostic names name, in either quoting style.
bool names(const std::string& err, const std::string& name) {
  return err.find("'" + name + "'") != std::string::npos ||
         err.find("\u2018" + name + "\u2019") != std::string::npos;
}

struct violation {
  std::string invariant;  // status, message, destination, private-directory, backup,
                          // entries, source, outside
  std::string detail;
};

// Checks one run against the invariants; the violations found.
std::vector<violation> check_run(const option_set& set, bool atomic, const layout& l,
                                 const fault_sweep::snapshot& outside_before,
                                 const e2e::run_result& r) {
  std::vector<violation> found;
  auto fail = [&](const char* invariant, const std::string& detail) {
    found.push_back({invariant, detail});
  };
  const std::string dest_name = set.dest;
  const std::string dest = l.work + "/" + dest_name;
  const std::string backup = dest + "~";
  const bool had_old = set.old != old_file::none;
  const bool backing_up =
      std::find(set.options.begin(), set.options.end(), "-b") != set.options.end();
  const bool preserving =
      std::find(set.options.begin(), set.options.end(), "-p") != set.options.end();

  struct stat d = status_of(dest);
  const bool is_file = S_ISREG(d.st_mode);
  const std::string held = is_file ? e2e::read_file(dest) : "";
  const bool complete = is_file && held == new_data();
  const bool old_kept = had_old && is_file && held == old_data(set.old);

  // A private directory that cannot be removed at the end is named itself;
  // the file was installed by then.
  const bool cleanup_failed =
      r.status == 1 &&
      r.err.find("'" + directory_of(dest_name) + "/.install-") != std::string::npos;

  if (r.status == 0) {
    // The one diagnostic that leaves the result alone: the times could not
    // be given to the new file.
    const std::string warning = "install: preserving times for '" + dest_name + "': ";
    bool warned = !r.err.empty();
    if (warned && (r.err.compare(0, warning.size(), warning) != 0 ||
                   r.err.find('\n') != r.err.size() - 1))
      fail("message", "status 0 with a diagnostic: " + r.err);
    if (!complete) fail("destination", "status 0 without the complete new file");
    if (is_file && (d.st_mode & 07777) != 0755)
      fail("destination", "status 0, mode " + std::to_string(d.st_mode & 07777));
    if (set.needs_root && is_file && static_cast<int>(d.st_uid) != e2e::nobody_uid())
      fail("destination", "status 0, not given to nobody");
    if (preserving && !warned && is_file && d.st_mtim.tv_sec != source_time.tv_sec)
      fail("destination", "status 0, the source's time not kept");
    if (backing_up && had_old && e2e::read_file(backup) != old_data(set.old))
      fail("backup", "status 0 with -b and no backup of the old file");
  } else if (r.status == 1) {
    bool named = names(r.err, "s") || names(r.err, dest_name) ||
                 names(r.err, directory_of(dest_name)) || cleanup_failed;
    for (size_t at = 0; (at = dest_name.find('/', at)) != std::string::npos; ++at)
      named = named || names(r.err, dest_name.substr(0, at));
    bool well_formed = !r.err.empty() && r.err.back() == '\n';
    for (size_t start = 0; well_formed && start < r.err.size();) {
      well_formed = r.err.compare(start, 9, "install: ") == 0;
      start = r.err.find('\n', start) + 1;
    }
    if (!well_formed || !named) fail("message", "status 1, diagnostic: " + r.err);
    bool keeps_old = atomic || backing_up;
    if (d.st_mode != 0 && !is_file) fail("destination", "status 1, not a regular file");
    else if (is_file && !complete && !old_kept)
      fail("destination", "status 1, a partial or wrong file of " + std::to_string(held.size()) +
                              " bytes");
    else if (keeps_old && had_old && !is_file)
      fail("destination", "status 1, the old file gone");
  } else {
    fail("status", "status " + std::to_string(r.status) + ": " + r.err);
  }

  // Nothing left in the destination's directory but the destination and a
  // backup -b asked for; nothing new in the scratch directory.
  const std::string dest_dir = directory_of(dest);
  const std::string base = dest_name.substr(dest_name.rfind('/') + 1);
  for (const std::string& name : entries_of(dest_dir)) {
    if (name == base || (dest_dir == l.work && name == "s")) continue;
    if (name == base + "~") {
      if (!(backing_up && (r.status == 0 || (cleanup_failed && complete))))
        fail("backup", r.status == 0 ? "a backup without -b"
                       : complete    ? "a backup left after a failure, beside the complete new file"
                                     : "a backup left after a failure");
      continue;
    }
    fail(name.compare(0, 9, ".install-") == 0 ? "private-directory" : "entries",
         "left in the destination's directory: " + name);
  }
  const std::string first = dest_name.substr(0, dest_name.find('/'));
  if (dest_dir != l.work) {
    for (const std::string& name : entries_of(l.work))
      if (name != "s" && name != first) fail("entries", "left in the scratch directory: " + name);
  }
  struct stat s = status_of(l.work + "/s");
  if (e2e::read_file(l.work + "/s") != new_data() || (s.st_mode & 07777) != 0644 ||
      s.st_mtim.tv_sec != source_time.tv_sec)
    fail("source", "the source changed");
  std::string changed = fault_sweep::differences(outside_before, l.outside());
  if (!changed.empty()) fail("outside", changed);
  return found;
}

// Violations that today's install is known to show, each with the reason;
// matched by way, option set, call and invariant (never by a call's
// position), and reported when met instead of failing the sweep.
struct known_fault {
  const char* way;          // "plain", "atomic" or "*"
  const char* set;          // an option set's name or "*"
  const char* call;         // the call failed, or "*"
  const char* invariant;
  const char* fired_part;   // a part of the shim's record of the failure, or ""
  const char* detail_part;  // a part of the violation's detail, or ""
  const char* reason;
};

const known_fault known_faults[] = {
    {"atomic", "*", "unlinkat", "private-directory", ".install-", "",
     "--atomic: an empty private directory whose removal fails at the end cannot go; the "
     "run reports it (\"cannot remove\", status 1) and a later --atomic run into that "
     "directory removes it"},
    {"plain", "backup", "*", "backup", "", "beside the complete new file",
     "-b: when a step after the copy fails (the look at the name, the mode), the backup "
     "stays and the new file keeps mode 0600 under the destination's name; the backup is put "
     "back only when the copy itself fails (src/install/install_file.cc; --atomic leaves the "
     "old file in place instead)"},
};

bool matches(const char* pattern, const std::string& value) {
  return std::string(pattern) == "*" || value == pattern;
}

const known_fault* known(const std::string& way, const option_set& set,
                         const fault_sweep::point& p, const violation& v) {
  for (const known_fault& k : known_faults) {
    if (!matches(k.way, way) || !matches(k.set, set.name) || !matches(k.call, p.call) ||
        v.invariant != k.invariant || v.detail.find(k.detail_part) == std::string::npos)
      continue;
    bool fired = !*k.fired_part;
    for (const std::string& line : p.fired) fired = fired || line.find(k.fired_part) != std::string::npos;
    if (fired) return &k;
  }
  return nullptr;
}

class InstallSweep : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(InstallSweep, EveryFailureLeavesAConsistentState) {
  const bool atomic = std::get<0>(GetParam());
  const option_set& set = option_sets[std::get<1>(GetParam())];
  if (set.needs_root && !e2e::is_root()) GTEST_SKIP() << "needs root to give a file to nobody";
  const std::string way = atomic ? "atomic" : "plain";
  strings args = {"install"};
  if (atomic) args.push_back("--atomic");
  args.insert(args.end(), set.options.begin(), set.options.end());
  args.insert(args.end(), {"s", set.dest});

  long points = 0;
  int known_met = 0;
  std::string per_call;
  for (const char* call : swept_calls) {
    fault_sweep::sweep_plan plan;
    plan.call = call;
    // Clones are refused, so that the data takes the in-kernel copy (or,
    // for the sweeps of read and write, the read loop) on any file system.
    plan.base_faults = "ioctl:FICLONE=EOPNOTSUPP";
    if (plan.call == "read" || plan.call == "write") plan.base_faults += ";copy_file_range=EXDEV";
    std::unique_ptr<layout> l;
    fault_sweep::snapshot outside_before;
    long injected = fault_sweep::sweep(
        plan,
        [&](const strings& env) {
          l = std::make_unique<layout>(set);
          outside_before = l->outside();
          e2e::run_options options;
          options.cwd = l->work;
          options.preload = e2e::fake("fault_shim");
          options.env = env;
          return e2e::run(e2e::bin("install"), args, options);
        },
        [&](const fault_sweep::point& p) {
          for (const violation& v : check_run(set, atomic, *l, outside_before, p.result)) {
            std::string where = way + " " + set.name + ", " + p.rule + " (" +
                                (p.fired.empty() ? "nothing failed" : p.fired[0]) + "): " +
                                v.invariant + ": " + v.detail;
            if (const known_fault* k = known(way, set, p, v)) {
              ++known_met;
              printf("known fault: %s\n  %s\n", where.c_str(), k->reason);
            } else {
              ADD_FAILURE() << where;
            }
          }
        });
    points += injected;
    if (injected) per_call += " " + plan.call + "=" + std::to_string(injected);
  }
  printf("sweep %s %s: %ld failures injected over %zu calls (%s), %d known faults met\n",
         way.c_str(), set.name, points, std::size(swept_calls), per_call.c_str() + 1, known_met);
}

std::string set_label(const testing::TestParamInfo<std::tuple<bool, int>>& info) {
  return std::string(std::get<0>(info.param) ? "atomic_" : "plain_") +
         option_sets[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(WaysAndOptions, InstallSweep,
                         testing::Combine(testing::Bool(),
                                          testing::Range(0, static_cast<int>(std::size(option_sets)))),
                         set_label);

}  // namespace
