// SPDX-License-Identifier: MIT
// The common frame around help and version output: the hint after a usage
// error, the lines of the --help and --version options, the documentation
// block that ends a help text, and the version block (name, version, rights
// and licence notices, authors).
#pragma once

#include <stdio.h>

// Prints "Try '<invocation_name> --help' for more information." to
// standard error.
void print_try_help_line();

// Prints the help text's lines for the --help and --version options to
// standard output.
void print_help_and_version_options();

// Prints the online-help, translation-bug (unless LC_MESSAGES names an en_
// locale) and documentation lines for program to standard output.
void print_ancillary_info(const char* program);

// Prints the version block to stream; authors is a list of names ended by a
// null entry (at most ten are read; with ten, nine appear and "others").
// command_name may be null.
void print_version_block(FILE* stream, const char* command_name, const char* package,
                         const char* version, ...) __attribute__((sentinel));

// The version block of a program of the suite on standard output: its
// command name, the package name and version, the package's author.
void print_suite_version(const char* command_name);

// As print_version_block, with the authors as an array ended by a null entry.
void print_version_block_list(FILE* stream, const char* command_name, const char* package,
                              const char* version, const char* const* authors);
