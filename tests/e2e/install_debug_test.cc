// SPDX-License-Identifier: MIT
// End-to-end: install --debug. After each file's -v line (or alone) one line
// on standard output tells how the file was installed; directories get none,
// a failed file gets none. Cloning is refused through the fault shim, so that
// the lines do not depend on the file system the scratch directory is on,
// except on the XFS file system the clone test mounts itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

void check_case(const std::string& dir, const debug_case& c, const e2e::run_result& r) {
  EXPECT_EQ(r.out, c.out);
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
       "removed 'd'\n's' -> 'd'\n" + line + "read and written\n"},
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
