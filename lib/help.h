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

// The version block of a program of the suite on standard output: its
// command name, the package name and version, the package's author.
void print_suite_version(const char* command_name);

