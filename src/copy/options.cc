// SPDX-License-Identifier: MIT
#include "src/copy/options.h"

#include <stdint.h>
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

void valid_options(const copy_options* co) {
  MARL_CHECK(VALID_BACKUP_TYPE (co->backup_type));
}
