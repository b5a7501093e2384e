// SPDX-License-Identifier: MIT
// Installing one file: leaving an identical destination alone (-C), copying
// through the copy engine, running the strip program, and giving the
// destination its times, owner, group, mode and policy security context.
#pragma once

#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "src/copy/options.h"
#include "src/install/settings.h"

// Where one file is installed: full names it in messages and name-based
// steps; rel is its tail in the same storage, relative to dirfd.
struct destination {
  const char* full;
  int dirfd;
  const char* rel;
};

struct staging_area;

// The steps after the copy, besides the strip program and the mode, that
// installing one file takes.
struct finishing_steps {
  bool set_times;  // give the source's times (the copy did not carry them)
  bool set_ids;    // change the owner or group
  bool relabel;    // give the file-context policy's context
};

// The finishing steps settings and options ask for with source_status (the
// source's, links followed; looked at only with --preserve-timestamps).
finishing_steps steps_after_copy(const install_settings& settings, const copy_options* options,
                                 const struct stat& source_status);

// Installs source as dest, as settings and options ask (with --atomic
// through area, which the caller closes; null: one for this file only).
// Prints its diagnostics; true on success.
bool install_one_file(const install_settings& settings, const copy_options* options,
                      const char* source, const destination& dest,
                      staging_area* area = nullptr);

// True when the destination already has the contents, type, mode, owner,
// group (and, with --preserve-context, context) that installing would give
// it, so that the copy can be skipped. Every failure means false. On true,
// *kept (when given) holds the destination open, reached without following a
// symbolic link.
bool already_identical(const install_settings& settings, const copy_options* options,
                       const char* source, const destination& dest,
                       unique_fd* kept = nullptr);

// True when the two open files yield the same bytes; a read error on either
// side counts as a difference.
bool same_contents(int source_fd, int dest_fd);

// Runs the strip program command on dest_full (given as its only argument; a
// name beginning with "-" gets "./" in front), in the directory workdir_fd
// (-1: the working directory), and waits for it. True when it ran and exited
// with status 0; otherwise a diagnostic has been printed.
bool run_strip(const char* command, const char* dest_full, int workdir_fd = -1);

// Gives the installed file, open as fd with status, the context the
// file-context policy has for dest_full's absolute canonical name (its
// directory's canonical name and its final component); messages name
// dest_full as given. Problems are at most warnings.
void relabel_from_policy(const char* dest_full, int fd, const struct stat& status);
