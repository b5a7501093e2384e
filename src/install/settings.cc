// SPDX-License-Identifier: MIT
#include "src/install/settings.h"

// Starts from the copy engine's defaults, then overlays the run's choices; sparse and reflink
// handling stay automatic whatever the settings say.
copy_options copy_options_for(const install_settings& settings) {
  copy_options co;
  init_copy_options(&co);
  co.backup_type = settings.backup_type;
  co.sparse_mode = SPARSE_AUTO;
  co.reflink_mode = REFLINK_AUTO;
  co.preserve_timestamps = settings.preserve_timestamps;
  co.context_handle = settings.context_handle;
  co.preserve_context = settings.preserve_context;
  co.verbose = settings.verbose;
  return co;
}
