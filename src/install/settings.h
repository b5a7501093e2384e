// SPDX-License-Identifier: MIT
// The run settings of install: the modes, owner and group to give, the strip
// and compare switches, the SELinux switches and the metalog. main builds
// one value while it reads the command line; it is fixed before the first
// file is touched and passed, read-only, to the per-file and directory steps
// (which append to the metalog it names).
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

struct metalog;

// All ones in uid_to_set or gid_to_set: leave that ID unchanged.
inline constexpr uint32_t keep_id = UINT32_MAX;

// The permission bits of every class (rwxrwxrwx).
inline constexpr mode_t permission_bits = S_IRWXU | S_IRWXG | S_IRWXO;
// The permission bits plus set-user-ID, set-group-ID and sticky: the bits a
// mode can give, as opposed to the file-type bits.
inline constexpr mode_t all_mode_bits = permission_bits | S_ISUID | S_ISGID | S_ISVTX;
// Mode of installed files and of directories made by -d when -m is not
// given: rwxr-xr-x.
inline constexpr mode_t default_install_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

struct install_settings {
  bool selinux_on = false;                     // is_selinux_enabled answered above 0
  bool relabel_with_policy = true;             // relabel each file from the policy afterwards
  const char* owner_text = nullptr;            // -o argument, or null
  const char* group_text = nullptr;            // -g argument, or null
  uint32_t uid_to_set = keep_id;               // owner to give, keep_id for none
  uint32_t gid_to_set = keep_id;               // group to give, keep_id for none
  bool strip_after_copy = false;               // -s
  const char* strip_command = "strip";         // program run by -s
  bool skip_if_same = false;                   // -C
  bool atomic = false;                         // --atomic: finish under a temporary name
  bool sync_data = false;                      // --sync: file and entry on stable storage
  bool make_dirs_only = false;                 // -d
  mode_t file_mode = default_install_mode;     // mode of installed files
  mode_t new_dir_mode = default_install_mode;  // mode of directories made by -d
  mode_t new_dir_mode_bits = all_mode_bits;    // the bits -m names for directories
  bool unprivileged = false;                   // -U: owner and group only recorded
  metalog* log = nullptr;                      // -M: the open metalog, or null
};
