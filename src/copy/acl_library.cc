// SPDX-License-Identifier: MIT
// libacl reached at run time: loading and resolving the functions once, and
// the .note.dlopen record of the dependency.
#include "src/copy/acl_library.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/run_time_library.h"

namespace {

// The dependency, as the ELF dlopen metadata convention describes one: a
// JSON array of objects, NUL-terminated.
constexpr char dlopen_metadata[] =
    "[{\"feature\":\"acl\","
    "\"description\":\"Resetting access control lists that new files inherit\","
    "\"priority\":\"recommended\","
    "\"soname\":[\"libacl.so.1\"]}]";

// Read by packaging tools from the binary (see lib/run_time_library.h).
[[gnu::used, gnu::section(".note.dlopen"), gnu::aligned(4)]]
constexpr auto acl_dlopen_note = make_dlopen_note(dlopen_metadata);

constexpr char acl_soname[] = "libacl.so.1";

// Fills *table; false when a function cannot be found. The library is
// opened before any function is called, so that a preloaded copy that
// forwards to the library's finds it loaded.
bool load(acl_library* table) {
  int saved = errno;
  function_source source{acl_soname};
  bool loaded = resolve_function(&table->acl_free, "acl_free", &source) &&
                resolve_function(&table->acl_from_mode, "acl_from_mode", &source) &&
                resolve_function(&table->acl_set_fd, "acl_set_fd", &source);
  if (!loaded) close_function_source(&source);
  errno = saved;
  return loaded;
}

}  // namespace

const acl_library* acl_library_functions() {
  // Function-local statics with constant initial values, filled on the first
  // call: nothing runs at start-up, and no initialisation guard pulls the C++
  // runtime in (the programs are single-threaded).
  enum load_state { not_tried, loaded, unavailable };
  static acl_library table;
  static load_state state = not_tried;
  if (state == not_tried) state = load(&table) ? loaded : unavailable;
  if (state == loaded) return &table;
  errno = ELIBACC;
  return nullptr;
}
