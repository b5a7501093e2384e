// SPDX-License-Identifier: MIT
// The run settings of install: everything install decides for a run (the
// modes, owner and group to give, the creation mode, times, backups, the -v
// and --debug lines, the strip and compare switches, the SELinux choices and
// the metalog). main builds one value while it reads the command line; it is
// fixed before the first file is touched and passed, read-only, to the
// per-file and directory steps (which append to the metalog it names). What
// the copy engine varies on is the part `copy` of it, handed to the engine as
// it is.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/mode.h"
#include "src/copy/options.h"
#include "src/install/links.h"

struct metalog;

// All ones in uid_to_set or gid_to_set: leave that ID unchanged.
inline constexpr uint32_t keep_id = UINT32_MAX;

// Mode of installed files and of directories made by -d when -m is not
// given: rwxr-xr-x.
inline constexpr mode_t default_install_mode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

// Permission bits of a file install creates, until its final mode is set:
// nobody else can use the file while it is being filled.
inline constexpr mode_t install_create_mode = S_IRUSR | S_IWUSR;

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
  mode_t create_mode = install_create_mode;    // bits of a new file until its final mode
  bool debug = false;                          // --debug: one line per file on how it was done
  // The copy engine's part: backup type (-b, --backup, -S), times (-p),
  // the -v lines, policy contexts for new files (-Z, or null) and
  // --preserve-context (SELinux on).
  copy_options copy;
  bool unprivileged = false;                   // -U: owner and group only recorded
  metalog* log = nullptr;                      // -M: the open metalog, or null
  link_request link;                           // -l: links instead of copies
  const char* working_dir = nullptr;           // absolute, for -l's a and r (null: not needed)
};
