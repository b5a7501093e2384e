// SPDX-License-Identifier: MIT
// Libraries reached at run time instead of being linked: the functions are
// looked up in the process first (so a copy already there, such as a test
// double given by LD_PRELOAD, answers for itself) and then in the library,
// opened at most once; and the ELF ".note.dlopen" record that tells
// packaging tools about the dependency (the "ELF dlopen metadata"
// convention: owner "FDO", type 0x407c0c0a, a NUL-terminated JSON array).
#pragma once

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

// One ELF note carrying dependency metadata of N bytes (its NUL included):
// the header, the owner name "FDO" and the metadata, each padded with zeros
// to 4 bytes.
template <size_t N>
struct dlopen_note {
  uint32_t name_size;
  uint32_t descriptor_size;
  uint32_t type;
  char name[4];
  char descriptor[(N + 3) / 4 * 4];
};

// The note for metadata, built at compile time. Declare the result
// [[gnu::used, gnu::section(".note.dlopen"), gnu::aligned(4)]] constexpr, so
// that it is kept and placed in an allocated note section that strip leaves.
template <size_t N>
constexpr dlopen_note<N> make_dlopen_note(const char (&metadata)[N]) {
  dlopen_note<N> note{};
  note.name_size = sizeof note.name;
  note.descriptor_size = N;
  note.type = 0x407c0c0a;
  note.name[0] = 'F';
  note.name[1] = 'D';
  note.name[2] = 'O';
  for (size_t i = 0; i < N; ++i) note.descriptor[i] = metadata[i];
  return note;
}

// Where the functions come from: the process (RTLD_DEFAULT) first, then the
// library named soname, opened at most once (RTLD_NOW | RTLD_LOCAL).
struct function_source {
  const char* soname;
  void* library = nullptr;
  bool library_tried = false;
};

// Points *slot at the function called name; false when there is none.
template <typename Function>
bool resolve_function(Function* slot, const char* name, function_source* source) {
  void* address = dlsym(RTLD_DEFAULT, name);
  if (!address) {
    if (!source->library_tried) {
      source->library_tried = true;
      source->library = dlopen(source->soname, RTLD_NOW | RTLD_LOCAL);
    }
    if (source->library) address = dlsym(source->library, name);
  }
  *slot = reinterpret_cast<Function>(address);
  return address != nullptr;
}

// Closes the library of source if it was opened (after a failed resolution).
inline void close_function_source(function_source* source) {
  if (source->library) dlclose(source->library);
  source->library = nullptr;
}
