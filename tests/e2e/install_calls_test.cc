// SPDX-License-Identifier: MIT
// install's calls for each file, seen through the fault shim's trace, with
// the files it leaves: a clone the file system refused is not tried again on
// the same pair of devices (where cloning works, see transfer_clone_test),
// the access-list reset happens only for a file that inherited a list, the
// sequential-access advice only for a large source, and standard input is
// left alone at exit.

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "tests/e2e/install_fixture.h"
#include "tests/e2e/transfer_util.h"

namespace {

using driver_e2e::calls;
using driver_e2e::outcome;

// Runs install in dir with args under the fault shim (faults as MARL_FAULTS)
// and reads its call trace back.
outcome traced_install(const std::string& dir, const std::vector<std::string>& args,
                       const std::string& faults = "", e2e::run_options options = {}) {
  std::string trace = dir + "/.trace";
  unlink(trace.c_str());
  options.preload = e2e::fake("fault_shim");
  options.env.push_back("MARL_FAULTS=" + faults);
  options.env.push_back("MARL_FAULTS_TRACE=" + trace);
  e2e::run_result result = install_e2e::run_in(dir, args, options);
  outcome out{result.status, result.out, result.err, driver_e2e::lines_of(e2e::read_file(trace))};
  unlink(trace.c_str());
  return out;
}

bool has_access_acl(const std::string& path) {
  return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Three different sources s1..s3 in dir, returned as names relative to it.
std::vector<std::string> three_sources(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> names;
  for (int i = 1; i <= 3; ++i) {
    std::string name = prefix + "s" + std::to_string(i);
    e2e::write_file(dir + "/" + name, transfer::pattern(8192, i));
    names.push_back(name);
  }
  return names;
}

// Each source has an identical copy under dest with mode 0755.
void expect_copies(const std::string& dir, const std::vector<std::string>& sources,
                   const std::string& dest) {
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    std::string copy = dest + "/" + source.substr(source.rfind('/') + 1);
    EXPECT_TRUE(e2e::read_file(copy) == e2e::read_file(dir + "/" + source));
    EXPECT_EQ(install_e2e::mode_of(copy), 0755);
  }
}

TEST(InstallCalls, ARefusalForTheDevicesIsNotTriedAgain) {
  // EOPNOTSUPP holds for the file system; EINVAL can be one file's own and
  // EXDEV between two mounts of one device depends on the mounts: those are
  // tried for every file.
  struct refusal {
    const char* faults;
    size_t clones;
  };
  const refusal table[] = {
      {"ioctl:FICLONE=EOPNOTSUPP", 1},
      {"ioctl:FICLONE=EINVAL", 3},
      {"ioctl:FICLONE=EXDEV", 3},
  };
  // The same for files made in a private directory and renamed (--atomic).
  for (bool atomic : {false, true})
  for (const refusal& r : table) {
    SCOPED_TRACE(r.faults + std::string(atomic ? " --atomic" : ""));
    install_e2e::scratch dir;
    std::vector<std::string> sources = three_sources(dir.path);
    mkdir((dir / "dest").c_str(), 0755);
    std::vector<std::string> args = {"-t", "dest"};
    if (atomic) args.push_back("--atomic");
    args.insert(args.end(), sources.begin(), sources.end());
    outcome out = traced_install(dir.path, args, r.faults);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(calls(out, "ioctl:FICLONE").size(), r.clones);
    // The data is read and written instead, in one call each per file
    // (a file smaller than the transfer block).
    EXPECT_TRUE(calls(out, "copy_file_range").empty());
    EXPECT_EQ(calls(out, "write").size(), 3u);
    EXPECT_EQ(transfer::bytes_of(out, "write"), 3 * 8192);
    expect_copies(dir.path, sources, dir / "dest");
  }
}

TEST(InstallCalls, ACloneAcrossFileSystemsIsTriedOnce) {
  transfer::tmpfs_mount other("16m");
  if (!other.mounted) GTEST_SKIP() << other.why;
  install_e2e::scratch dir;
  std::vector<std::string> sources = three_sources(other.path);
  mkdir((dir / "dest").c_str(), 0755);
  std::vector<std::string> args = {"-t", dir / "dest"};
  for (const std::string& s : sources) args.push_back(other / s);
  outcome out = traced_install(dir.path, args);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  std::vector<std::string> clones = calls(out, "ioctl:FICLONE");
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_NE(clones[0].find("errno=18"), std::string::npos) << clones[0];  // EXDEV
  expect_copies(other.path, sources, dir / "dest");
}

TEST(InstallCalls, TheListIsResetOnlyWhereTheDirectoryHasADefaultList) {
  struct directory {
    const char* default_acl;  // setfacl -d -m argument, or null
    const char* jobs;         // the --jobs option: the workers reset it too
    size_t resets;
  };
  const directory table[] = {{nullptr, "--jobs=1", 0},
                             {"u:nobody:rwx,g::rwx,o::rwx", "--jobs=1", 3},
                             {"u:nobody:rwx,g::rwx,o::rwx", "--jobs=3", 3}};
  for (const directory& d : table) {
    SCOPED_TRACE(std::string(d.default_acl ? d.default_acl : "no default ACL") + " " + d.jobs);
    install_e2e::scratch dir;
    std::vector<std::string> sources = three_sources(dir.path);
    mkdir((dir / "dest").c_str(), 0755);
    if (d.default_acl &&
        !(e2e::have_tool("setfacl") &&
          transfer::shell(std::string("setfacl -d -m ") + d.default_acl + " " + (dir / "dest") +
                          " 2>/dev/null")))
      GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
    std::vector<std::string> args = {d.jobs, "-t", "dest"};
    args.insert(args.end(), sources.begin(), sources.end());
    outcome out = traced_install(dir.path, args);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(calls(out, "acl_from_mode").size(), d.resets);
    EXPECT_EQ(calls(out, "acl_set_fd").size(), d.resets);
    // The bits were already exact: no fchmod either, beyond the one that
    // gives each installed file its final mode through its descriptor.
    EXPECT_EQ(calls(out, "fchmod").size(), sources.size());
    expect_copies(dir.path, sources, dir / "dest");
    for (const std::string& s : sources) EXPECT_FALSE(has_access_acl(dir / "dest/" + s)) << s;
  }
}

TEST(InstallCalls, OnlyALargeSourceGetsTheSequentialAdvice) {
  struct source {
    size_t size;
    size_t advice;
  };
  const source table[] = {{4096, 0}, {(1 << 20) - 1, 0}, {1 << 20, 1}};
  for (const source& s : table) {
    SCOPED_TRACE(s.size);
    install_e2e::scratch dir;
    e2e::write_file(dir / "a", transfer::pattern(s.size));
    mkdir((dir / "dest").c_str(), 0755);
    outcome out = traced_install(dir.path, {"-t", "dest", "a"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(calls(out, "posix_fadvise").size(), s.advice);
    expect_copies(dir.path, {"a"}, dir / "dest");
  }
}

TEST(InstallCalls, StandardInputIsLeftAlone) {
  install_e2e::scratch dir;
  e2e::write_file(dir / "a", "data\n");
  e2e::write_file(dir / "input", "unread\n");
  mkdir((dir / "dest").c_str(), 0755);
  e2e::run_options options;
  options.stdin_path = dir / "input";
  outcome out = traced_install(dir.path, {"-t", "dest", "a"}, "", options);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  ASSERT_FALSE(out.trace.empty());
  for (const std::string& line : out.trace) EXPECT_EQ(line.find(" fd=0 "), std::string::npos) << line;
  EXPECT_EQ(e2e::read_file(dir / "dest/a"), "data\n");
}

}  // namespace
