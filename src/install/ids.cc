// SPDX-License-Identifier: MIT
#include "src/install/ids.h"

#include <grp.h>
#include <pwd.h>

#include "lib/alloc.h"
#include "lib/number.h"

bool parse_id_number(const char* text, uint32_t* id) {
  uintmax_t value;
  if (xstrtoumax(text, nullptr, 0, &value, "") != NUMBER_OK || value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

bool resolve_user_id(const char* text, uint32_t* id) {
  bool ok = true;
  if (const passwd* user = getpwnam(text)) *id = user->pw_uid;
  else ok = parse_id_number(text, id);
  endpwent();
  return ok;
}

bool resolve_group_id(const char* text, uint32_t* id) {
  bool ok = true;
  if (const group* entry = getgrnam(text)) *id = entry->gr_gid;
  else ok = parse_id_number(text, id);
  endgrent();
  return ok;
}

char* user_name_of(uint32_t id) {
  const passwd* user = getpwuid(id);
  char* name = user ? duplicate_string(user->pw_name) : nullptr;
  endpwent();
  return name;
}

char* group_name_of(uint32_t id) {
  const group* entry = getgrgid(id);
  char* name = entry ? duplicate_string(entry->gr_name) : nullptr;
  endgrent();
  return name;
}
