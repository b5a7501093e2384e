// SPDX-License-Identifier: MIT
// Install's worker pool: one for a run, whatever directories its files go
// to. The main thread gives it the files in order (pool_install); a file
// goes to a worker thread when the hand-out policy lets it go while the
// files before it are in progress (see hand_out.h), else it waits until
// they are done and is installed on the main thread. The main thread takes
// the files back in the order it was given them: it finishes their last
// steps (with --sync each directory's sync, once for the files done by
// then; the metalog lines, several in one write), prints the messages the
// workers recorded and counts each outcome, so that the output is the one
// of a run without workers. A pool without workers installs each file at
// once on the main thread: one path either way. A file that ran out of
// space or quota ends the workers: the files after it that workers made
// are taken back and installed again on the main thread, as one file after
// another would have; a file that ends the run takes back the files after
// it and refuses every later one.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "lib/report_log.h"
#include "src/install/dest_dir.h"
#include "src/install/hand_out.h"
#include "src/install/install_file.h"
#include "src/install/metalog.h"
#include "src/install/report.h"
#include "src/install/settings.h"

// A name a walk relied on (a link it followed, a component it made or
// found missing): its directory and final component (owned).
struct crossed_name {
  dev_t dev;
  ino_t ino;
  char* name;
};

// The names the walk to a directory relied on: a file installed under one
// of them changes where that walk leads.
struct crossed_names {
  crossed_name* names = nullptr;
  int64_t count = 0;
  int64_t room = 0;
};

// The status of the directory open as fd (AT_FDCWD: the working
// directory); 0, or -1 with errno.
int directory_status(int fd, struct stat* status);

// Adds the name name (length bytes) in the directory with status dir to
// *crossed.
void add_crossed(crossed_names* crossed, const struct stat& dir, const char* name,
                 size_t length);

// Whether name in the directory with status dir is one of crossed.
bool was_crossed(const crossed_names& crossed, const struct stat& dir, const char* name);

// Frees what *crossed holds and empties it.
void forget_crossed(crossed_names* crossed);

// A directory files of the run go to, shared by the files in progress
// there: its descriptor, its status and what the run learnt of it. Made and
// released on the main thread only.
struct pool_dir {
  int fd = -1;               // the directory (AT_FDCWD: the working directory)
  bool owned = false;        // fd is closed with the last reference
  int references = 1;
  long serial = 0;           // unique in the process (descriptor numbers are reused)
  bool status_known = false; // status holds it (see pool_dir_status)
  struct stat status = {};
  shared_dir_memo memo;      // learnt on the main thread before a worker reads it
  int sync_fd = -1;          // opened for reading for --sync, when needed
  crossed_names crossed;     // what the walk to it relied on (its own)
};

// A new directory record for fd (owned: closed with the last reference),
// holding the caller's reference.
pool_dir* new_pool_dir(int fd, bool owned);

// The directory's status, taken the first time it is asked for (null when
// it cannot be had: no file goes to a worker there then).
const struct stat* pool_dir_status(pool_dir* dir);

// Drops a reference to dir (null: nothing), freeing it with the last one.
void release_pool_dir(pool_dir* dir);

// One file to install: source into dest (its final component from offset
// rel), in the directory dir.
struct pool_file {
  const char* source;
  const char* dest;
  size_t rel;
  pool_dir* dir;
};

struct install_pool;

// Starts the pool of a run with workers threads (1 or fewer: none, every
// file installed at once). The pool keeps settings and run, which must
// outlive it. Never null; with no thread to be had it has none (why then
// tells SEQUENTIAL_NO_WORKERS).
install_pool* start_install_pool(const install_settings& settings, install_run* run, int workers);

// Installs file, after every file given before it, as the pool's policy
// says: handed out, or on the main thread once the files in progress are
// done. Nothing when the run has ended (run->must_end). The names are
// copied: they need not outlive the call. What the main thread's steps
// before it (its directory's walk) reported to before (a growable log, or
// null) and the metalog lines of the directories they made (or null) are
// the pool's, told and appended just before the file's own: they are left
// empty.
void pool_install(install_pool* pool, const pool_file& file, report_log* before = nullptr,
                  metalog_lines* lines = nullptr);

// A file that failed before it could be installed, after every file given
// before it: what before and lines hold (see pool_install) told and
// appended, the file counted failed.
void pool_fail(install_pool* pool, report_log* before = nullptr, metalog_lines* lines = nullptr);

// Takes back every file in progress, printing what they recorded: what
// the main thread prints or changes next follows them.
void drain_pool(install_pool* pool);

// Whether a file in progress writes the name name (length bytes) in the
// directory with status dir: then drain_pool, and true. A walk calls it
// before it relies on a missing name or a symbolic link.
bool settle_name(install_pool* pool, const struct stat& dir, const char* name, size_t length);

// Ends the pool: every file taken back, the workers joined, their staging
// areas closed. Returns false when a file failed; *why (when given) tells
// why files went one after another (SEQUENTIAL_NOT: none did), or keeps
// its value when the pool had no workers.
bool end_install_pool(install_pool* pool, sequential_reason* why = nullptr);
