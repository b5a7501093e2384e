// SPDX-License-Identifier: MIT
// The version block under print_suite_version (lib/help.h), for its tests.
#pragma once

#include <stdio.h>

#include "lib/help.h"

// Prints the version block to stream; authors is a list of names ended by a
// null entry (at most ten are read; with ten, nine appear and "others").
// command_name may be null.
void print_version_block(FILE* stream, const char* command_name, const char* package,
                         const char* version, ...) __attribute__((sentinel));

// As print_version_block, with the authors as an array ended by a null entry.
void print_version_block_list(FILE* stream, const char* command_name, const char* package,
                              const char* version, const char* const* authors);
