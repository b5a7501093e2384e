// SPDX-License-Identifier: MIT
// libacl reached at run time. The copy engine needs the library only to
// reset the access control list of a new file that inherited one from its
// directory's default list, so the programs do not link it: the first such
// file loads libacl.so.1 with dlopen and resolves the three functions used.
// A copy of a function already present in the process (the fault shim's,
// preloaded) takes precedence over the loaded library's, name by name. The
// binary names the library in its .note.dlopen note for packaging tools.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>

// The libacl functions the engine calls, with the library's prototypes.
struct acl_library {
  decltype(&::acl_from_mode) acl_from_mode;
  decltype(&::acl_set_fd) acl_set_fd;
  decltype(&::acl_free) acl_free;
};

// The functions, loaded and resolved on the first call only. Null, with
// errno ELIBACC, when libacl.so.1 or one of the functions is missing (on
// every call: the library is tried once).
const acl_library* acl_library_functions();
