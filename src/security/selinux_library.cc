// SPDX-License-Identifier: MIT
// libselinux reached at run time: the selinuxfs check, loading and resolving
// the functions once, and the .note.dlopen record of the dependency.
#include "src/security/selinux_library.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mntent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string_view>

#include "lib/check.h"
#include "lib/run_time_library.h"

namespace {

// The dependency, as the ELF dlopen metadata convention describes one: a
// JSON array of objects, NUL-terminated.
constexpr char dlopen_metadata[] =
    "[{\"feature\":\"selinux\","
    "\"description\":\"Security contexts of installed files on SELinux systems\","
    "\"priority\":\"recommended\","
    "\"soname\":[\"libselinux.so.1\"]}]";

// Read by packaging tools from the binary (see lib/run_time_library.h).
[[gnu::used, gnu::section(".note.dlopen"), gnu::aligned(4)]]
constexpr auto selinux_dlopen_note = make_dlopen_note(dlopen_metadata);

constexpr char selinux_soname[] = "libselinux.so.1";

// A line of /proc/filesystems (without its newline) names selinuxfs: the
// name after the last tab, or the whole line.
bool names_selinuxfs(std::string_view line) {
  size_t tab = line.rfind('\t');
  if (tab != std::string_view::npos) line.remove_prefix(tab + 1);
  return line == "selinuxfs";
}

// statfs of directory says it is a selinuxfs.
bool is_selinuxfs(const char* directory) {
  struct statfs status;
  int result;
  do {
    result = statfs(directory, &status);
  } while (result != 0 && errno == EINTR);
  return result == 0 && static_cast<uint32_t>(status.f_type) == SELINUX_MAGIC;
}

// /proc/filesystems lists selinuxfs; true also when it cannot be opened, as
// the library assumes. Read without stdio, which would allocate a stream
// and its buffer on the start-up of every run.
bool kernel_has_selinuxfs() {
  int fd;
  do {
    fd = open("/proc/filesystems", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  bool found = lists_selinuxfs(fd);
  close(fd);
  return found;
}

// /proc/mounts has a selinuxfs mount that statfs confirms.
bool selinuxfs_in_mount_table() {
  FILE* table = setmntent("/proc/mounts", "re");
  if (!table) return false;
  mntent entry;
  char buffer[4096];
  bool found = false;
  while (!found && getmntent_r(table, &entry, buffer, sizeof buffer))
    found = strcmp(entry.mnt_type, "selinuxfs") == 0 && is_selinuxfs(entry.mnt_dir);
  endmntent(table);
  return found;
}

// Fills *table; false when a function cannot be found.
bool resolve_all(selinux_library* table, function_source* source) {
  return resolve_function(&table->is_selinux_enabled, "is_selinux_enabled", source) &&
         resolve_function(&table->freecon, "freecon", source) &&
         resolve_function(&table->getcon, "getcon", source) &&
         resolve_function(&table->getfilecon, "getfilecon", source) &&
         resolve_function(&table->lgetfilecon, "lgetfilecon", source) &&
         resolve_function(&table->fgetfilecon, "fgetfilecon", source) &&
         resolve_function(&table->lsetfilecon, "lsetfilecon", source) &&
         resolve_function(&table->fsetfilecon, "fsetfilecon", source) &&
         resolve_function(&table->setfscreatecon, "setfscreatecon", source) &&
         resolve_function(&table->mode_to_security_class, "mode_to_security_class", source) &&
         resolve_function(&table->security_compute_create, "security_compute_create", source) &&
         resolve_function(&table->selabel_open, "selabel_open", source) &&
         resolve_function(&table->selabel_lookup, "selabel_lookup", source) &&
         resolve_function(&table->context_new, "context_new", source) &&
         resolve_function(&table->context_str, "context_str", source) &&
         resolve_function(&table->context_type_get, "context_type_get", source) &&
         resolve_function(&table->context_type_set, "context_type_set", source) &&
         resolve_function(&table->context_free, "context_free", source);
}

// Loads the functions into *table unless SELinux cannot be on. A copy of
// is_selinux_enabled already in the process (the test double, or a library
// another one brought) answers for itself, so the selinuxfs check is skipped.
bool load(selinux_library* table) {
  int saved = errno;
  // The copy is looked up by name, as every function is, but only where the
  // weak reference shows that the process held one from its start: a lookup
  // that fails allocates its message, on every run without SELinux.
  bool present = &is_selinux_enabled != nullptr &&
                 dlsym(RTLD_DEFAULT, "is_selinux_enabled") != nullptr;
  bool loaded = false;
  if (present || selinuxfs_mounted()) {
    function_source source{selinux_soname};
    loaded = resolve_all(table, &source);
    if (!loaded) close_function_source(&source);
  }
  errno = saved;
  return loaded;
}

}  // namespace

bool lists_selinuxfs(int fd) {
  // Lines are short ("nodev\tselinuxfs"); a longer one than the buffer
  // holds is skipped to its end.
  char buffer[4096];
  size_t kept = 0;
  bool skipping = false;
  for (;;) {
    ssize_t got = read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t end = kept + static_cast<size_t>(got), start = 0;
    for (size_t i = kept; i < end; ++i) {
      if (buffer[i] != '\n') continue;
      if (!skipping && names_selinuxfs(std::string_view(buffer + start, i - start))) return true;
      skipping = false;
      start = i + 1;
    }
    kept = end - start;
    if (kept == sizeof buffer) {
      skipping = true;
      kept = 0;
    } else {
      memmove(buffer, buffer + start, kept);
    }
  }
  return !skipping && kept > 0 && names_selinuxfs(std::string_view(buffer, kept));
}

bool selinuxfs_mounted() {
  if (is_selinuxfs("/sys/fs/selinux") || is_selinuxfs("/selinux")) return true;
  return kernel_has_selinuxfs() && selinuxfs_in_mount_table();
}

const selinux_library* selinux_library_functions() {
  // Function-local statics with constant initial values, filled on the first
  // call: nothing runs at start-up, and no initialisation guard pulls the C++
  // runtime in (install is single-threaded).
  enum load_state { not_tried, loaded, unavailable };
  static selinux_library table;
  static load_state state = not_tried;
  if (state == not_tried) state = load(&table) ? loaded : unavailable;
  return state == loaded ? &table : nullptr;
}

bool selinux_enabled() {
  const selinux_library* functions = selinux_library_functions();
  return functions && functions->is_selinux_enabled() > 0;
}

const selinux_library& selinux() {
  const selinux_library* functions = selinux_library_functions();
  MARL_CHECK(functions != nullptr);
  return *functions;
}

void release_context_text(char* text) { selinux().freecon(text); }

void release_parsed_context(context_t context) { selinux().context_free(context); }
