// SPDX-License-Identifier: MIT
// Security contexts against the SELinux stand-in of tests/fakes (linked into
// this program): contexts live in extended attributes, the policy is a table
// written by the test, and new files get the process's creation context.
#include "src/security/context.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <selinux/selinux.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/selinux_labels.h"

namespace {

using test_support::creation_context;
using test_support::file_attribute;
using test_support::set_label;
// Linux does not allow user attributes on symlinks, so a link's own label is kept in the trusted
// namespace. Writing there takes privilege, which is why the tests that label links skip unless
// run as root.
const char link_attribute[] = "trusted.marl.selinux";

// lsetxattr works on the link itself, not its target. The stored value has no terminating null
// byte, and flag 0 creates the attribute or replaces an existing one.
void set_link_label(const std::string& path, const std::string& context) {
  ASSERT_EQ(lsetxattr(path.c_str(), link_attribute, context.data(), context.size(), 0), 0)
      << path;
}

std::string attribute_of(const std::string& path, const char* attribute) {
  char value[512];
  ssize_t n = lgetxattr(path.c_str(), attribute, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

std::string label_of(const std::string& path) { return attribute_of(path, file_attribute); }
std::string link_label_of(const std::string& path) { return attribute_of(path, link_attribute); }

// A file that cannot be opened reads as empty, so a log that was not written shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  return file ? child_process::read_all(file) : std::string();
}

// Runs f with standard error sent to a file; returns what was written.
template <typename F>
std::string capture_stderr(F f) {
  // Flushing before the switch keeps earlier output out of the sink; the flush after f makes sure
  // its own output lands there before descriptor 2 is put back.
  fflush(stderr);
  int saved = dup(2);
  FILE* sink = tmpfile();
  dup2(fileno(sink), 2);
  // f runs in this process, so a creation context it sets is still in force when the test looks at
  // it afterwards. In a child process that would be lost.
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return child_process::read_all(sink);
}

// Runs f in a child process (a fresh labeling handle state) with standard
// error captured; returns f's exit code, and what the child wrote.
template <typename F>
int run_in_child(F f, std::string* err) {
  // The tests here call shared_label_handle only through this helper, because its result is kept
  // in statics for the life of a process and one test's outcome would otherwise decide the next
  // one's.
  child_process::captured run = child_process::run(f);
  *err = run.err;
  return run.status;
}

std::string errno_text(int error) { return strerror(error); }

// Gives each test a scratch tree, a policy table for that tree and an open handle to it. Labels
// and policy types are all different (parent_t, dir_t, installed_t and so on), so the type in a
// result tells which source it came from.
class Contexts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory is held as a descriptor because several tests change into the scratch
    // tree; TearDown returns through it.
    saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(saved_cwd_, 0);
    w_ = scratch_.path;
    table_ = w_ + "/file_contexts";
    FILE* table = fopen(table_.c_str(), "w");
    ASSERT_NE(table, nullptr);
    fprintf(table,
            "# general entries first: the last match wins\n"
            "/.*                      system_u:object_r:default_t:s0\n"
            "%1$s(/.*)?               system_u:object_r:w_t:s0\n"
            "%1$s/dir(/.*)?  -d       system_u:object_r:dir_t:s1\n"
            "%1$s/dir/.*     --       system_u:object_r:installed_t:s1\n"
            "%1$s/sub/leaf   -d       system_u:object_r:leaf_t:s0\n"
            "%1$s/files/.*            system_u:object_r:file_t:s2\n"
            "%1$s/links/.*   -l       system_u:object_r:link_t:s0\n"
            "%1$s/nolabel(/.*)?       <<none>>\n",
            w_.c_str());
    // Closing flushes the table to disk, which has to happen before selabel_open reads it.
    fclose(table);
    setenv("MARL_SELINUX_FILE_CONTEXTS", table_.c_str(), 1);
    // Also undoes a process context set by an earlier test. The expectations that start with
    // unconfined_u rely on the default process context.
    unsetenv("MARL_SELINUX_PROCESS_CONTEXT");
    // With no log named, the open on the next line is not recorded. The handle tests name their
    // log after SetUp and so find only the opens made by their child.
    unsetenv("MARL_SELINUX_LOG");
    handle_ = selabel_open(SELABEL_CTX_FILE, nullptr, 0);
    ASSERT_NE(handle_, nullptr);
    // Without this reset, the directories made below could be born with a creation context left
    // over from before.
    ASSERT_EQ(setfscreatecon(nullptr), 0);
    for (const char* dir : {"dir", "sub", "files", "links", "nolabel", "bare"})
      ASSERT_EQ(mkdir((w_ + "/" + dir).c_str(), 0755), 0);
    // The empty string stands for the scratch root itself. "bare" is left out on purpose, to have
    // a parent directory without a context.
    for (const char* dir : {"", "/dir", "/sub", "/files", "/links", "/nolabel"})
      set_label(w_ + dir, "staff_u:object_r:parent_t:s0");
  }
  void TearDown() override {
    setfscreatecon(nullptr);
    // The handle is null when SetUp stopped at a failed assertion, since TearDown runs even then.
    if (handle_) selabel_close(handle_);
    ASSERT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
  }

  // Makes a file whose label is exactly the one given, or none at all when label is null. O_EXCL
  // turns a name used twice in one test into a failure.
  std::string make_file(const std::string& relative, const char* label = nullptr) {
    std::string path = w_ + "/" + relative;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0) << path;
    close(fd);
    // Drops a label the file may have received at creation. The result is ignored because having
    // no attribute to remove is fine.
    removexattr(path.c_str(), file_attribute);
    if (label) set_label(path, label);
    return path;
  }

  test_support::scratch_dir scratch_{"marl-context"};
  int saved_cwd_ = -1;
  std::string w_, table_;
  selabel_handle* handle_ = nullptr;
};

// Two calls in one child must give the same non-null handle and leave a single line in the log,
// which shows that the second call opened nothing.
TEST_F(Contexts, HandleOpensOnceOnFirstUse) {
  std::string log = w_ + "/log";
  setenv("MARL_SELINUX_LOG", log.c_str(), 1);
  std::string err;
  int code = run_in_child(
      [] {
        selabel_handle* first = shared_label_handle();
        return first && shared_label_handle() == first ? 0 : 1;
      },
      &err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(read_file(log), "selabel_open ok\n");
}

TEST_F(Contexts, HandleFailureWarnsOnceAndIsNeverRetried) {
  std::string log = w_ + "/log";
  setenv("MARL_SELINUX_LOG", log.c_str(), 1);
  // Without a table the open fails with ENOENT, the error expected in both the warning and the
  // log.
  unsetenv("MARL_SELINUX_FILE_CONTEXTS");
  std::string table = table_;
  std::string err;
  // Exit code 1 means the first open succeeded after all, 2 that a later call returned a handle.
  // The exact comparisons below then allow one warning and one log line for three calls.
  int code = run_in_child(
      [&table] {
        if (shared_label_handle()) return 1;
        // The table is readable now, but a failed open is not tried again.
        setenv("MARL_SELINUX_FILE_CONTEXTS", table.c_str(), 1);
        if (shared_label_handle() || shared_label_handle()) return 2;
        return 0;
      },
      &err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, std::string(program_invocation_name) +
                     ": warning: security labeling handle failed: " + errno_text(ENOENT) + "\n");
  EXPECT_EQ(read_file(log), "selabel_open failed " + std::to_string(ENOENT) + "\n");
}

TEST_F(Contexts, IgnorableErrors) {
  EXPECT_TRUE(ignorable_context_error(EOPNOTSUPP));
  EXPECT_TRUE(ignorable_context_error(ENODATA));
  // Zero is in the list because success is not an ignorable error. ENOENT is there too: for a
  // missing file it must be reported, while a missing policy entry has already become ENODATA.
  for (int error : {0, ENOENT, EINVAL, EPERM, EACCES, ENOMEM}) EXPECT_FALSE(ignorable_context_error(error)) << error;
}

TEST_F(Contexts, ReadingContextsFollowsTheUnlabeledAndEmptyConventions) {
  // Lengths count the null byte, so the 8 characters of "u:r:t:s0" give 9. "unlabeledx" gives 11
  // and stays a context, since the whole text must match. With no attribute the library call
  // itself fails, and its ENODATA passes through.
  struct Case {
    const char* stored;  // null: no attribute at all
    int length;
    int error;
    const char* text;    // null: no context returned
  } cases[] = {
      {"u:r:t:s0", 9, 0, "u:r:t:s0"},
      {"unlabeled", -1, ENODATA, nullptr},
      {"unlabeledx", 11, 0, "unlabeledx"},
      {"", -1, EOPNOTSUPP, nullptr},
      {nullptr, -1, ENODATA, nullptr},
  };
  std::string path = make_file("f");
  for (const Case& c : cases) {
    // Starts each case from a bare file; otherwise the last one, which stores nothing, would still
    // see the previous label.
    removexattr(path.c_str(), file_attribute);
    if (c.stored) set_label(path, c.stored);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Wraps the three functions in one signature so that every stored value is read by name, as a
    // link and by descriptor, with equal results expected on a regular file.
    struct Reader {
      const char* what;
      int (*read)(const std::string&, int, char**);
    } readers[] = {
        {"name", [](const std::string& p, int, char** con) { return context_of_name(p.c_str(), con); }},
        {"link", [](const std::string& p, int, char** con) { return context_of_link(p.c_str(), con); }},
        {"fd", [](const std::string&, int d, char** con) { return context_of_fd(d, con); }},
    };
    for (const Reader& r : readers) {
      // An invalid non-null start value shows that the functions set the pointer to null
      // themselves on failure. The test would otherwise find 1 here.
      char* context = reinterpret_cast<char*>(1);
      errno = 0;
      int length = r.read(path, fd, &context);
      // Saved at once, because building the trace message may change errno.
      int error = errno;
      SCOPED_TRACE(std::string(r.what) + " with " + (c.stored ? c.stored : "(nothing)"));
      EXPECT_EQ(length, c.length);
      if (c.length < 0) {
        EXPECT_EQ(error, c.error);
      }
      if (c.text) {
        ASSERT_NE(context, nullptr);
        EXPECT_STREQ(context, c.text);
        freecon(context);
      } else {
        EXPECT_EQ(context, nullptr);
      }
    }
    close(fd);
  }
}

TEST_F(Contexts, ReadingALinkGivesItsOwnContext) {
  if (geteuid() != 0) GTEST_SKIP() << "symlink contexts live in a trusted attribute: needs root";
  // Link and target get different types, so each reader's result shows which of the two it looked
  // at: context_of_name the target, context_of_link the link.
  std::string target = make_file("files/t", "u:object_r:target_t:s0");
  std::string link = w_ + "/links/l";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  set_link_label(link, "u:object_r:own_t:s0");
  char* context = nullptr;
  ASSERT_GT(context_of_name(link.c_str(), &context), 0);
  EXPECT_STREQ(context, "u:object_r:target_t:s0");
  freecon(context);
  ASSERT_GT(context_of_link(link.c_str(), &context), 0);
  EXPECT_STREQ(context, "u:object_r:own_t:s0");
  freecon(context);
}

TEST_F(Contexts, CreationContextTakesThePolicyTypeIntoTheComputedContext) {
  setenv("MARL_SELINUX_PROCESS_CONTEXT", "me_u:me_r:me_t:s3", 1);
  // Computed from process and parent: me_u:object_r:parent_t:s3; the
  // policy (system_u:object_r:dir_t:s1) gives only its type.
  std::string dir = w_ + "/dir/new";
  // The permission bits in the mode do not affect the choice of entry; the calls below pass the
  // bare file type. The table's s1 must not appear in the result, as only the type is taken from
  // the policy.
  ASSERT_EQ(set_creation_context_for(handle_, dir.c_str(), S_IFDIR | 0755), 0);
  EXPECT_EQ(creation_context(), "me_u:object_r:dir_t:s3");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(label_of(dir), "me_u:object_r:dir_t:s3");
  // The kind selects the policy entry.
  ASSERT_EQ(set_creation_context_for(handle_, (w_ + "/dir/file").c_str(), S_IFREG), 0);
  EXPECT_EQ(creation_context(), "me_u:object_r:installed_t:s3");
  std::string fifo_name = w_ + "/dir/fifo";
  ASSERT_EQ(set_creation_context_for(handle_, fifo_name.c_str(), S_IFIFO), 0);
  // A fifo matches neither the "-d" nor the "--" entry for dir, so the entry for the whole scratch
  // tree decides.
  EXPECT_EQ(creation_context(), "me_u:object_r:w_t:s3");
  // Directly under the root the parent is "/" itself (unlabeled here).
  errno = 0;
  // The name need not exist. The policy has an entry for it, so the error comes from reading the
  // parent's context.
  EXPECT_EQ(set_creation_context_for(handle_, "/marl-no-such-top", S_IFDIR), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(Contexts, CreationContextForARelativeComponentUsesTheWorkingDirectory) {
  ASSERT_EQ(chdir((w_ + "/sub").c_str()), 0);
  ASSERT_EQ(set_creation_context_for(handle_, "leaf", S_IFDIR), 0);
  // Only sub/leaf has a leaf_t entry, so this type shows that "leaf" was completed with the
  // working directory before the lookup.
  EXPECT_EQ(creation_context(), "unconfined_u:object_r:leaf_t:s0");
  ASSERT_EQ(mkdir("leaf", 0755), 0);
  EXPECT_EQ(label_of(w_ + "/sub/leaf"), "unconfined_u:object_r:leaf_t:s0");
  // The same component elsewhere gets another entry of the policy.
  ASSERT_EQ(chdir(w_.c_str()), 0);
  ASSERT_EQ(set_creation_context_for(handle_, "dir/leaf", S_IFDIR), 0);
  EXPECT_EQ(creation_context(), "unconfined_u:object_r:dir_t:s0");
}

TEST_F(Contexts, CreationContextFailuresCarryTheFailingStepsError) {
  // A recognizable context is set first, so that each case can check that a failed call left it
  // alone.
  ASSERT_EQ(setfscreatecon("keep_u:object_r:keep_t:s0"), 0);
  struct Case {
    std::string name;
    mode_t kind;
    int error;
  } cases[] = {
      {w_ + "/nolabel/x", S_IFREG, ENODATA},   // no policy entry (not ENOENT)
      {w_ + "/bare/x", S_IFREG, ENODATA},      // the parent has no context
      {w_ + "/missing/x", S_IFREG, ENOENT},    // the parent does not exist
      {w_ + "/dir/x", 0, EINVAL},              // no object class for kind 0
  };
  // Both ENODATA cases fail at different steps: nolabel has a labeled parent but no policy
  // context, bare has a policy entry but an unlabeled parent. Kind 0 gets past the lookup and the
  // parent and fails at the object class.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(set_creation_context_for(handle_, c.name.c_str(), c.kind), -1) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(creation_context(), "keep_u:object_r:keep_t:s0") << c.name;
  }
}

TEST_F(Contexts, RestoreChangesOnlyTheType) {
  // The policy entry for files is file_t with range s2. After the restore the user, role and s0:c1
  // must be the old ones, with file_t as the only change.
  std::string file = make_file("files/f", "staff_u:object_r:old_t:s0:c1");
  EXPECT_TRUE(restore_context(handle_, file.c_str()));
  EXPECT_EQ(label_of(file), "staff_u:object_r:file_t:s0:c1");
  std::string dir = w_ + "/dir/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // A context without a range must stay without one, although the policy entry has s1.
  set_label(dir, "staff_u:staff_r:old_t");
  EXPECT_EQ(restore_context_of(handle_, dir.c_str()), 0) << strerror(errno);
  EXPECT_EQ(label_of(dir), "staff_u:staff_r:dir_t");
  // A relative name is resolved against the working directory.
  std::string other = make_file("files/g", "staff_u:object_r:old_t:s0");
  ASSERT_EQ(chdir((w_ + "/files").c_str()), 0);
  EXPECT_TRUE(restore_context(handle_, "g"));
  EXPECT_EQ(label_of(other), "staff_u:object_r:file_t:s0");
}

TEST_F(Contexts, RestoreFailures) {
  // The policy does cover this file, so the failure comes from its current context; the next file
  // is the reverse, with a context but no policy entry.
  std::string unlabeled = make_file("files/u", "unlabeled");
  std::string unlisted = make_file("nolabel/f", "staff_u:object_r:old_t:s0");
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {unlabeled, ENODATA},            // "unlabeled" counts as no context
      {unlisted, ENODATA},             // no policy entry
      {w_ + "/files/absent", ENOENT},  // nothing to open
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(restore_context(handle_, c.name.c_str())) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
  EXPECT_EQ(label_of(unlabeled), "unlabeled");
  EXPECT_EQ(label_of(unlisted), "staff_u:object_r:old_t:s0");
}

TEST_F(Contexts, RestoringASymlinkChangesTheLinksOwnContext) {
  if (geteuid() != 0) GTEST_SKIP() << "symlink contexts live in a trusted attribute: needs root";
  std::string target = make_file("files/t", "staff_u:object_r:target_t:s0");
  std::string link = w_ + "/links/l";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  set_link_label(link, "staff_u:object_r:oldlink_t:s0");
  // Opening a link with O_NOFOLLOW fails with ELOOP, and the code then goes on by name with lstat.
  // The link's mode selects the "-l" entry, hence link_t.
  EXPECT_TRUE(restore_context(handle_, link.c_str()));
  EXPECT_EQ(link_label_of(link), "staff_u:object_r:link_t:s0");
  EXPECT_EQ(label_of(target), "staff_u:object_r:target_t:s0");
}

// Adds the two inputs that steer prepare_dest_context, the handle and the preserve flag, as
// members a test changes before calling prepare.
class PrepareDestContext : public Contexts {
 protected:
  void SetUp() override {
    // Has to come first, as it opens the handle copied on the next line.
    Contexts::SetUp();
    context_handle_ = handle_;
  }

  // prepare_dest_context for a new regular destination; returns standard
  // error.
  std::string prepare(const std::string& source, const std::string& dest) {
    return capture_stderr([&] {
      reporter at_once;
      // The regular-file mode makes the "--" entry for dir apply. Warnings go to standard error
      // during the call, where the capture picks them up.
      prepare_dest_context(source.c_str(), dest.c_str(), S_IFREG | 0644, context_handle_,
                           preserve_context_, &at_once);
    });
  }

  std::string prefix() const { return std::string(program_invocation_name) + ": "; }

  // Kept apart from handle_ so that a test can pass a null handle while TearDown still closes the
  // real one.
  selabel_handle* context_handle_ = nullptr;
  bool preserve_context_ = false;
};

TEST_F(PrepareDestContext, WithoutPreserveThePolicyContextIsSet) {
  std::string source = make_file("src", "staff_u:object_r:src_t:s0");
  std::string dest = w_ + "/dir/dest";
  EXPECT_EQ(prepare(source, dest), "");
  EXPECT_EQ(creation_context(), "unconfined_u:object_r:installed_t:s0");
  // Creating the file shows that the context is really applied to the next new object, not just
  // stored.
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(label_of(dest), "unconfined_u:object_r:installed_t:s0");
}

TEST_F(PrepareDestContext, WithoutPreserveFailures) {
  std::string source = make_file("src", "staff_u:object_r:src_t:s0");
  // Ignorable: no policy entry.
  EXPECT_EQ(prepare(source, w_ + "/nolabel/dest"), "");
  EXPECT_EQ(creation_context(), "<none>");
  // Reported: the destination's directory is missing.
  std::string dest = w_ + "/missing/dest";
  EXPECT_EQ(prepare(source, dest),
            prefix() + "failed to set default file creation context for '" + dest +
                "': " + errno_text(ENOENT) + "\n");
  // Without a handle nothing is set.
  context_handle_ = nullptr;
  EXPECT_EQ(prepare(source, w_ + "/dir/dest"), "");
  EXPECT_EQ(creation_context(), "<none>");
}

TEST_F(PrepareDestContext, WithPreserveTheSourcesContextIsSet) {
  preserve_context_ = true;
  std::string source = make_file("src", "staff_u:object_r:src_t:s0:c5");
  std::string dest = w_ + "/dir/dest";
  EXPECT_EQ(prepare(source, dest), "");
  // The handle is still set and the policy would give installed_t, so finding src_t and c5 shows
  // that preserving takes precedence over it.
  EXPECT_EQ(creation_context(), "staff_u:object_r:src_t:s0:c5");
  int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(label_of(dest), "staff_u:object_r:src_t:s0:c5");
}

TEST_F(PrepareDestContext, WithPreserveFailures) {
  preserve_context_ = true;
  std::string dest = w_ + "/dir/dest";
  // Ignorable: an unlabeled source.
  std::string unlabeled = make_file("unlabeled", "unlabeled");
  EXPECT_EQ(prepare(unlabeled, dest), "");
  EXPECT_EQ(creation_context(), "<none>");
  // Reported: a missing source.
  std::string missing = w_ + "/absent";
  EXPECT_EQ(prepare(missing, dest), prefix() + "failed to get security context of '" + missing +
                                        "': " + errno_text(ENOENT) + "\n");
  // Reported: a context the system refuses as creation context.
  std::string bogus = make_file("bogus", "bogus");
  // "bogus" can be read as a label, since only "unlabeled" and empty texts are turned away there.
  // It fails one step later, when it is set as creation context, so the message names the context
  // and not the file.
  EXPECT_EQ(prepare(bogus, dest),
            prefix() + "failed to set default file creation context to 'bogus': " +
                errno_text(EINVAL) + "\n");
  EXPECT_EQ(creation_context(), "<none>");
}

TEST_F(PrepareDestContext, WithPreserveASymlinkSourceGivesItsOwnContext) {
  if (geteuid() != 0) GTEST_SKIP() << "symlink contexts live in a trusted attribute: needs root";
  preserve_context_ = true;
  std::string target = make_file("target", "staff_u:object_r:target_t:s0");
  std::string link = w_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  set_link_label(link, "staff_u:object_r:own_t:s0");
  // The link is read without following it, so own_t is expected and not the target's target_t.
  EXPECT_EQ(prepare(link, w_ + "/dir/dest"), "");
  EXPECT_EQ(creation_context(), "staff_u:object_r:own_t:s0");
}

}  // namespace
