// SPDX-License-Identifier: MIT
// End-to-end tests of the fault shim's name swaps (MARL_SWAPS): the shim
// driver makes plain calls on names with the shim preloaded; a swap rule
// replaces the name by a link to a file outside the directory just before the
// call, so a call that follows links lands outside every time and one that
// refuses links fails and leaves the outside file alone. Also the fault
// rules (MARL_FAULTS) that name their file the same way, and the record of
// the failures injected (MARL_FAULTS_FIRED).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/driver_util.h"
#include "tests/e2e/harness.h"

namespace {

using driver_e2e::exists;
using driver_e2e::lines_of;
using driver_e2e::status_of;
using strings = std::vector<std::string>;

struct swap_outcome {
  int status = -1;
  std::string out;
  std::string err;
  strings swap_trace;   // MARL_SWAPS_TRACE lines
  strings fault_trace;  // MARL_FAULTS_TRACE lines
  strings fired;        // MARL_FAULTS_FIRED lines
};

// Runs "shim_driver steps..." in dir with the shim preloaded and swaps as
// MARL_SWAPS (faults as MARL_FAULTS), both traces read back.
swap_outcome run_swaps(const e2e::temp_dir& dir, const std::string& swaps, const strings& steps,
                       const std::string& faults = "") {
  e2e::run_options options;
  options.cwd = dir.path;
  options.preload = e2e::fake("fault_shim");
  options.env = {"MARL_SWAPS=" + swaps, "MARL_FAULTS=" + faults,
                 "MARL_SWAPS_TRACE=" + dir / ".swaps", "MARL_FAULTS_TRACE=" + dir / ".faults",
                 "MARL_FAULTS_FIRED=" + dir / ".fired"};
  strings argv{"shim_driver"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  e2e::run_result r = e2e::run(driver_e2e::driver_path("shim_driver"), argv, options);
  swap_outcome out{r.status, r.out, r.err, lines_of(e2e::read_file(dir / ".swaps")),
                   lines_of(e2e::read_file(dir / ".faults")), lines_of(e2e::read_file(dir / ".fired"))};
  for (const char* name : {".swaps", ".faults", ".fired"}) unlink((dir / name).c_str());
  return out;
}

// Trace lines that begin with prefix.
strings lines_starting(const strings& lines, const std::string& prefix) {
  strings found;
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  return found;
}

// The link text of path; empty when it is not a link.
std::string link_text(const std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "" : std::string(buffer, length);
}

// A fixture: dest/f (mode 0644, "inside") and, outside dest, out/target
// (mode 0600, "outside").
struct two_files {
  e2e::temp_dir dir;
  std::string target = dir / "out/target";
  two_files() {
    mkdir((dir / "dest").c_str(), 0755);
    mkdir((dir / "out").c_str(), 0755);
    e2e::write_file(dir / "dest/f", "inside", 0644);
    e2e::write_file(target, "outside", 0600);
  }
};

std::string errno_text(int error) { return "-1 errno=" + std::to_string(error); }

TEST(FaultShimSwap, NameReplacedJustBeforeTheCall) {
  struct swap_case {
    const char* rule;       // MARL_SWAPS without the target
    strings steps;
    std::string out;        // the driver's report
    unsigned target_mode;   // out/target afterwards
    const char* target_data;
    bool swapped;           // dest/f is a link to out/target afterwards
  };
  const swap_case cases[] = {
      // A chmod that follows links changes the outside file.
      {"fchmodat:f", {"chmod", "dest/f", "640"}, "chmod 0\n", 0640, "outside", true},
      // One that refuses links fails and leaves it alone.
      {"fchmodat:f", {"chmod-nofollow", "dest/f", "640"},
       "chmod-nofollow " + errno_text(EOPNOTSUPP) + "\n", 0600, "outside", true},
      {"open:dest/f", {"write", "dest/f"}, "write 0\n", 0600, "written", true},
      {"open:dest/f", {"write-nofollow", "dest/f"}, "write-nofollow " + errno_text(ELOOP) + "\n",
       0600, "outside", true},
      // Just after the call: the descriptor it gave still reaches the file.
      {"open+:dest/f", {"write", "dest/f"}, "write 0\n", 0600, "outside", true},
      // A name relative to a directory descriptor matches by its full name
      // and is swapped through that descriptor.
      {"fchmodat:dest/f", {"chmod-at", "dest", "f", "640"}, "chmod-at 0\n", 0640, "outside", true},
      // A rule for another name or another call leaves the call alone.
      {"fchmodat:other", {"chmod", "dest/f", "640"}, "chmod 0\n", 0600, "outside", false},
      {"fchownat:f", {"chmod", "dest/f", "640"}, "chmod 0\n", 0600, "outside", false},
      // Before a program runs on an argument.
      {"execlp:dest/f", {"run", "true", "dest/f"}, "run 0\n", 0600, "outside", true},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.rule + std::string(" ") + c.steps[0]);
    two_files files;
    swap_outcome out = run_swaps(files.dir, std::string(c.rule) + "=" + files.target, c.steps);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(status_of(files.target).st_mode & 07777, c.target_mode);
    EXPECT_EQ(e2e::read_file(files.target), c.target_data);
    EXPECT_EQ(link_text(files.dir / "dest/f"), c.swapped ? files.target : "");
    EXPECT_EQ(lines_starting(out.swap_trace, "swap:").size(), c.swapped ? 1u : 0u);
    EXPECT_FALSE(exists(files.dir / "dest/f.swap-link"));
  }
}

TEST(FaultShimSwap, SkipAndCount) {
  two_files files;
  ASSERT_EQ(link((files.dir / "dest/f").c_str(), (files.dir / "dest/keep").c_str()), 0);
  // The first chmod runs untouched, the second is swapped, the third is not
  // swapped again (it follows the link left by the second).
  swap_outcome out = run_swaps(files.dir, "fchmodat:f=" + files.target + "@1*1",
                               {"chmod", "dest/f", "640", "chmod", "dest/f", "604", "chmod",
                                "dest/f", "444"});
  EXPECT_EQ(out.out, "chmod 0\nchmod 0\nchmod 0\n");
  EXPECT_EQ(status_of(files.dir / "dest/keep").st_mode & 07777, 0640u);
  EXPECT_EQ(status_of(files.target).st_mode & 07777, 0444u);
  EXPECT_EQ(out.swap_trace, (strings{"fchmodat fd=-100 0", "swap:fchmodat fd=-100 0",
                                     "fchmodat fd=-100 0", "fchmodat fd=-100 0"}));
}

TEST(FaultShimSwap, ChildrenShareTheCounts) {
  // Two children each run a program on dest/f: the first child's call is
  // the one skipped, so the second one's is swapped.
  two_files files;
  swap_outcome out = run_swaps(files.dir, "execlp:dest/f=" + files.target + "@1",
                               {"run", "true", "dest/f", "run", "true", "dest/f"});
  EXPECT_EQ(out.out, "run 0\nrun 0\n");
  EXPECT_EQ(link_text(files.dir / "dest/f"), files.target);
  EXPECT_EQ(lines_starting(out.swap_trace, "swap:"), strings{"swap:execlp fd=-100 0"});
}

TEST(FaultShimSwap, DirectoryReplacedUnderTheCall) {
  struct directory_case {
    const char* rule;
    strings steps;
    const char* out;      // the driver's report
    const char* made_in;  // where the new file is found afterwards
  };
  const directory_case cases[] = {
      // A name walked from the top goes through the link.
      {"open:d/", {"create", "dest/d/new"}, "create 0\n", "elsewhere"},
      // A descriptor opened before the swap still reaches the real directory.
      {"openat:d/", {"create-at", "dest/d", "new"}, "create-at 0\n", "dest/d.swapped-away"},
  };
  for (const directory_case& c : cases) {
    SCOPED_TRACE(c.rule);
    e2e::temp_dir dir;
    mkdir((dir / "dest").c_str(), 0755);
    mkdir((dir / "dest/d").c_str(), 0755);
    mkdir((dir / "elsewhere").c_str(), 0755);
    swap_outcome out = run_swaps(dir, std::string(c.rule) + "=" + dir.path + "/elsewhere", c.steps);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(link_text(dir / "dest/d"), dir / "elsewhere");
    EXPECT_TRUE(S_ISDIR(status_of(dir / "dest/d.swapped-away").st_mode));
    EXPECT_EQ(e2e::read_file(dir / (c.made_in + std::string("/new"))), "created");
    EXPECT_EQ(exists(dir / "elsewhere/new"), std::string(c.made_in) == "elsewhere");
    EXPECT_EQ(lines_starting(out.swap_trace, "swap:").size(), 1u);
  }
}

TEST(FaultShimSwap, TracesAndFaultsOfTheNewCalls) {
  two_files files;
  swap_outcome out = run_swaps(files.dir, "", {"chmod", "dest/f", "640", "chmod", "dest/f", "604"},
                               "fchmodat=EPERM*1");
  EXPECT_EQ(out.out, "chmod " + errno_text(EPERM) + "\nchmod 0\n");
  EXPECT_EQ(status_of(files.dir / "dest/f").st_mode & 07777, 0604u);
  EXPECT_EQ(out.swap_trace, (strings{"fchmodat fd=-100 " + errno_text(EPERM), "fchmodat fd=-100 0"}));
  // The fault trace keeps showing only the calls it always showed.
  EXPECT_TRUE(lines_starting(out.fault_trace, "fchmodat").empty());
  EXPECT_TRUE(lines_starting(out.fault_trace, "open").empty());
}

// A fault rule with a name fails only the calls on that name (the name given,
// or the one a descriptor is reached by), and each failure it injects is
// recorded with the names the call worked on.
TEST(FaultShimFaults, RulesThatNameTheirFile) {
  struct named_case {
    std::string rule;     // MARL_FAULTS; "{dir}" stands for the scratch directory
    strings steps;
    std::string out;      // the driver's report
    strings fired;        // MARL_FAULTS_FIRED ("{dir}" as above)
  };
  const std::string eacces = errno_text(EACCES), eio = errno_text(EIO);
  const named_case cases[] = {
      {"open:dest/f=EACCES", {"write", "dest/g", "write", "dest/f"},
       "write 0\nwrite " + eacces + "\n", {"open 13 {dir}/dest/f"}},
      // A call on a descriptor: the name it was opened by.
      {"write:f=EIO", {"write", "dest/g", "write", "dest/f"}, "write 0\nwrite " + eio + "\n",
       {"write 5 {dir}/dest/f"}},
      // A directory of the name; a component ending in '*' as a prefix.
      {"openat:dest/=EIO", {"write", "dest/f", "create-at", "dest", "new"},
       "write 0\ncreate-at " + eio + "\n", {"openat 5 {dir}/dest/new"}},
      {"openat:de*/n*=EIO", {"create-at", "dest", "new"}, "create-at " + eio + "\n",
       {"openat 5 {dir}/dest/new"}},
      // An absolute name matches the whole name only.
      {"open:{dir}/dest/f=EACCES", {"write", "dest/f"}, "write " + eacces + "\n",
       {"open 13 {dir}/dest/f"}},
      {"open:/dest/f=EACCES", {"write", "dest/f"}, "write 0\n", {}},
      // Counts are of the calls on that name only.
      {"fchmodat:f=EPERM@1*1",
       {"chmod", "dest/f", "640", "chmod", "dest/g", "640", "chmod", "dest/f", "640", "chmod",
        "dest/f", "640"},
       "chmod 0\nchmod 0\nchmod " + errno_text(EPERM) + "\nchmod 0\n", {"fchmodat 1 {dir}/dest/f"}},
  };
  for (const named_case& c : cases) {
    SCOPED_TRACE(c.rule);
    two_files files;
    e2e::write_file(files.dir / "dest/g", "inside", 0644);
    auto with_dir = [&](std::string text) {
      for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
        text.replace(at, 5, files.dir.path);
      return text;
    };
    swap_outcome out = run_swaps(files.dir, "", c.steps, with_dir(c.rule));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.out);
    strings fired;
    for (const std::string& line : c.fired) fired.push_back(with_dir(line));
    EXPECT_EQ(out.fired, fired);
  }
}

}  // namespace
