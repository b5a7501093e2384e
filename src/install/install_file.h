// Installing one file: leaving an identical destination alone (-C), copying
// through the copy engine, running the strip program, and giving the
// destination its times, owner, group, mode and policy security context.
#pragma once

#include "src/copy/options.h"

// Installs source as dest_rel on dest_dirfd; dest_full names the destination
// in messages and name-based steps, and dest_rel is its tail in the same
// storage. Prints its diagnostics; true on success.
bool install_one_file(const char* source, const char* dest_full, int dest_dirfd,
                      const char* dest_rel, const copy_options* options);

// True when the destination already has the contents, type, mode, owner,
// group (and, with --preserve-context, context) that installing would give
// it, so that the copy can be skipped. Every failure means false.
bool already_identical(const char* source, const char* dest_full, int dest_dirfd,
                       const char* dest_rel, const copy_options* options);

// True when the two open files yield the same bytes; a read error on either
// side counts as a difference.
bool same_contents(int source_fd, int dest_fd);

// Runs the strip program on dest_full (given as its only argument; a name
// beginning with "-" gets "./" in front) and waits for it. True when it ran
// and exited with status 0; otherwise a diagnostic has been printed.
bool run_strip(const char* dest_full);
