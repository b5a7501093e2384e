// SPDX-License-Identifier: MIT
// Owner and group arguments of install: a name from the user or group
// database, else a strict number of at most 4294967295.
#pragma once

#include <stdint.h>

// Resolves text as a user name, then as a number; false when neither works.
bool resolve_user_id(const char* text, uint32_t* id);
// Resolves text as a group name, then as a number; false when neither works.
bool resolve_group_id(const char* text, uint32_t* id);
// Parses text as a number of at most 4294967295 (base from its prefix, no
// suffix letters); false otherwise.
bool parse_id_number(const char* text, uint32_t* id);
// The user name of id from the user database, a new heap block; null when
// it has none.
char* user_name_of(uint32_t id);
// The group name of id from the group database, a new heap block; null when
// it has none.
char* group_name_of(uint32_t id);
