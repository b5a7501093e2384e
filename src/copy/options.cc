// SPDX-License-Identifier: MIT
#include "src/copy/options.h"

#include <string.h>

#include "lib/check.h"

// The stored value of an enumeration field as a 32-bit number (the backup
// type has no fixed underlying type, so an out-of-range value must not be
// loaded as the enumeration itself).
template <typename T>
static uint32_t stored_value(const T* field) {
  static_assert(sizeof(T) == sizeof(uint32_t));
  uint32_t value;
  memcpy(&value, field, sizeof value);
  return value;
}

#define VALID_BACKUP_TYPE(type) (stored_value(&(type)) <= BACKUP_NUMBERED)
#define VALID_SPARSE_MODE(mode) ((mode) == SPARSE_NEVER || (mode) == SPARSE_AUTO || (mode) == SPARSE_ALWAYS)
#define VALID_REFLINK_MODE(mode) ((unsigned)(mode) <= REFLINK_ALWAYS)


void init_copy_options(copy_options* co) { *co = copy_options{}; }

void valid_options(const copy_options* co) {
  MARL_CHECK(VALID_BACKUP_TYPE (co->backup_type));
  MARL_CHECK(VALID_SPARSE_MODE (co->sparse_mode));
  MARL_CHECK(VALID_REFLINK_MODE (co->reflink_mode));
  MARL_CHECK(! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO));
}
