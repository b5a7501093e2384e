// SPDX-License-Identifier: MIT
// The kinds of backup made of a destination that is replaced.
#pragma once

enum backup_type {
  BACKUP_NONE = 0,      // no backups
  BACKUP_SIMPLE = 1,    // name + simple suffix
  BACKUP_EXISTING = 2,  // numbered if numbered backups exist, else simple
  BACKUP_NUMBERED = 3,  // name.~N~
};
