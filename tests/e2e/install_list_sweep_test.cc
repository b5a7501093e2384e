// SPDX-License-Identifier: MIT
// End-to-end fault sweeps of a list (--files-from): three pairs into two
// directories that -D makes, the list from a file and from a pipe, plain
// and --atomic. Each system call on the way is failed in turn at its first,
// second, third … call (one failure per run) until a run fails nothing, and
// every run must leave:
// - exit status 0 and every destination complete, or exit status 1 and at
//   least one diagnostic, every line of standard error one of install's;
// - each destination absent or complete (its bytes and mode 0755), never a
//   short or wrong copy; no private directory (".install-*") left;
// - when the list itself could not be read or copied, nothing installed and
//   no directory made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/fault_sweep.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using strings = std::vector<std::string>;

const char* const swept_calls[] = {"open",   "openat", "read",  "write",   "lseek",
                                   "fstat",  "fstatat", "mkdir", "mkdirat", "close",
                                   "copy_file_range", "fchmod", "linkat", "renameat"};

const strings pairs = {"a", "out/d/a", "b", "out/d/b", "c", "out/e/c"};

// A source's bytes: several transfer blocks, so that a copy cut short shows.
std::string data_of(const std::string& name) {
  std::string d(200000, 0);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(name[0] + i % 19);
  return d;
}

class ListSweep : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ListSweep, EveryFailureLeavesAConsistentState) {
  const bool atomic = std::get<0>(GetParam());
  const bool from_pipe = std::get<1>(GetParam());
  std::string list;
  for (const std::string& name : pairs) list += name + '\n';
  strings args = {"install", "-D", "-m", "0755"};
  if (atomic) args.push_back("--atomic");
  args.push_back(from_pipe ? "--files-from=-" : "--files-from=list");

  long points = 0;
  for (const char* call : swept_calls) {
    fault_sweep::sweep_plan plan;
    plan.call = call;
    plan.base_faults = "ioctl:FICLONE=EOPNOTSUPP";
    if (plan.call == "read" || plan.call == "write") plan.base_faults += ";copy_file_range=EXDEV";
    std::unique_ptr<e2e::temp_dir> dir;
    points += fault_sweep::sweep(
        plan,
        [&](const strings& env) {
          dir = std::make_unique<e2e::temp_dir>();
          for (size_t i = 0; i < pairs.size(); i += 2)
            e2e::write_file(*dir / pairs[i], data_of(pairs[i]));
          e2e::write_file(*dir / "list", list);
          e2e::run_options options;
          options.cwd = dir->path;
          options.preload = e2e::fake("fault_shim");
          options.env = env;
          options.env.push_back("TMPDIR=" + dir->path);
          if (from_pipe) options.stdin_data = list;
          return e2e::run(e2e::bin("install"), args, options);
        },
        [&](const fault_sweep::point& p) {
          std::string where = std::string(atomic ? "atomic " : "plain ") +
                              (from_pipe ? "pipe, " : "file, ") + p.rule + " (" +
                              (p.fired.empty() ? "nothing failed" : p.fired[0]) + ")";
          const e2e::run_result& r = p.result;
          EXPECT_TRUE(r.status == 0 || r.status == 1) << where << ": status " << r.status;
          int complete = 0;
          for (size_t i = 0; i < pairs.size(); i += 2) {
            std::string dest = *dir / pairs[i + 1];
            struct stat st = install_e2e::status_of(dest);
            if (st.st_mode == 0) continue;
            EXPECT_EQ(e2e::read_file(dest), data_of(pairs[i])) << where << ": " << pairs[i + 1];
            // In place, a failed finishing step leaves the file made (with
            // --atomic it never takes the name).
            if (atomic || r.status == 0) {
              EXPECT_EQ(st.st_mode, S_IFREG | 0755u) << where << ": " << pairs[i + 1];
            }
            ++complete;
          }
          if (r.status == 0) {
            EXPECT_EQ(complete, 3) << where;
            EXPECT_EQ(r.err, "") << where;
          } else {
            EXPECT_NE(r.err, "") << where;
          }
          for (size_t at = 0; at < r.err.size();) {
            EXPECT_EQ(r.err.compare(at, 9, "install: "), 0) << where << ": " << r.err;
            size_t end = r.err.find('\n', at);
            at = end == std::string::npos ? r.err.size() : end + 1;
          }
          for (const char* d : {"out/d", "out/e"})
            for (const std::string& name : e2e::sorted_entries(*dir / d))
              EXPECT_NE(name.rfind(".install-", 0), 0u) << where << ": " << d << "/" << name;
          // A list that could not be had installs nothing.
          bool list_fault = r.err.find("'list'") != std::string::npos ||
                            r.err.find("'-'") != std::string::npos;
          if (list_fault) {
            EXPECT_FALSE(install_e2e::exists(*dir / "out")) << where << ": " << r.err;
          }
        });
  }
  printf("list sweep %s %s: %ld failures injected\n", atomic ? "atomic" : "plain",
         from_pipe ? "pipe" : "file", points);
}

INSTANTIATE_TEST_SUITE_P(WaysAndInputs, ListSweep, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "atomic_" : "plain_") +
                                  (std::get<1>(info.param) ? "pipe" : "file");
                         });

}  // namespace
