// SPDX-License-Identifier: MIT
// End-to-end: install --debug. After each file's -v line (or alone) one line
// on standard output tells how the file was installed, with what -C found
// different first; directories get none, a failed file gets none. The run
// ends with one summary line. Cloning is refused through the fault shim, so
// that the lines do not depend on the file system the scratch directory is
// on, except on the XFS file system the clone test mounts itself.
#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using install_e2e::scratch;
using strings = std::vector<std::string>;

// The source files of every case: a small one (a single read and write), a
// large one (copied in the kernel) and one with a hole (its data at the end).
constexpr char small_data[] = "new\n";
constexpr size_t large_size = 256 << 10;
constexpr off_t sparse_hole = 1 << 20;

void make_sources(const std::string& dir) {
  e2e::write_file(dir + "/s", small_data, 0644);
  e2e::write_file(dir + "/big", transfer::pattern(large_size, 3), 0644);
  transfer::write_at(dir + "/sparse", sparse_hole, "data\n");
  mkdir((dir + "/dd").c_str(), 0755);
}

// What an old destination "d" holds before the run.
enum class old_file { none, different, identical };

struct debug_case {
  const char* what;
  strings args;
  old_file old = old_file::none;
  std::string faults = "";         // beyond the refused clone
  std::string out = "";            // standard output, exactly
  int status = 0;
  std::string err = "";
  std::string dest = "d";          // the file whose contents are checked ("": none)
  std::string source = "s";        // the contents it must have
};

void prepare_old(const std::string& dir, old_file old) {
  if (old == old_file::different) e2e::write_file(dir + "/d", "old\n", 0644);
  // The mode install would give it, the source's bytes.
  if (old == old_file::identical) e2e::write_file(dir + "/d", small_data, 0755);
}

// The summary line at the end of a run's output: its seconds are the one
// field that varies; the rest is given by summary with "S" for the seconds.
// Returns the output before it ("" and a failure when it is missing).
std::string before_summary(const std::string& out, const std::string& summary = "") {
  size_t last = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  size_t start = last == std::string::npos ? 0 : last + 1;
  if (out.size() < 2 || start >= out.size() || out.back() != '\n') start = out.size();
  std::string line = out.substr(start);
  // The seconds: digits, a point and three digits, made "S".
  const std::string field = "; seconds ";
  size_t at = line.find(field);
  bool shaped = line.starts_with("install: summary: files installed ") && at != std::string::npos;
  if (shaped) {
    size_t from = at + field.size(), end = from;
    while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
    shaped = end > from && line.compare(end, 1, ".") == 0;
    size_t decimals = end + 1;
    while (shaped && decimals < line.size() &&
           isdigit(static_cast<unsigned char>(line[decimals])))
      ++decimals;
    shaped = shaped && decimals == end + 4 && line.compare(decimals, 2, "; ") == 0;
    if (shaped) line.replace(from, decimals - from, "S");
  }
  EXPECT_TRUE(shaped) << "no summary line at the end of: " << out;
  if (!summary.empty()) {
    EXPECT_EQ(line, summary + "\n");
  }
  return out.substr(0, start);
}

void check_case(const std::string& dir, const debug_case& c, const e2e::run_result& r) {
  // -d installs no file: no summary either.
  bool dirs = std::find(c.args.begin(), c.args.end(), "-d") != c.args.end();
  EXPECT_EQ(dirs ? r.out : before_summary(r.out), c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
  if (!c.dest.empty()) {
    EXPECT_TRUE(e2e::read_file(dir + "/" + c.dest) == e2e::read_file(dir + "/" + c.source));
  }
  // The backup the line names holds the old file.
  const std::string told = "backed up to '";
  size_t at = c.out.find(told);
  if (at != std::string::npos) {
    at += told.size();
    EXPECT_EQ(e2e::read_file(dir + "/" + c.out.substr(at, c.out.find('\'', at) - at)), "old\n");
  }
}

e2e::run_options refused_clone(const std::string& faults) {
  e2e::run_options o;
  o.preload = e2e::fake("fault_shim");
  o.env = {"MARL_FAULTS=ioctl:FICLONE=EOPNOTSUPP" + (faults.empty() ? "" : ";" + faults)};
  return o;
}

TEST(InstallDebug, OneLinePerFileTellsHowItWasInstalled) {
  const std::string line = "install: 's' -> 'd': ";
  const debug_case cases[] = {
      {"a small file", {"--debug", "s", "d"}, old_file::none, "", line + "read and written\n"},
      {"a large file, after its -v line", {"-v", "--debug", "big", "d"}, old_file::none, "",
       "'big' -> 'd'\ninstall: 'big' -> 'd': copied in the kernel\n", 0, "", "d", "big"},
      {"no copy in the kernel either", {"--debug", "big", "d"}, old_file::none,
       "copy_file_range=EXDEV", "install: 'big' -> 'd': read and written\n", 0, "", "d", "big"},
      {"a source with a hole", {"--debug", "sparse", "d"}, old_file::none, "",
       "install: 'sparse' -> 'd': copied hole by hole\n", 0, "", "d", "sparse"},
      {"-C, identical: no -v line", {"-C", "-v", "--debug", "s", "d"}, old_file::identical, "",
       line + "left alone as identical\n"},
      {"-C, different", {"-C", "-v", "--debug", "s", "d"}, old_file::different, "",
       "removed 'd'\n's' -> 'd'\n" + line + "mode differed, read and written\n"},
      {"-C, no destination", {"-C", "--debug", "s", "d"}, old_file::none, "",
       line + "no destination to compare, read and written\n"},
      {"-b", {"-b", "-v", "--debug", "s", "d"}, old_file::different, "",
       "'s' -> 'd' (backup: 'd~')\n" + line + "read and written, backed up to 'd~'\n"},
      {"-s", {"-s", "--strip-program=true", "-v", "--debug", "s", "d"}, old_file::none, "",
       "'s' -> 'd'\n" + line + "read and written, stripped\n"},
      {"--atomic, an old file", {"--atomic", "--debug", "big", "d"}, old_file::different, "",
       "install: 'big' -> 'd': copied in the kernel, published by rename\n", 0, "", "d", "big"},
      {"--atomic, a free name", {"--atomic", "-v", "--debug", "s", "d"}, old_file::none, "",
       "'s' -> 'd'\n" + line + "read and written, published by link\n"},
      {"--atomic -b -S", {"--atomic", "-b", "-S", ".old", "-v", "--debug", "s", "d"},
       old_file::different, "",
       "'s' -> 'd' (backup: 'd.old')\n" + line +
           "read and written, backed up to 'd.old', published by rename\n"},
      {"files into a directory: each line after its own -v line",
       {"-v", "--debug", "s", "big", "-t", "dd"}, old_file::none, "",
       "'s' -> 'dd/s'\ninstall: 's' -> 'dd/s': read and written\n"
       "'big' -> 'dd/big'\ninstall: 'big' -> 'dd/big': copied in the kernel\n",
       0, "", "dd/big", "big"},
      {"-D: the directories made get no line", {"-D", "-v", "--debug", "s", "x/y/d"},
       old_file::none, "",
       "install: creating directory 'x'\ninstall: creating directory 'x/y'\n"
       "'s' -> 'x/y/d'\ninstall: 's' -> 'x/y/d': read and written\n",
       0, "", "x/y/d"},
      {"-d: no line", {"-d", "-v", "--debug", "x"}, old_file::none, "",
       "install: creating directory 'x'\n", 0, "", ""},
      {"a failed file gets no line", {"-v", "--debug", "missing", "s", "dd"}, old_file::none, "",
       "'s' -> 'dd/s'\ninstall: 's' -> 'dd/s': read and written\n", 1,
       "install: cannot stat 'missing': No such file or directory\n", "dd/s"},
      {"a failed strip program: no line",
       {"-s", "--strip-program=false", "-v", "--debug", "s", "d"}, old_file::none, "",
       "'s' -> 'd'\n", 1, "install: strip program failed for 'd': exit status 1\n", ""},
  };
  for (const debug_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    make_sources(dir.path);
    prepare_old(dir.path, c.old);
    e2e::run_result r = dir.install(c.args, refused_clone(c.faults));
    check_case(dir.path, c, r);
  }
}

// What -C found different, each alone and several at once; the status is
// told together, the contents only when all of the status agrees.
TEST(InstallDebug, WhatTheComparisonFoundDifferentIsTold) {
  const std::string line = "install: 's' -> 'd': ";
  struct compare_case {
    const char* what;
    std::string old_data;  // "d" before the run (mode 0755, unless old_mode)
    mode_t old_mode;
    strings args;          // before "s d"
    std::string phrases;   // before "read and written"
    std::string faults = "";
    std::string err = "";
    bool needs_root = false;
  };
  const compare_case cases[] = {
      {"identical but for the contents", "wen\n", 0755, {}, "contents differed"},
      {"the size", "longer\n", 0755, {}, "size differed"},
      {"the mode", small_data, 0644, {}, "mode differed"},
      {"the mode asked for", small_data, 0755, {"-m", "700"}, "mode differed"},
      {"size and mode: the contents are not read", "longer\n", 0700, {},
       "size differed, mode differed"},
      {"a set-user-ID bit asked for", small_data, 0755, {"-m", "4755"},
       "not compared: set-ID or sticky bit", "",
       "install: the --compare (-C) option is ignored when you specify a mode with "
       "non-permission bits\n"},
      {"a sticky destination", small_data, 01755, {}, "not compared: set-ID or sticky bit"},
      // (The first open of "d" asks whether it is a target directory.)
      {"a destination that cannot be opened", small_data, 0755, {}, "could not be compared",
       "openat:d=EACCES@1*1"},
      {"the owner", small_data, 0755, {"-o", "65534"}, "owner differed", "", "", true},
      {"the group", small_data, 0755, {"-g", "65534"}, "group differed", "", "", true},
      {"owner, group and mode", small_data, 0644, {"-o", "65534", "-g", "65534"},
       "mode differed, owner differed, group differed", "", "", true},
  };
  bool skipped = false;
  for (const compare_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !e2e::is_root()) {
      skipped = true;
      continue;
    }
    scratch dir;
    make_sources(dir.path);
    e2e::write_file(dir / "d", c.old_data, c.old_mode);
    ASSERT_EQ(chmod((dir / "d").c_str(), c.old_mode), 0);
    strings args = {"-C", "--debug"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"s", "d"});
    e2e::run_result r = dir.install(args, refused_clone(c.faults));
    EXPECT_EQ(before_summary(r.out), line + c.phrases + ", read and written\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::read_file(dir / "d"), small_data);
  }
  // A destination that is not a regular file.
  scratch dir;
  make_sources(dir.path);
  ASSERT_EQ(symlink("s", (dir / "d").c_str()), 0);
  e2e::run_result r = dir.install({"-C", "--debug", "s", "d"}, refused_clone(""));
  EXPECT_EQ(before_summary(r.out), line + "type differed, read and written\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  if (skipped) GTEST_SKIP() << "the owner and group cases need root (giving files away)";
}

// The summary line: files installed, left alone and failed, bytes, seconds,
// and why the run went one after another.
TEST(InstallDebug, TheRunEndsWithASummaryLine) {
  struct summary_case {
    const char* what;
    strings args;
    std::string summary;  // "S" for the seconds
    int status = 0;
    bool identical_s = false;  // dd/s holds the source's bytes and mode
  };
  const std::string start = "install: summary: files installed ";
  const summary_case cases[] = {
      {"SOURCE DEST", {"--debug", "s", "d"},
       start + "1, left alone 0, failed 0; bytes 4; seconds S; one after another (one "
               "destination file)"},
      {"a failed SOURCE DEST", {"--debug", "missing", "d"},
       start + "0, left alone 0, failed 1; bytes 0; seconds S; one after another (one "
               "destination file)",
       1},
      {"one source into a directory", {"--debug", "s", "dd"},
       start + "1, left alone 0, failed 0; bytes 4; seconds S; one after another (one file)"},
      {"failed, installed", {"--debug", "missing", "s", "big", "dd"},
       start + "2, left alone 0, failed 1; bytes 262148; seconds S; one after another "
               "(too few files for workers)",
       1},
      {"left alone and installed", {"-C", "--debug", "s", "big", "dd"},
       start + "1, left alone 1, failed 0; bytes 262144; seconds S; one after another "
               "(too few files for workers)", 0,
       true},
      {"--jobs=1", {"--jobs=1", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(--jobs=1)"},
      {"-D", {"-D", "--debug", "s", "big", "-t", "new"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      {"-s", {"-s", "--strip-program=true", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      {"-b", {"-b", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      {"--atomic", {"--atomic", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      {"--sync", {"--sync", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      {"-M", {"-M", "log", "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; one after another "
               "(too few files for workers)"},
      // Every option goes with the workers.
      {"-b -s -M with --jobs", {"--jobs=4", "-b", "-s", "--strip-program=true", "-M", "log",
                                "--debug", "s", "big", "dd"},
       start + "2, left alone 0, failed 0; bytes 262148; seconds S; workers 2"},
      // A list goes with the workers as the operands do.
      {"a list of pairs", {"--debug", "--files-from=list"},
       start + "2, left alone 0, failed 1; bytes 262148; seconds S; one after another "
               "(too few files for workers)",
       1},
      {"a list of pairs with --jobs", {"--jobs=2", "--debug", "--files-from=list"},
       start + "2, left alone 0, failed 1; bytes 262148; seconds S; workers 2",
       1},
      {"a hole: the size", {"--debug", "sparse", "s", "dd"},
       start + "2, left alone 0, failed 0; bytes " + std::to_string(sparse_hole + 5 + 4) +
           "; seconds S; one after another (too few files for workers)"},
  };
  for (const summary_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    make_sources(dir.path);
    if (c.identical_s) e2e::write_file(dir / "dd/s", small_data, 0755);
    e2e::write_file(dir / "list", "s\nd\nmissing\ne\nbig\ndd/big\n");
    e2e::run_result r = dir.install(c.args, refused_clone(""));
    before_summary(r.out, c.summary);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// A file the metalog fails gets no --debug line, and counts as failed.
TEST(InstallDebug, AFileTheMetalogFailsGetsNoLine) {
  scratch dir;
  make_sources(dir.path);
  e2e::run_result r = dir.install({"-M", "log", "--debug", "s", "big", "dd"},
                                  refused_clone("write:log=EIO@1*1"));
  EXPECT_EQ(before_summary(r.out,
                           "install: summary: files installed 1, left alone 0, failed 1; "
                           "bytes 4; seconds S; one after another "
               "(too few files for workers)"),
            "install: 's' -> 'dd/s': read and written\n");
  EXPECT_EQ(r.err, "install: cannot write metalog 'log': Input/output error\n");
  EXPECT_EQ(r.status, 1);
}

TEST(InstallDebug, TheBackupAndTheRelabelingAreTold) {
  // The SELinux stand-in, with a policy that has a context for every name,
  // and the fault shim refusing the clone.
  const debug_case cases[] = {
      {"a new file", {"--debug", "s", "d"}, old_file::none, "",
       "install: 's' -> 'd': read and written, relabeled\n"},
      {"-C, identical", {"-C", "--debug", "s", "d"}, old_file::identical, "",
       "install: 's' -> 'd': left alone as identical, relabeled\n"},
      {"--atomic -b", {"--atomic", "-b", "--debug", "s", "d"}, old_file::different, "",
       "install: 's' -> 'd': read and written, backed up to 'd~', relabeled, published by "
       "rename\n"},
  };
  for (const debug_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch dir;
    make_sources(dir.path);
    prepare_old(dir.path, c.old);
    e2e::write_file(dir / "file_contexts", "/.*  system_u:object_r:default_t:s0\n");
    e2e::run_options o = refused_clone(c.faults);
    o.preload = e2e::fake("selinux_double") + ":" + o.preload;
    o.env.push_back("MARL_SELINUX_FILE_CONTEXTS=" + dir / "file_contexts");
    o.env.push_back("MARL_SELINUX_LOG=" + dir / "selinux.log");
    e2e::run_result r = dir.install(c.args, o);
    check_case(dir.path, c, r);
  }
}

TEST(InstallDebug, AFileClonedOnXfsIsToldSo) {
  const debug_case cases[] = {
      {"plain", {"-v", "--debug", "big", "d"}, old_file::none, "",
       "'big' -> 'd'\ninstall: 'big' -> 'd': cloned\n", 0, "", "d", "big"},
      {"--atomic -b", {"--atomic", "-b", "--debug", "big", "d"}, old_file::different, "",
       "install: 'big' -> 'd': cloned, backed up to 'd~', published by rename\n", 0, "", "d",
       "big"},
  };
  for (const debug_case& c : cases) {
    SCOPED_TRACE(c.what);
    transfer::xfs_mount xfs;
    if (!xfs.mounted) GTEST_SKIP() << xfs.why;
    make_sources(xfs.path);
    prepare_old(xfs.path, c.old);
    e2e::run_result r = install_e2e::run_in(xfs.path, c.args);
    check_case(xfs.path, c, r);
  }
}

}  // namespace
