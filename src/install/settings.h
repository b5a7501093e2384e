// The run settings of install: the modes, owner and group to give, the strip
// and compare switches and the SELinux switches. main fills them while it
// reads the command line; they are fixed before the first file is touched
// and only read afterwards (by the per-file and directory steps).
#pragma once

#include <stdint.h>
#include <sys/types.h>

// All ones in uid_to_set or gid_to_set: leave that ID unchanged.
inline constexpr uint32_t keep_id = UINT32_MAX;

struct install_settings {
  bool selinux_on;              // is_selinux_enabled answered above 0
  bool relabel_with_policy;     // relabel each file from the policy afterwards
  const char* owner_text;       // -o argument, or null
  const char* group_text;       // -g argument, or null
  uint32_t uid_to_set;          // owner to give, keep_id for none
  uint32_t gid_to_set;          // group to give, keep_id for none
  bool strip_after_copy;        // -s
  const char* strip_command;    // program run by -s
  bool skip_if_same;            // -C
  bool make_dirs_only;          // -d
  mode_t file_mode;             // mode of installed files
  mode_t new_dir_mode;          // mode of directories made by -d
  mode_t new_dir_mode_bits;     // the bits -m names for directories
};

// The process's one settings record, with its initial values.
inline install_settings run_settings = {
    false, true, nullptr, nullptr, keep_id, keep_id, false, "strip", false, false,
    0755,  0755, 07777,
};
