// SPDX-License-Identifier: MIT
// libselinux reached at run time. install does not link the library: the
// first security operation loads libselinux.so.1 with dlopen and resolves the
// few functions the program calls, and only when SELinux can be on (a
// selinuxfs is mounted). A copy of a function already present in the process
// (the test double, preloaded or linked in) takes precedence over the loaded
// library's, name by name. The binary names the library in its .note.dlopen
// note for packaging tools.
#pragma once

#include <selinux/context.h>
#include <selinux/label.h>
#include <selinux/selinux.h>

// The libselinux functions the program calls, with the library's prototypes.
struct selinux_library {
  decltype(&::is_selinux_enabled) is_selinux_enabled;
  decltype(&::freecon) freecon;
  decltype(&::getcon) getcon;
  decltype(&::getfilecon) getfilecon;
  decltype(&::lgetfilecon) lgetfilecon;
  decltype(&::fgetfilecon) fgetfilecon;
  decltype(&::lsetfilecon) lsetfilecon;
  decltype(&::fsetfilecon) fsetfilecon;
  decltype(&::setfscreatecon) setfscreatecon;
  decltype(&::mode_to_security_class) mode_to_security_class;
  decltype(&::security_compute_create) security_compute_create;
  decltype(&::selabel_open) selabel_open;
  decltype(&::selabel_lookup) selabel_lookup;
  decltype(&::context_new) context_new;
  decltype(&::context_str) context_str;
  decltype(&::context_type_get) context_type_get;
  decltype(&::context_type_set) context_type_set;
  decltype(&::context_free) context_free;
};

// The functions, loaded and resolved on the first call only. Null when
// SELinux cannot be on (no copy of is_selinux_enabled in the process and no
// selinuxfs mounted), or when libselinux.so.1 or one of the functions is
// missing: the program then runs as on a system without SELinux.
const selinux_library* selinux_library_functions();

// True when SELinux is on: the functions are there and is_selinux_enabled
// answers above 0.
bool selinux_enabled();

// The functions, for code that runs only once selinux_enabled() said true (or
// selinux_library_functions() answered non-null); aborts otherwise.
const selinux_library& selinux();

// freecon and context_free through the loaded functions, as the release of
// scoped owners (they only ever hold what those functions returned).
void release_context_text(char* text);
void release_parsed_context(context_t context);

// The test libselinux makes before it answers is_selinux_enabled, made
// without it: a selinuxfs at /sys/fs/selinux or /selinux, else, when
// /proc/filesystems lists selinuxfs, one in /proc/mounts.
bool selinuxfs_mounted();

// Whether the list of file systems the kernel knows, read from fd (in the
// form of /proc/filesystems), names selinuxfs. Reads without allocating.
bool lists_selinuxfs(int fd);

// A copy of is_selinux_enabled the process holds from its start (the test
// double, preloaded or linked in): referred to weakly, so that its address
// is null without one.
extern "C" int is_selinux_enabled(void) __attribute__((weak));
