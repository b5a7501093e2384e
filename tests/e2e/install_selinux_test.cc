// SPDX-License-Identifier: MIT
// End-to-end: install's security-context paths on a machine without
// SELinux, through the libselinux test double: relabeling from the policy
// by default, -Z, --context, --preserve-context and their conflicts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::scratch;

// The context the double keeps for path ("" when none).
std::string context_of(const std::string& path) {
  char buffer[512];
  ssize_t n = getxattr(path.c_str(), "user.marl.selinux", buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string text(buffer, n);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void set_context(const std::string& path, const std::string& context) {
  ASSERT_EQ(setxattr(path.c_str(), "user.marl.selinux", context.data(), context.size(), 0), 0);
}

class InstallSelinux : public testing::Test {
 protected:
  scratch dir;
  std::string table = dir / "file_contexts";
  std::string log = dir / "selinux.log";

  void SetUp() override {
    e2e::write_file(table,
                    "/.*  system_u:object_r:default_t:s0\n" +
                    dir.path + "/dest(/.*)?  system_u:object_r:dest_t:s0\n" +
                    dir.path + "/dest/bin(/.*)? -- system_u:object_r:bin_t:s0\n" +
                    dir.path + "/dest/bin/nolabel <<none>>\n");
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dest/bin").c_str(), 0755), 0);
    set_context(dir / "dest", "system_u:object_r:dest_t:s0");
    set_context(dir / "dest/bin", "system_u:object_r:dest_t:s0");
    e2e::write_file(dir / "a", "A");
    e2e::write_file(dir / "b", "B");
  }

  e2e::run_options double_options(bool with_table = true) {
    e2e::run_options o;
    o.preload = e2e::fake("selinux_double");
    o.env = {"MARL_SELINUX_LOG=" + log};
    if (with_table) o.env.push_back("MARL_SELINUX_FILE_CONTEXTS=" + table);
    return o;
  }
  e2e::run_result install(const std::vector<std::string>& args, bool with_table = true) {
    return dir.install(args, double_options(with_table));
  }
  int log_count(const std::string& prefix) {
    std::string text = e2e::read_file(log);
    int count = 0;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; ++at)
      if (at == 0 || text[at - 1] == '\n') ++count;
    return count;
  }
};

TEST_F(InstallSelinux, DefaultRelabelsEachFileFromThePolicy) {
  auto r = install({"a", "b", dir / "dest/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(context_of(dir / "dest/bin/a"), "system_u:object_r:bin_t:s0");
  EXPECT_EQ(context_of(dir / "dest/bin/b"), "system_u:object_r:bin_t:s0");
  EXPECT_EQ(log_count("selabel_open ok"), 1) << "one handle for the run";
  // Through the descriptor of the installed file, never by its name.
  EXPECT_EQ(log_count("fsetfilecon "), 2);
  EXPECT_EQ(log_count("lsetfilecon"), 0);
  // No policy entry: silent, the creation default stays.
  r = install({"a", dir / "dest/bin/nolabel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(context_of(dir / "dest/bin/nolabel"), "unconfined_u:object_r:dest_t:s0");
}

TEST_F(InstallSelinux, RelativeDestinationsAreLookedUpUnderTheirCanonicalName) {
  // The policy's entries are anchored absolute names: a relative
  // destination, or one reached through a link, matches them.
  ASSERT_EQ(symlink("dest", (dir / "via").c_str()), 0);
  struct {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {{"a", "dest/bin/rel"}, "dest/bin/rel"},
      {{"a", "b", "dest/bin"}, "dest/bin/b"},
      {{"-t", "./dest//bin/", "a"}, "dest/bin/a"},
      {{"a", "via/bin/linked"}, "dest/bin/linked"},
      {{"-D", "a", "dest/bin/new/f"}, "dest/bin/new/f"},
      {{"a", "dest/other"}, "dest/other"},
      // An old destination that is a link: replaced, never looked through.
      {{"a", "dest/bin/was-link"}, "dest/bin/was-link"},
      {{"--atomic", "a", "dest/bin/was-link"}, "dest/bin/was-link"},
  };
  for (const auto& c : cases) {
    unlink((dir / "dest/bin/was-link").c_str());
    ASSERT_EQ(symlink("../../a", (dir / "dest/bin/was-link").c_str()), 0);
    auto r = install(c.args);
    EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.file;
    EXPECT_EQ(context_of(dir / c.file),
              c.file == "dest/other" ? "system_u:object_r:dest_t:s0" : "system_u:object_r:bin_t:s0")
        << c.file;
  }
}

TEST_F(InstallSelinux, RelabelGoesToTheInstalledFileNotASwappedName) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root: the fault shim's swap makes a link as root";
  e2e::write_file(dir / "outside", "O", 0600);
  set_context(dir / "outside", "system_u:object_r:secret_t:s0");
  e2e::run_options o = double_options();
  o.preload = e2e::fake("fault_shim") + " " + o.preload;
  // Just before the mode is set, the name becomes a link to the outside file.
  o.env.push_back("MARL_SWAPS=fchmod:dest/bin/s=" + dir / "outside*1");
  auto r = dir.install({"a", "dest/bin/s"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "outside"), "system_u:object_r:secret_t:s0");
  EXPECT_EQ(install_e2e::mode_of(dir / "outside"), 0600);
  EXPECT_EQ(log_count("fsetfilecon "), 1);
  EXPECT_EQ(log_count("lsetfilecon"), 0);
}

TEST_F(InstallSelinux, AtomicGivesTheContextsOfThePlainWay) {
  // Each option set once plainly and once with --atomic (and --sync): the
  // installed file ends with the same context, under its final name's policy.
  set_context(dir / "a", "user_u:object_r:src_t:s0");
  struct {
    std::vector<std::string> options;
    std::string context;
  } cases[] = {
      {{}, "system_u:object_r:bin_t:s0"},
      {{"-Z"}, "unconfined_u:object_r:bin_t:s0"},
      {{"--context=user_u:object_r:custom_t:s0"}, "user_u:object_r:custom_t:s0"},
      {{"--preserve-context"}, "user_u:object_r:src_t:s0"},
  };
  for (const auto& c : cases) {
    for (const char* extra : {"", "--atomic", "--sync"}) {
      std::vector<std::string> args = c.options;
      if (*extra) args.push_back(extra);
      if (*extra == '-' && extra[2] == 's') args.push_back("--atomic");
      args.insert(args.end(), {"a", "dest/bin/ctx"});
      auto r = install(args);
      std::string what = (c.options.empty() ? "default" : c.options[0]) + " " + extra;
      EXPECT_EQ(r.status, 0) << what << ": " << r.err;
      EXPECT_EQ(r.err, "") << what;
      EXPECT_EQ(context_of(dir / "dest/bin/ctx"), c.context) << what;
      unlink((dir / "dest/bin/ctx").c_str());
    }
  }
}

TEST_F(InstallSelinux, UnopenablePolicyWarnsOnce) {
  auto r = install({"a", "b", dir / "dest/bin"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: warning: security labeling handle failed: No such file or directory\n");
  r = install({"-Z", "a", "b", dir / "dest/bin"}, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: warning: security labeling handle failed: No such file or directory\n");
}

TEST_F(InstallSelinux, DashZCreatesWithThePolicyType) {
  auto r = install({"-Z", "a", "dest/bin/z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "dest/bin/z"), "unconfined_u:object_r:bin_t:s0");
  EXPECT_EQ(log_count("lsetfilecon") + log_count("fsetfilecon"), 0) << "no relabeling after -Z";
  // Directories: leading ones get a creation context, the last its type.
  r = install({"-Z", "-d", "dest/x/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "dest/x"), "unconfined_u:object_r:dest_t:s0");
  EXPECT_EQ(context_of(dir / "dest/x/y"), "unconfined_u:object_r:dest_t:s0");
  r = install({"-Z", "-D", "a", "dest/bin/new/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "dest/bin/new"), "unconfined_u:object_r:dest_t:s0");
  EXPECT_EQ(context_of(dir / "dest/bin/new/f"), "unconfined_u:object_r:bin_t:s0");
}

TEST_F(InstallSelinux, CreationContextFailuresAreWarnings) {
  // A process context the library cannot parse: no creation context can be
  // computed, the directories and files are still made.
  e2e::run_options o = double_options();
  o.env.push_back("MARL_SELINUX_PROCESS_CONTEXT=bad");
  auto r = dir.install({"-Z", "-d", "dest/w/v"}, o);
  EXPECT_EQ(r.status, 0);
  // (The scratch directory above dest has no context: an ignorable error.)
  EXPECT_EQ(r.err, "install: failed to set default creation context for 'dest/w': Invalid argument\n"
                   "install: failed to restore context for 'dest/w/v': Invalid argument\n");
  EXPECT_TRUE(install_e2e::is_dir(dir / "dest/w/v"));
  r = dir.install({"-Z", "a", "dest/w/f"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "install: failed to set default file creation context for 'dest/w/f': "
                   "Invalid argument\n");
  EXPECT_EQ(e2e::read_file(dir / "dest/w/f"), "A");
}

TEST_F(InstallSelinux, ContextTextForEveryCreatedFile) {
  auto r = install({"--context=user_u:object_r:custom_t:s0", "a", "b", "dest/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "dest/bin/a"), "user_u:object_r:custom_t:s0");
  EXPECT_EQ(context_of(dir / "dest/bin/b"), "user_u:object_r:custom_t:s0");
  r = install({"--context=user_u:object_r:custom_t:s0", "-d", "dest/cd"});
  EXPECT_EQ(context_of(dir / "dest/cd"), "user_u:object_r:custom_t:s0");
  EXPECT_EQ(log_count("lsetfilecon") + log_count("fsetfilecon"), 0);
}

TEST_F(InstallSelinux, PreserveContextCopiesTheSource) {
  set_context(dir / "a", "user_u:object_r:src_t:s0");
  auto r = install({"--preserve-context", "a", "dest/bin/p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(context_of(dir / "dest/bin/p"), "user_u:object_r:src_t:s0");
  // -C compares the contexts too.
  set_context(dir / "dest/bin/p", "user_u:object_r:other_t:s0");
  r = install({"-C", "-v", "--preserve-context", "a", "dest/bin/p"});
  EXPECT_EQ(r.out, "removed 'dest/bin/p'\n'a' -> 'dest/bin/p'\n");
  r = install({"-C", "-v", "--preserve-context", "a", "dest/bin/p"});
  EXPECT_EQ(r.out, "") << "same context, same contents";
}

TEST_F(InstallSelinux, Conflicts) {
  struct { std::vector<std::string> args; std::string err; } cases[] = {
      {{"--preserve-context", "--context=user_u:object_r:x_t:s0", "a", "f"},
       "install: cannot set target context and preserve it\n"},
      {{"-Z", "--preserve-context", "a", "f"},
       "install: cannot set target context and preserve it\n"},
      {{"--context=bad", "a", "f"},
       "install: failed to set default file creation context to 'bad': Invalid argument\n"},
  };
  for (const auto& c : cases) {
    auto r = install(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_FALSE(install_e2e::exists(dir / "f"));
  }
}

}  // namespace

namespace {

TEST(InstallSelinuxChild, DirectoriesMadeInAChildAreRestoredThereOnly) {
  if (!e2e::is_root()) GTEST_SKIP() << "setpriv to nobody needs root";
  scratch dir(true);
  std::string cwd = dir / "w";
  ASSERT_EQ(mkdir(cwd.c_str(), 0300), 0);  // enterable and writable, not readable
  ASSERT_EQ(chown(cwd.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  set_context(cwd, "system_u:object_r:dest_t:s0");
  e2e::write_file(dir / "fc", "/.* system_u:object_r:default_t:s0\n");
  e2e::run_options o = install_e2e::as_nobody();
  o.preload = e2e::fake("selinux_double");
  o.env = {"MARL_SELINUX_FILE_CONTEXTS=" + dir / "fc"};
  o.cwd = cwd;
  auto r = install_e2e::run_in(cwd, {"-Z", "-d", "x/y", "z"}, o);
  EXPECT_EQ(r.status, 0);
  // The unprivileged user cannot read the context of the unreadable working
  // directory, hence the first warning; the parent, while the child made
  // x/y, must not try to restore a "y" of its own directory.
  EXPECT_EQ(r.err, "install: failed to set default creation context for 'x': Permission denied\n");
  EXPECT_TRUE(install_e2e::is_dir(cwd + "/x/y"));
  EXPECT_TRUE(install_e2e::is_dir(cwd + "/z"));
}

}  // namespace

namespace {

// A destination that refuses every change (immutable): with -C the copy is
// skipped, the mode cannot be set, and the relabeling after it still runs
// and only warns, naming the file with its colon quoted.
TEST_F(InstallSelinux, RelabelFailureIsAWarningAfterAFailedMode) {
  if (!e2e::is_root()) GTEST_SKIP() << "making a file immutable needs root";
  std::string dest = dir / "dest/bin/x:y";
  e2e::write_file(dest, "A", 0755);
  int fd = open(dest.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "the file system has no immutable flag";
  }
  auto r = install({"-C", "a", dest});
  flags &= ~FS_IMMUTABLE_FL;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot change permissions of '" + dest + "': Operation not permitted\n"
                   "install: warning: '" + dest + "': failed to change context to "
                   "'system_u:object_r:bin_t:s0': Operation not permitted\n");
}

}  // namespace
