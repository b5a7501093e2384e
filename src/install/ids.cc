// SPDX-License-Identifier: MIT
#include "src/install/ids.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/number.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/install/target.h"

namespace {

// Fields of a line of the passwd and the group formats, and the field of
// the ID in each (the second is the password).
constexpr size_t passwd_fields = 7;
constexpr size_t group_fields = 4;
constexpr size_t id_field = 2;
// Bytes read at a time.
constexpr size_t read_chunk = 64 * 1024;

// The whole file name (DIR/base), a new heap block.
char* file_in(const char* dir, const char* base) {
  char* tail;
  return join_dir_and_name(dir, base, &tail);
}

// The contents of the file name, a new heap block ending in a zero byte
// (its length in *length). Null with errno when it cannot be read.
char* read_whole(const char* name, size_t* length) {
  unique_fd fd(open_above_stdio(name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return nullptr;
  size_t used = 0, room = read_chunk;
  char* text = static_cast<char*>(checked_malloc(room + 1));
  for (;;) {
    if (used == room) {
      char* larger = static_cast<char*>(checked_malloc(2 * room + 1));
      memcpy(larger, text, used);
      free(text);
      text = larger;
      room *= 2;
    }
    ssize_t count = read(fd.get(), text + used, room - used);
    if (count == 0) break;
    if (count < 0) {
      int saved = errno;
      free(text);
      errno = saved;
      return nullptr;
    }
    used += static_cast<size_t>(count);
  }
  text[used] = '\0';
  *length = used;
  return text;
}

// A strict decimal ID of at most 4294967294 (all ones means "unchanged");
// false otherwise.
bool parse_decimal_id(const char* text, size_t length, uint32_t* id) {
  if (length == 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value >= UINT32_MAX) return false;
  }
  *id = static_cast<uint32_t>(value);
  return true;
}

// The ID of the line from line to end when it is an entry of fields
// fields: a name that is not empty, the ID in the third field, no zero
// byte. False otherwise.
bool entry_id(const char* line, const char* end, size_t fields, uint32_t* id) {
  const char* starts[passwd_fields];
  size_t found = 1;
  starts[0] = line;
  for (const char* p = line; p < end; ++p) {
    if (*p == '\0') return false;
    if (*p != ':') continue;
    if (found == fields) return false;
    starts[found++] = p + 1;
  }
  if (found != fields || starts[1] == line + 1) return false;
  return parse_decimal_id(starts[id_field], static_cast<size_t>(starts[id_field + 1] - 1 - starts[id_field]), id);
}

// Reads the entries of DIR/base, whose lines have fields fields, into
// *entries and *count. Reports a failure and returns false.
bool read_entries(const char* dir, const char* base, size_t fields, id_entry** entries,
                  size_t* count) {
  char* name = file_in(dir, base);
  size_t length;
  char* text = read_whole(name, &length);
  if (!text) {
    error(0, errno, _("cannot read %s"), quoted(name));
    free(name);
    return false;
  }
  size_t lines = 1;
  for (size_t i = 0; i < length; ++i) lines += text[i] == '\n';
  id_entry* list = static_cast<id_entry*>(checked_array_alloc(lines, sizeof *list));
  size_t used = 0;
  bool ok = true;
  uintmax_t number = 0;
  for (char* line = text; line < text + length && ok;) {
    char* end = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(text + length - line)));
    if (!end) end = text + length;
    ++number;
    if (end > line) {
      uint32_t id;
      if (entry_id(line, end, fields, &id)) {
        size_t name_length = strcspn(line, ":");
        char* entry_name = static_cast<char*>(checked_malloc(name_length + 1));
        memcpy(entry_name, line, name_length);
        entry_name[name_length] = '\0';
        list[used++] = {.name = entry_name, .id = id};
      } else {
        error(0, 0, _("malformed entry at line %ju of %s"), number, quoted(name));
        ok = false;
      }
    }
    line = end + 1;
  }
  free(text);
  free(name);
  *entries = list;
  *count = used;
  return ok;
}

// The entry named text, or null.
const id_entry* find_name(const id_entry* entries, size_t count, const char* text) {
  for (size_t i = 0; i < count; ++i)
    if (strcmp(entries[i].name, text) == 0) return &entries[i];
  return nullptr;
}

// The first entry with id, or null.
const id_entry* find_id(const id_entry* entries, size_t count, uint32_t id) {
  for (size_t i = 0; i < count; ++i)
    if (entries[i].id == id) return &entries[i];
  return nullptr;
}

}  // namespace

bool read_id_database(const char* dir, id_database* db) {
  bool users = read_entries(dir, "passwd", passwd_fields, &db->users, &db->user_count);
  bool groups = read_entries(dir, "group", group_fields, &db->groups, &db->group_count);
  return users && groups;
}

void free_id_database(id_database* db) {
  for (size_t i = 0; i < db->user_count; ++i) free(db->users[i].name);
  for (size_t i = 0; i < db->group_count; ++i) free(db->groups[i].name);
  free(db->users);
  free(db->groups);
  *db = {};
}

bool parse_id_number(const char* text, uint32_t* id) {
  uintmax_t value;
  if (xstrtoumax(text, nullptr, 0, &value, "") != NUMBER_OK || value > UINT32_MAX) return false;
  *id = static_cast<uint32_t>(value);
  return true;
}

bool resolve_user_id(const char* text, uint32_t* id, const id_database* db) {
  if (db) {
    const id_entry* entry = find_name(db->users, db->user_count, text);
    if (entry) *id = entry->id;
    return entry || parse_id_number(text, id);
  }
  bool ok = true;
  if (const passwd* user = getpwnam(text)) *id = user->pw_uid;
  else ok = parse_id_number(text, id);
  endpwent();
  return ok;
}

bool resolve_group_id(const char* text, uint32_t* id, const id_database* db) {
  if (db) {
    const id_entry* entry = find_name(db->groups, db->group_count, text);
    if (entry) *id = entry->id;
    return entry || parse_id_number(text, id);
  }
  bool ok = true;
  if (const group* entry = getgrnam(text)) *id = entry->gr_gid;
  else ok = parse_id_number(text, id);
  endgrent();
  return ok;
}

char* user_name_of(uint32_t id, const id_database* db) {
  if (db) {
    const id_entry* entry = find_id(db->users, db->user_count, id);
    return entry ? duplicate_string(entry->name) : nullptr;
  }
  const passwd* user = getpwuid(id);
  char* name = user ? duplicate_string(user->pw_name) : nullptr;
  endpwent();
  return name;
}

char* group_name_of(uint32_t id, const id_database* db) {
  if (db) {
    const id_entry* entry = find_id(db->groups, db->group_count, id);
    return entry ? duplicate_string(entry->name) : nullptr;
  }
  const group* entry = getgrgid(id);
  char* name = entry ? duplicate_string(entry->gr_name) : nullptr;
  endgrent();
  return name;
}

namespace {

// An ID asked once: (id_t)-1, which no process has as its ID, until then.
// Relaxed atomic accesses: threads that race here store the same value.
template <typename id, id (*ask)()>
id asked_once() {
  static id known = static_cast<id>(-1);
  id value = __atomic_load_n(&known, __ATOMIC_RELAXED);
  if (value == static_cast<id>(-1)) {
    value = ask();
    __atomic_store_n(&known, value, __ATOMIC_RELAXED);
  }
  return value;
}

uid_t ask_euid() { return geteuid(); }
gid_t ask_egid() { return getegid(); }

}  // namespace

uid_t effective_uid() { return asked_once<uid_t, ask_euid>(); }
gid_t effective_gid() { return asked_once<gid_t, ask_egid>(); }
