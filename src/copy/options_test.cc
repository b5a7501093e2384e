#include "src/copy/options.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Stores a number into an enumeration field, also one outside its values.
template <typename T>
void store(T* field, uint32_t value) {
  static_assert(sizeof(T) == sizeof value);
  memcpy(field, &value, sizeof value);
}

TEST(CopyOptions, FieldsInDeclarationOrderAndSizes) {
  // The record's layout: enumerations are 32-bit, booleans 8-bit.
  static_assert(sizeof(follow_mode) == 4 && sizeof(sparse_type) == 4);
  static_assert(sizeof(reflink_type) == 4 && sizeof(copy_options::backup_type) == 4);
  static_assert(sizeof(copy_options::rename_errno) == 4 && sizeof(copy_options::create_mode) == 4);
  EXPECT_LT(offsetof(copy_options, backup_type), offsetof(copy_options, follow_links));
  EXPECT_LT(offsetof(copy_options, follow_links), offsetof(copy_options, overwrite_policy));
  EXPECT_LT(offsetof(copy_options, overwrite_policy), offsetof(copy_options, sparse_mode));
  EXPECT_LT(offsetof(copy_options, sparse_mode), offsetof(copy_options, create_mode));
  EXPECT_LT(offsetof(copy_options, create_mode), offsetof(copy_options, copy_as_regular));
  EXPECT_LT(offsetof(copy_options, explicit_no_preserve_mode),
            offsetof(copy_options, context_handle));
  EXPECT_LT(offsetof(copy_options, context_handle), offsetof(copy_options, preserve_links));
  EXPECT_LT(offsetof(copy_options, last_file), offsetof(copy_options, rename_errno));
  EXPECT_LT(offsetof(copy_options, rename_errno), offsetof(copy_options, reflink_mode));
  EXPECT_LT(offsetof(copy_options, reflink_mode), offsetof(copy_options, created_files));
  EXPECT_LT(offsetof(copy_options, created_files), offsetof(copy_options, source_files));
}

TEST(CopyOptions, InitClearsEverythingButRenameErrnoAndPrivileges) {
  copy_options co;
  memset(&co, 0xa5, sizeof co);
  init_copy_options(&co);
  EXPECT_EQ(co.backup_type, BACKUP_NONE);
  EXPECT_EQ(co.sparse_mode, 0);
  EXPECT_EQ(co.reflink_mode, REFLINK_NEVER);
  EXPECT_EQ(co.create_mode, 0u);
  EXPECT_FALSE(co.set_mode);
  EXPECT_FALSE(co.verbose);
  EXPECT_EQ(co.context_handle, nullptr);
  EXPECT_EQ(co.created_files, nullptr);
  EXPECT_EQ(co.rename_errno, -1);
  bool root = geteuid() == 0;
  EXPECT_EQ(co.chown_privileged, root);
  EXPECT_EQ(co.owner_privileged, root);
}

TEST(CopyOptions, PrivilegesFollowTheEffectiveUser) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the effective user needs root";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (seteuid(65534) != 0) _exit(3);
    copy_options co;
    init_copy_options(&co);
    _exit(!co.chown_privileged && !co.owner_privileged ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CopyOptions, InstallValues) {
  copy_options co;
  init_copy_options(&co);
  set_install_copy_options(&co);
  EXPECT_EQ(co.backup_type, BACKUP_NONE);
  EXPECT_EQ(co.follow_links, FOLLOW_ALWAYS);
  EXPECT_EQ(co.follow_links, 4);
  EXPECT_EQ(co.overwrite_policy, 4);
  EXPECT_EQ(co.sparse_mode, SPARSE_AUTO);
  EXPECT_EQ(co.create_mode, 0600u);
  EXPECT_TRUE(co.copy_as_regular);
  EXPECT_TRUE(co.unlink_before_open);
  EXPECT_FALSE(co.unlink_after_failed_open);
  EXPECT_TRUE(co.install_mode);
  EXPECT_TRUE(co.copy_data);
  EXPECT_TRUE(co.set_mode);
  EXPECT_FALSE(co.preserve_timestamps);
  EXPECT_FALSE(co.preserve_mode);
  EXPECT_FALSE(co.recursive);
  EXPECT_EQ(co.rename_errno, -1);
  EXPECT_EQ(co.reflink_mode, REFLINK_AUTO);
  EXPECT_EQ(co.chown_privileged, geteuid() == 0);
  valid_options(&co);  // does not abort
}

TEST(CopyOptionsDeathTest, EachInvariantNamesItself) {
  struct broken {
    void (*spoil)(copy_options*);
    const char* text;
  };
  const broken table[] = {
      {[](copy_options* co) { store(&co->backup_type, 4); },
       "VALID_BACKUP_TYPE \\(co->backup_type\\)"},
      {[](copy_options* co) { co->sparse_mode = (sparse_type)0; },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {[](copy_options* co) { co->sparse_mode = (sparse_type)4; },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {[](copy_options* co) { co->reflink_mode = (reflink_type)3; },
       "VALID_REFLINK_MODE \\(co->reflink_mode\\)"},
      {[](copy_options* co) { co->hard_link = co->symbolic_link = true; },
       "!\\(co->hard_link && co->symbolic_link\\)"},
      {[](copy_options* co) {
         co->reflink_mode = REFLINK_ALWAYS;
         co->sparse_mode = SPARSE_NEVER;
       },
       "! \\(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO\\)"},
  };
  for (const broken& b : table) {
    SCOPED_TRACE(b.text);
    copy_options co;
    init_copy_options(&co);
    set_install_copy_options(&co);
    b.spoil(&co);
    EXPECT_DEATH(valid_options(&co),
                 std::string("src/copy/options.cc:[0-9]+: valid_options: Assertion `") + b.text +
                     "' failed\\.");
  }
  // Order: the first broken invariant is the one reported.
  copy_options co;
  init_copy_options(&co);
  set_install_copy_options(&co);
  store(&co.backup_type, 9);
  co.sparse_mode = (sparse_type)9;
  EXPECT_DEATH(valid_options(&co), "VALID_BACKUP_TYPE");
}

}  // namespace
