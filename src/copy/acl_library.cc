// libacl reached at run time: loading and resolving the functions once, and
// the .note.dlopen record of the dependency.
#include "src/copy/acl_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

namespace {

// The dependency, as the ELF dlopen metadata convention describes one: a
// JSON array of objects, NUL-terminated.
constexpr char dlopen_metadata[] =
    "[{\"feature\":\"acl\","
    "\"description\":\"Resetting access control lists that new files inherit\","
    "\"priority\":\"recommended\","
    "\"soname\":[\"libacl.so.1\"]}]";

// One ELF note: the header, the owner name "FDO" and the metadata, each
// padded with zeros to 4 bytes.
struct dlopen_note {
  uint32_t name_size;
  uint32_t descriptor_size;
  uint32_t type;
  char name[4];
  char descriptor[(sizeof dlopen_metadata + 3) / 4 * 4];
};

constexpr dlopen_note make_dlopen_note() {
  dlopen_note note{};
  note.name_size = sizeof note.name;
  note.descriptor_size = sizeof dlopen_metadata;
  note.type = 0x407c0c0a;
  note.name[0] = 'F';
  note.name[1] = 'D';
  note.name[2] = 'O';
  for (size_t i = 0; i < sizeof dlopen_metadata; ++i) note.descriptor[i] = dlopen_metadata[i];
  return note;
}

// Read by packaging tools from the binary: kept by the compiler ("used") and
// placed in an allocated note section, which strip leaves in place.
[[gnu::used, gnu::section(".note.dlopen"), gnu::aligned(4)]]
constexpr dlopen_note acl_dlopen_note = make_dlopen_note();

constexpr char acl_soname[] = "libacl.so.1";

// Where the functions come from: the process (RTLD_DEFAULT) first, then the
// library, opened at most once.
struct function_source {
  void* library = nullptr;
  bool library_tried = false;
};

// Points *slot at the function called name; false when there is none.
template <typename Function>
bool resolve(Function* slot, const char* name, function_source* source) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (!address) {
    if (!source->library_tried) {
      source->library_tried = true;
      source->library = dlopen(acl_soname, RTLD_NOW | RTLD_LOCAL);
    }
    if (source->library) address = dlsym(source->library, name);
  }
  *slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// Fills *table; false when a function cannot be found. The library is
// opened before any function is called, so that a preloaded copy that
// forwards to the library's finds it loaded.
bool load(acl_library* table) {
  int saved = errno;
  function_source source;
  bool loaded = resolve(&table->acl_free, "acl_free", &source) &&
                resolve(&table->acl_from_mode, "acl_from_mode", &source) &&
                resolve(&table->acl_set_fd, "acl_set_fd", &source);
  if (!loaded && source.library) dlclose(source.library);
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
