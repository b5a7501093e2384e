// SPDX-License-Identifier: MIT
#include "src/install/settings.h"

#include <gtest/gtest.h>

namespace {

// Checks a settings value nobody has filled in, so a changed default initializer fails here.
TEST(InstallSettings, ADefaultValueIsInstallWithoutOptions) {
  const install_settings s;
  EXPECT_FALSE(s.selinux_on);
  EXPECT_TRUE(s.relabel_with_policy);
  EXPECT_EQ(s.owner_text, nullptr);
  EXPECT_EQ(s.group_text, nullptr);
  // Spelled out rather than as keep_id, so changing that constant fails too.
  EXPECT_EQ(s.uid_to_set, UINT32_MAX);
  EXPECT_EQ(s.gid_to_set, UINT32_MAX);
  EXPECT_FALSE(s.strip_after_copy);
  EXPECT_STREQ(s.strip_command, "strip");
  EXPECT_FALSE(s.skip_if_same);
  EXPECT_FALSE(s.make_dirs_only);
  // 0700 for the owner plus 0050 and 0005, read and search or execute for the rest.
  EXPECT_EQ(s.file_mode, 0755u);
  EXPECT_EQ(s.new_dir_mode, 0755u);
  EXPECT_EQ(s.new_dir_mode_bits, 07777u);
  // Owner read and write only.
  EXPECT_EQ(s.create_mode, 0600u);
  EXPECT_FALSE(s.copy.preserve_timestamps);
  EXPECT_FALSE(s.copy.verbose);
  EXPECT_EQ(s.copy.backup_type, BACKUP_NONE);
  EXPECT_FALSE(s.copy.preserve_context);
  EXPECT_EQ(s.copy.context_handle, nullptr);
  EXPECT_FALSE(s.unprivileged);
  EXPECT_EQ(s.log, nullptr);
}

}  // namespace
