// SPDX-License-Identifier: MIT
// The steps under match_keyword_or_die (lib/keyword.h), for its tests.
#pragma once

#include <stddef.h>

#include "lib/keyword.h"

// Index of the word that argument names: an exact match wins, otherwise the
// one word (or synonyms) it abbreviates. -1: no match; -2: ambiguous.
ptrdiff_t match_keyword(const char* argument, const char* const* keywords, const void* values,
                        size_t value_size);

// Prints "invalid argument %s for %s" (problem -1) or "ambiguous argument %s
// for %s" (otherwise) with the quoted argument and context.
void report_bad_keyword(const char* context, const char* argument, ptrdiff_t problem);

// Prints "Valid arguments are:" and the words to standard error, one line
// per value, synonyms separated by commas.
void list_valid_keywords(const char* const* keywords, const void* values, size_t value_size);
