// SPDX-License-Identifier: MIT
// End-to-end: install when the security library fails a call, through the
// libselinux test double (MARL_SELINUX_FAIL): with -Z and --preserve-context
// each failure is a warning naming the file, the ignorable errors say
// nothing, and the files and directories are made all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::scratch;

// The context the double keeps for path ("<none>" when none).
std::string context_of(const std::string& path) {
  char buffer[512];
  ssize_t n = getxattr(path.c_str(), "user.marl.selinux", buffer, sizeof buffer);
  return n < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

void set_context(const std::string& path, const std::string& context) {
  ASSERT_EQ(setxattr(path.c_str(), "user.marl.selinux", context.data(), context.size(), 0), 0);
}

class InstallSelinuxFaults : public testing::Test {
 protected:
  scratch dir;

  void SetUp() override {
    e2e::write_file(dir / "file_contexts",
                    "/.*  system_u:object_r:default_t:s0\n" + dir.path +
                        "/dest(/.*)?  system_u:object_r:dest_t:s0\n");
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    set_context(dir / "dest", "system_u:object_r:dest_t:s0");
    e2e::write_file(dir / "a", "A");
    set_context(dir / "a", "user_u:object_r:src_t:s0");
  }

  e2e::run_result install(const std::vector<std::string>& args, const std::string& fail) {
    e2e::run_options o;
    o.preload = e2e::fake("selinux_double");
    o.env = {"MARL_SELINUX_FILE_CONTEXTS=" + (dir / "file_contexts"), "MARL_SELINUX_FAIL=" + fail};
    return dir.install(args, o);
  }
};

TEST_F(InstallSelinuxFaults, FailedCallsAreWarningsAndTheFilesAreMade) {
  struct Case {
    std::vector<std::string> args;
    const char* fail;
    std::string err;
    const char* made;     // relative to the scratch directory
    const char* context;  // the context it was given
  } cases[] = {
      // -Z: no policy context for the file, it gets the default one.
      {{"-Z", "a", "dest/f1"}, "selabel_lookup=EACCES",
       "install: failed to set default file creation context for 'dest/f1': Permission denied\n",
       "dest/f1", "unconfined_u:object_r:dest_t:s0"},
      {{"-Z", "a", "dest/f2"}, "getcon=EPERM",
       "install: failed to set default file creation context for 'dest/f2': "
       "Operation not permitted\n",
       "dest/f2", "unconfined_u:object_r:dest_t:s0"},
      // -Z -d: a leading directory is made without a creation context (the
      // scratch directory above dest has none: an ignorable error), the last
      // one gets its type restored.
      {{"-Z", "-d", "dest/d1/e"}, "security_compute_create=EIO",
       "install: failed to set default creation context for 'dest/d1': Input/output error\n",
       "dest/d1/e", "unconfined_u:object_r:dest_t:s0"},
      {{"-Z", "-d", "dest/d2"}, "fsetfilecon=EPERM",
       "install: failed to restore context for 'dest/d2': Operation not permitted\n", "dest/d2",
       "unconfined_u:object_r:dest_t:s0"},
      // Ignorable: the file system keeps no contexts.
      {{"-Z", "-d", "dest/d3"}, "fsetfilecon=EOPNOTSUPP", "", "dest/d3",
       "unconfined_u:object_r:dest_t:s0"},
      // --preserve-context: the source's context cannot be read or used.
      {{"--preserve-context", "a", "dest/p1"}, "lgetfilecon=EIO",
       "install: failed to get security context of 'a': Input/output error\n", "dest/p1",
       "unconfined_u:object_r:dest_t:s0"},
      {{"--preserve-context", "a", "dest/p2"}, "setfscreatecon=EACCES",
       "install: failed to set default file creation context to 'user_u:object_r:src_t:s0': "
       "Permission denied\n",
       "dest/p2", "unconfined_u:object_r:dest_t:s0"},
      {{"--preserve-context", "a", "dest/p3"}, "setfscreatecon=EOPNOTSUPP", "", "dest/p3",
       "unconfined_u:object_r:dest_t:s0"},
  };
  for (const Case& c : cases) {
    auto r = install(c.args, c.fail);
    SCOPED_TRACE(c.fail);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    std::string made = dir / c.made;
    if (c.args[1] == "-d") {
      EXPECT_TRUE(install_e2e::is_dir(made));
    } else {
      EXPECT_EQ(e2e::read_file(made), "A");
    }
    EXPECT_EQ(context_of(made), c.context);
  }
}

}  // namespace
