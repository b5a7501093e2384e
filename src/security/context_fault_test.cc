// SPDX-License-Identifier: MIT
// The failure paths of the security-context operations, against the SELinux
// stand-in of tests/fakes (linked into this program): library calls made to
// fail (MARL_SELINUX_FAIL), contexts the library's text parser refuses, a
// working directory that no longer exists, a symlink loop in a name, and
// calls that fail through seams of this program: it defines fstat64,
// context_type_get and context_type_set, forwarding to the C library's and
// libselinux's, and fails them when a test asks (the loader takes the
// process's own copies of the library's functions first).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <selinux/context.h>
#include <selinux/selinux.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "src/security/context.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/selinux_labels.h"

namespace {

// The error the next fstat64 call fails with (0: none); whether
// context_type_get answers null, and context_type_set fails with ENOMEM.
volatile int next_fstat_error;
volatile bool type_get_fails, type_set_fails;

}  // namespace

extern "C" const char* context_type_get(context_t context) {
  using get_type = const char* (*)(context_t);
  static get_type real = reinterpret_cast<get_type>(dlsym(RTLD_NEXT, "context_type_get"));
  return type_get_fails ? nullptr : real(context);
}

extern "C" int context_type_set(context_t context, const char* type) {
  using set_type = int (*)(context_t, const char*);
  static set_type real = reinterpret_cast<set_type>(dlsym(RTLD_NEXT, "context_type_set"));
  if (type_set_fails) {
    errno = ENOMEM;
    return -1;
  }
  return real(context, type);
}

extern "C" int fstat64(int fd, struct stat64* status) {
  using fstat_type = int (*)(int, struct stat64*);
  static fstat_type real = reinterpret_cast<fstat_type>(dlsym(RTLD_NEXT, "fstat64"));
  if (int error = next_fstat_error) {
    next_fstat_error = 0;
    errno = error;
    return -1;
  }
  return real(fd, status);
}

namespace {

using test_support::creation_context;
using test_support::file_attribute;
using test_support::set_label;

// More fields than the library's parser takes (at most six): the stand-in
// accepts it, context_new refuses it.
const char too_many_fields[] = "u:object_r:many_t:s0:c0:c1:c2:c3";

std::string label_of(const std::string& path) {
  char value[512];
  ssize_t n = getxattr(path.c_str(), file_attribute, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

class ContextFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(saved_cwd_, 0);
    w_ = scratch_.path;
    std::string table = w_ + "/file_contexts";
    FILE* file = fopen(table.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file,
            "/.*                 system_u:object_r:default_t:s0\n"
            "%1$s(/.*)?          system_u:object_r:w_t:s0\n"
            "%1$s/many(/.*)?     %2$s\n",
            w_.c_str(), too_many_fields);
    fclose(file);
    setenv("MARL_SELINUX_FILE_CONTEXTS", table.c_str(), 1);
    unsetenv("MARL_SELINUX_PROCESS_CONTEXT");
    unsetenv("MARL_SELINUX_FAIL");
    unsetenv("MARL_SELINUX_LOG");
    handle_ = selabel_open(SELABEL_CTX_FILE, nullptr, 0);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(setfscreatecon("keep_u:object_r:keep_t:s0"), 0);
    for (const char* dir : {"dir", "many"}) {
      ASSERT_EQ(mkdir((w_ + "/" + dir).c_str(), 0755), 0);
      set_label(w_ + "/" + dir, "staff_u:object_r:parent_t:s0");
    }
    set_label(w_, "staff_u:object_r:parent_t:s0");
  }
  void TearDown() override {
    unsetenv("MARL_SELINUX_FAIL");
    unsetenv("MARL_SELINUX_PROCESS_CONTEXT");
    setfscreatecon(nullptr);
    if (handle_) selabel_close(handle_);
    ASSERT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
  }

  std::string make_file(const std::string& relative, const char* label) {
    std::string path = w_ + "/" + relative;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << path;
    close(fd);
    set_label(path, label);
    return path;
  }

  test_support::scratch_dir scratch_{"marl-context-fault"};
  int saved_cwd_ = -1;
  std::string w_;
  selabel_handle* handle_ = nullptr;
};

// Each failing step of choosing a creation context: the call fails with that
// step's error and the creation context stays as it was.
TEST_F(ContextFaults, CreationContextStepsThatFail) {
  struct Case {
    const char* what;
    const char* fail;     // MARL_SELINUX_FAIL
    const char* process;  // MARL_SELINUX_PROCESS_CONTEXT, or null
    std::string name;
    int error;
  } cases[] = {
      {"lookup refused", "selabel_lookup=EACCES", nullptr, w_ + "/dir/f", EACCES},
      {"process context unknown", "getcon=EPERM", nullptr, w_ + "/dir/f", EPERM},
      {"parent unreadable", "getfilecon=EIO", nullptr, w_ + "/dir/f", EIO},
      {"no class", "mode_to_security_class=EINVAL", nullptr, w_ + "/dir/f", EINVAL},
      {"nothing computed", "security_compute_create=ENOMEM", nullptr, w_ + "/dir/f", ENOMEM},
      {"policy unparsable", "", nullptr, w_ + "/many/f", EINVAL},
      {"computed unparsable", "", "me_u:me_r:me_t:s0:c0:c1:c2:c3", w_ + "/dir/f", EINVAL},
      {"creation refused", "setfscreatecon=EACCES", nullptr, w_ + "/dir/f", EACCES},
  };
  for (const Case& c : cases) {
    setenv("MARL_SELINUX_FAIL", c.fail, 1);
    if (c.process) setenv("MARL_SELINUX_PROCESS_CONTEXT", c.process, 1);
    else unsetenv("MARL_SELINUX_PROCESS_CONTEXT");
    errno = 0;
    EXPECT_EQ(set_creation_context_for(handle_, c.name.c_str(), S_IFREG), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    unsetenv("MARL_SELINUX_FAIL");
    EXPECT_EQ(creation_context(), "keep_u:object_r:keep_t:s0") << c.what;
  }
  unsetenv("MARL_SELINUX_PROCESS_CONTEXT");
  struct Seam {
    const char* what;
    volatile bool* fails;
    int error;
  } seams[] = {{"no policy type", &type_get_fails, EINVAL},
               {"type not set", &type_set_fails, ENOMEM}};
  for (const Seam& c : seams) {
    *c.fails = true;
    errno = 0;
    EXPECT_EQ(set_creation_context_for(handle_, (w_ + "/dir/f").c_str(), S_IFREG), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    *c.fails = false;
    EXPECT_EQ(creation_context(), "keep_u:object_r:keep_t:s0") << c.what;
  }
}

// Each failing step of restoring a file's type: false with that step's error
// and the file's context unchanged.
TEST_F(ContextFaults, RestoreStepsThatFail) {
  std::string file = make_file("dir/f", "staff_u:object_r:old_t:s0");
  std::string unparsable = make_file("dir/g", too_many_fields);
  std::string policy_unparsable = make_file("many/f", "staff_u:object_r:old_t:s0");
  ASSERT_EQ(symlink("loop", (w_ + "/loop").c_str()), 0);
  struct Case {
    const char* what;
    const char* fail;
    std::string name;
    int error;
  } cases[] = {
      {"lookup refused", "selabel_lookup=EACCES", file, EACCES},
      {"policy unparsable", "", policy_unparsable, EINVAL},
      {"current context unreadable", "fgetfilecon=EIO", file, EIO},
      {"current context unparsable", "", unparsable, EINVAL},
      {"setting refused", "fsetfilecon=EPERM", file, EPERM},
      {"a loop before the last component", "", w_ + "/loop/f", ELOOP},
  };
  for (const Case& c : cases) {
    setenv("MARL_SELINUX_FAIL", c.fail, 1);
    errno = 0;
    EXPECT_FALSE(restore_context(handle_, c.name.c_str())) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
    unsetenv("MARL_SELINUX_FAIL");
  }
  for (volatile bool* fails : {&type_get_fails, &type_set_fails}) {
    *fails = true;
    errno = 0;
    EXPECT_FALSE(restore_context(handle_, file.c_str()));
    EXPECT_EQ(errno, fails == &type_get_fails ? EINVAL : ENOMEM);
    *fails = false;
  }
  next_fstat_error = EIO;
  errno = 0;
  EXPECT_FALSE(restore_context(handle_, file.c_str())) << "file status unreadable";
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(next_fstat_error, 0);
  EXPECT_EQ(label_of(file), "staff_u:object_r:old_t:s0");
  EXPECT_EQ(label_of(unparsable), too_many_fields);
  EXPECT_EQ(label_of(policy_unparsable), "staff_u:object_r:old_t:s0");
}

// A relative name is made absolute from the working directory: when that is
// gone, both operations fail with the getcwd error.
TEST_F(ContextFaults, RelativeNamesWithoutAWorkingDirectory) {
  std::string gone = w_ + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  errno = 0;
  EXPECT_EQ(set_creation_context_for(handle_, "f", S_IFREG), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(restore_context(handle_, "f"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(creation_context(), "keep_u:object_r:keep_t:s0");
}

// Only the text "unlabeled" means no context: another text of the same
// length is a context.
TEST_F(ContextFaults, ATextAsLongAsUnlabeledIsAContext) {
  ASSERT_EQ(strlen("u:r:t:s01"), strlen("unlabeled"));
  std::string file = make_file("dir/nine", "u:r:t:s01");
  char* context = nullptr;
  EXPECT_EQ(context_of_name(file.c_str(), &context), 10);
  ASSERT_NE(context, nullptr);
  EXPECT_STREQ(context, "u:r:t:s01");
  freecon(context);
}

// With preserve_context, a creation context the system refuses is reported
// unless the error is an ignorable one.
TEST_F(ContextFaults, PreservedContextRefusedAsCreationContext) {
  std::string source = make_file("src", "staff_u:object_r:src_t:s0");
  std::string dest = w_ + "/dir/dest";
  struct Case {
    const char* fail;
    std::string err;
  } cases[] = {
      {"setfscreatecon=EOPNOTSUPP", ""},
      {"setfscreatecon=ENODATA", ""},
      {"setfscreatecon=EACCES",
       std::string(program_invocation_name) +
           ": failed to set default file creation context to 'staff_u:object_r:src_t:s0': " +
           strerror(EACCES) + "\n"},
  };
  for (const Case& c : cases) {
    setenv("MARL_SELINUX_FAIL", c.fail, 1);
    child_process::captured run = child_process::run([&] {
      reporter at_once;
      prepare_dest_context(source.c_str(), dest.c_str(), S_IFREG | 0644, handle_, true, &at_once);
    });
    // Recorded, the warning names what it would have named at once (the
    // context is the log's own copy).
    child_process::captured recorded = child_process::run([&] {
      report_log log;
      reporter to{&log};
      prepare_dest_context(source.c_str(), dest.c_str(), S_IFREG | 0644, handle_, true, &to);
      print_report_log(&log);
    });
    unsetenv("MARL_SELINUX_FAIL");
    EXPECT_EQ(run.status, 0) << c.fail;
    EXPECT_EQ(run.err, c.err) << c.fail;
    EXPECT_EQ(recorded.status, 0) << c.fail;
    EXPECT_EQ(recorded.err, c.err) << c.fail;
  }
  EXPECT_EQ(creation_context(), "keep_u:object_r:keep_t:s0");
}

}  // namespace
