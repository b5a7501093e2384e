// SPDX-License-Identifier: MIT
// Program identity, the failure status, the one-line diagnostic and
// formatting of messages into new strings. Diagnostics themselves go through
// the C library's error(), which prints "<name>: <message>[: <system text>]".
#pragma once

#include <error.h>
#include <stdarg.h>
#include <stdio.h>

// The program's name as recorded at start-up (used in help texts and the
// "%s: " prefix of verbose lines).
extern const char* invocation_name;
// Exit status of fatal library failures: 1 by default, 2 in test.
extern int failure_status;

// Records argv[0] as the program name (with the "/.libs/" and "lt-" rule);
// a null argv0 aborts with a fixed message.
void record_program_name(const char* argv0);

// Prints "memory exhausted" and ends the process with failure_status.
[[noreturn]] void memory_exhausted();

// error(status, errnum, "%s", message) with the message built from format and
// args; aborts after "unable to display error message" if it cannot be built.
void report_formatted_error_v(int status, int errnum, const char* format, va_list args);

// Prints a formatted text to stream with one fwrite; returns the byte count
// or -1 (and sets the stream's error indicator).
int print_formatted_v(FILE* stream, const char* format, va_list args);
