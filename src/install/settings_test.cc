// SPDX-License-Identifier: MIT
#include "src/install/settings.h"

#include <gtest/gtest.h>

namespace {

TEST(InstallSettings, ADefaultValueIsInstallWithoutOptions) {
  const install_settings s;
  EXPECT_FALSE(s.selinux_on);
  EXPECT_TRUE(s.relabel_with_policy);
  EXPECT_EQ(s.owner_text, nullptr);
  EXPECT_EQ(s.group_text, nullptr);
  EXPECT_EQ(s.uid_to_set, UINT32_MAX);
  EXPECT_EQ(s.gid_to_set, UINT32_MAX);
  EXPECT_FALSE(s.strip_after_copy);
  EXPECT_STREQ(s.strip_command, "strip");
  EXPECT_FALSE(s.skip_if_same);
  EXPECT_FALSE(s.make_dirs_only);
  EXPECT_EQ(s.file_mode, 0755u);
  EXPECT_EQ(s.new_dir_mode, 0755u);
  EXPECT_EQ(s.new_dir_mode_bits, 07777u);
  EXPECT_EQ(s.create_mode, 0600u);
  EXPECT_FALSE(s.preserve_timestamps);
  EXPECT_FALSE(s.verbose);
  EXPECT_EQ(s.backup_type, BACKUP_NONE);
  EXPECT_FALSE(s.preserve_context);
  EXPECT_EQ(s.context_handle, nullptr);
  EXPECT_FALSE(s.unprivileged);
  EXPECT_EQ(s.log, nullptr);
}

TEST(InstallSettings, TheCopyRecordCarriesInstallsChoices) {
  install_settings s;
  copy_options co = copy_options_for(s);
  EXPECT_EQ(co.backup_type, BACKUP_NONE);
  EXPECT_EQ(co.sparse_mode, SPARSE_AUTO);
  EXPECT_EQ(co.reflink_mode, REFLINK_AUTO);
  EXPECT_FALSE(co.preserve_timestamps);
  EXPECT_FALSE(co.verbose);
  valid_options(&co);  // does not abort

  s.backup_type = BACKUP_NUMBERED;
  s.preserve_timestamps = s.verbose = s.preserve_context = true;
  auto handle = reinterpret_cast<selabel_handle*>(&s);
  s.context_handle = handle;
  co = copy_options_for(s);
  EXPECT_EQ(co.backup_type, BACKUP_NUMBERED);
  EXPECT_TRUE(co.preserve_timestamps);
  EXPECT_TRUE(co.verbose);
  EXPECT_TRUE(co.preserve_context);
  EXPECT_EQ(co.context_handle, handle);
}

}  // namespace
