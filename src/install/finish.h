// SPDX-License-Identifier: MIT
// Finishing an installed file on the descriptor the copy handed back: the
// strip program, then times, owner and group, mode, the policy's security
// context and the sync, in that order, one way for the in-place and the
// staged file. Where another user could change the file's name, the name is
// compared with the file before the first step; after the strip program it
// always is. The file's status stays up to date for what follows.
#pragma once

#include <sys/stat.h>

#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "src/copy/copy.h"
#include "src/install/settings.h"

// The installed file's names while it is finished.
struct finish_target {
  const char* full;        // the destination, in messages and for the policy's context
  const char* strip_name;  // the strip program's operand, reaching the file from its directory:
  int strip_dir;           // the private directory it works in (entered by descriptor), or -1
  int dirfd;               // the file's name now: rel relative to dirfd (in place the
  const char* rel;         // destination; staged its name in the private directory)
  bool in_place;           // the name is the destination's (else the private one of --atomic)
  bool look_first;         // compare the name with the file before the first step
  bool mode_done;          // the file was made with its final mode
};

// What finish_file did besides the steps' diagnostics.
struct finish_result {
  bool stripped = false;   // the strip program ran and exited with status 0
  bool relabeled = false;  // the policy's context was given
  bool keep = true;        // false: the strip program failed, or what it left cannot be had
  bool owner_refused = false;  // the change of owner or group failed with EPERM
};

// Gives the installed file (*fd, with *status) what settings ask for after
// the copy; source_status is the source's, for the times. An in-place name
// that no longer holds the file (looked at first when look_first, and after
// the strip program) ends the work with the first step's message; a failing
// strip program removes it. A strip program that replaced a staged file
// hands over the file it made. On true *status is the file's final status
// (mode, owner, group, times; size as last looked at). Reports its
// diagnostics to to.
bool finish_file(const install_settings& settings, const finish_target& target,
                 const struct stat& source_status, unique_fd* fd, struct stat* status,
                 finish_result* result, reporter* to);

// Runs the strip program command on name (given as its only argument; a name
// beginning with "-" gets "./" in front) and waits for it. With workdir not
// -1 the program works in that directory, which the child enters through
// the descriptor: a command named relative to the working directory, or
// found through a relative PATH entry, is reached from the working
// directory install was started in. True when it ran and exited with status
// 0; otherwise a diagnostic to to naming shown (the file as the user knows
// it) says what happened: the program could not be started (the child tells
// the parent why, once), the exit status, or the signal that ended it.
bool run_strip(const char* command, const char* name, const char* shown, int workdir,
               reporter* to);

// With --sync, the last step once the file has its name: fsync of the
// directory that holds dest, dir_fd, or (-1) that directory opened here.
// Reports "cannot synchronize DIR" to to on failure.
bool sync_dest_directory(int dir_fd, const destination& dest, reporter* to);
