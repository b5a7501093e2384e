// SPDX-License-Identifier: MIT
// Owner and group arguments of install, and the names the metalog records
// for IDs: looked up in the system's user and group databases, or, with
// -N DIR, in DIR/passwd and DIR/group (the formats of /etc/passwd and
// /etc/group), so that a package can be staged for users the build host
// does not have. An argument that is no name is a strict number of at most
// 4294967295.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// One name and its ID.
struct id_entry {
  char* name;
  uint32_t id;
};

// The users and groups read from a directory (-N).
struct id_database {
  id_entry* users = nullptr;
  size_t user_count = 0;
  id_entry* groups = nullptr;
  size_t group_count = 0;
};

// Reads DIR/passwd and DIR/group into *db. A file that cannot be read, or
// a line that is not an entry of its format, is reported (naming the file,
// and the line) and gives false.
bool read_id_database(const char* dir, id_database* db);

// Frees what read_id_database filled in.
void free_id_database(id_database* db);

// Resolves text as a user name (of db, or of the system's database when db
// is null), then as a number; false when neither works.
bool resolve_user_id(const char* text, uint32_t* id, const id_database* db = nullptr);
// Resolves text as a group name, then as a number; false when neither works.
bool resolve_group_id(const char* text, uint32_t* id, const id_database* db = nullptr);
// Parses text as a number of at most 4294967295 (base from its prefix, no
// suffix letters); false otherwise.
bool parse_id_number(const char* text, uint32_t* id);
// The user name of id (in db, or the system's database when db is null), a
// new heap block; null when it has none.
char* user_name_of(uint32_t id, const id_database* db = nullptr);
// The group name of id, a new heap block; null when it has none.
char* group_name_of(uint32_t id, const id_database* db = nullptr);

// The effective user and group of the process, asked of the kernel on the
// first call only (install never changes them); any thread may call them.
uid_t effective_uid();
gid_t effective_gid();
