// SPDX-License-Identifier: MIT
// The variadic and string-making layers under lib/diagnostics.h, for its
// tests.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include "lib/diagnostics.h"

void report_formatted_error(int status, int errnum, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Returns a newly allocated formatted string (caller frees), or null with
// errno set (EOVERFLOW above 2147483647 bytes).
char* format_new_string(const char* format, va_list args);

int print_formatted(FILE* stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
