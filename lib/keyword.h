// SPDX-License-Identifier: MIT
// Keyword arguments: matching a word given by the user (or an unambiguous
// abbreviation of it) against a fixed table of words, and the diagnostics
// and list of valid words when that fails.
//
// A table is a null-terminated array of words and an optional parallel array
// of values, value_size bytes each; adjacent words with byte-identical values
// are synonyms.
#pragma once

#include <stddef.h>

// The process-wide action run after a bad keyword was reported; in install
// it prints the usage hint and exits with status 1. The default ends the
// process with failure_status.
using usage_failure_fn = void (*)();
extern usage_failure_fn usage_failure_action;

// match_keyword, and on failure the report, the list and failure_action;
// returns the index, or -1 should the action return.
ptrdiff_t match_keyword_or_die(const char* context, const char* argument,
                               const char* const* keywords, const void* values,
                               size_t value_size, usage_failure_fn failure_action);
