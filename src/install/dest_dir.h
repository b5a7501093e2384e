// SPDX-License-Identifier: MIT
// The directory that holds a destination: opened through the destination's
// descriptor, and what a run learns of it once (whether another user could
// change the names in it, whether new files there inherit a default access
// control list), so that the files after the first are not asked again.
#pragma once

#include "src/copy/copy.h"

// What the run has learnt of the directory that holds the plain names
// reached through one descriptor: whether a user other than install's could
// change the names (or its default access control list) in it, and whether
// it has a default access control list.
struct shared_dir_memo {
  int dirfd = 0;
  bool known = false;
  bool shared = true;
  bool default_acl = true;
};

// What is known of dest's directory: memo, looked at now when it does not
// yet hold dest.dirfd's directory. Only the plain names of one descriptor are
// learnt; any other name, or a directory that cannot be looked at, counts as
// shared, and one whose list cannot be read as having a default list.
const shared_dir_memo& learn_dest_directory(const destination& dest, shared_dir_memo* memo);

// Opens dest's directory, reached through dest.dirfd, for reading (its
// descriptor, or -1 with errno); *base is set to dest's final component.
int open_dest_directory(const destination& dest, const char** base);
