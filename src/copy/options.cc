#include "src/copy/options.h"

#include <string.h>
#include <unistd.h>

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


void init_copy_options(copy_options* co) {
  memset(co, 0, sizeof *co);
  co->rename_errno = -1;
  bool privileged = geteuid() == 0;
  co->chown_privileged = privileged;
  co->owner_privileged = privileged;
}

void set_install_copy_options(copy_options* co) {
  co->backup_type = BACKUP_NONE;
  co->follow_links = FOLLOW_ALWAYS;
  co->overwrite_policy = OVERWRITE_UNSET;
  co->sparse_mode = SPARSE_AUTO;
  co->create_mode = 0600;
  co->copy_as_regular = true;
  co->unlink_before_open = true;
  co->unlink_after_failed_open = false;
  co->hard_link = false;
  co->move_mode = false;
  co->install_mode = true;
  co->one_file_system = false;
  co->preserve_ownership = false;
  co->preserve_mode = false;
  co->preserve_timestamps = false;
  co->explicit_no_preserve_mode = false;
  co->context_handle = nullptr;
  co->preserve_links = false;
  co->copy_data = true;
  co->require_preserve = false;
  co->preserve_context = false;
  co->require_preserve_context = false;
  co->preserve_xattr = false;
  co->require_preserve_xattr = false;
  co->reduce_diagnostics = false;
  co->recursive = false;
  co->set_mode = true;
  co->symbolic_link = false;
  co->update_only = false;
  co->verbose = false;
  co->stdin_is_tty = false;
  co->open_dangling_symlink = false;
  co->last_file = false;
  co->rename_errno = -1;
  co->reflink_mode = REFLINK_AUTO;
  co->created_files = nullptr;
  co->source_files = nullptr;
}

void valid_options(const copy_options* co) {
  MARL_CHECK(VALID_BACKUP_TYPE (co->backup_type));
  MARL_CHECK(VALID_SPARSE_MODE (co->sparse_mode));
  MARL_CHECK(VALID_REFLINK_MODE (co->reflink_mode));
  MARL_CHECK(!(co->hard_link && co->symbolic_link));
  MARL_CHECK(! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO));
}
