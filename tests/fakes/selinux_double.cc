// SPDX-License-Identifier: MIT
// A stand-in for the kernel-dependent part of libselinux, for machines
// without SELinux. Loaded with LD_PRELOAD (build/fakes/libselinux_double.so)
// or linked into a test program, it answers is_selinux_enabled with 1, reads
// a file-contexts table named by MARL_SELINUX_FILE_CONTEXTS, keeps file
// contexts in extended attributes, and labels the files and directories the
// process creates with the creation context set by setfscreatecon. The pure
// text operations (context_new, context_str, ...) stay the real library's.
// See tests/fakes/README.md for the environment variables and the table.

// Plain declarations of open and openat: the 64-bit names are defined
// separately below, as programs built with 64-bit offsets call those.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <selinux/label.h>
#include <selinux/selinux.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Emulates SELinux labelling in user space: contexts are kept as extended attributes, and lookups
// match paths against regular expressions from a text table. The wrappers for creating files and
// directories call the next definition of the function, then label the new object. Its label is a
// copy of creation_context, or else is built from the process context and the parent directory's
// label. Labelling restores errno and does not report its own failures, so the caller sees the
// plain result of its call.
const char file_attribute[] = "user.marl.selinux";
// Symbolic links cannot carry user attributes; theirs live here (root only).
const char link_attribute[] = "trusted.marl.selinux";
const char default_process_context[] = "unconfined_u:unconfined_r:unconfined_t:s0";

// Heap copy shared by the whole process. It stays in force for later creations until
// setfscreatecon replaces or clears it.
char* creation_context;  // set by setfscreatecon, or null

// Appends one line to the file named by MARL_SELINUX_LOG, if any.
void log_event(const char* format, ...) {
  const char* path = getenv("MARL_SELINUX_LOG");
  if (!path || !*path) return;
  // Writing the log can change errno, and selabel_open logs a failure before its caller reads
  // errno.
  int saved = errno;
  FILE* log = fopen(path, "ae");
  if (log) {
    va_list args;
    va_start(args, format);
    vfprintf(log, format, args);
    va_end(args);
    fputc('\n', log);
    fclose(log);
  }
  errno = saved;
}

// The error number named by text (a decimal number or one of a few names);
// 0 when unknown.
int error_number(const char* text, size_t length) {
  static const struct { const char* name; int number; } names[] = {
      {"EACCES", EACCES}, {"EPERM", EPERM},   {"EIO", EIO},         {"ENOMEM", ENOMEM},
      {"EINVAL", EINVAL}, {"ENOENT", ENOENT}, {"ENODATA", ENODATA}, {"EOPNOTSUPP", EOPNOTSUPP}};
  // The length is compared because text is a slice of the rule list with no terminator of its own:
  // in getcon=EIO;getfilecon=5 the first slice is EIO with length 3.
  for (const auto& n : names)
    if (strlen(n.name) == length && strncmp(n.name, text, length) == 0) return n.number;
  int number = 0;
  for (size_t i = 0; i < length; ++i) {
    // One character that is not a digit gives 0, as does an empty number; injected_failure then
    // passes over the rule and goes on to later ones.
    if (text[i] < '0' || text[i] > '9') return 0;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

// Whether MARL_SELINUX_FAIL (name=ERRNO;...) makes the call name fail; sets
// errno when it does.
bool injected_failure(const char* name) {
  const char* rules = getenv("MARL_SELINUX_FAIL");
  size_t name_length = strlen(name);
  // Each turn handles the slice from p to the next semicolon or the end. With
  // getcon=EACCES;fgetfilecon=5 and the name fgetfilecon, the first slice is passed over and the
  // second sets errno to 5.
  for (const char* p = rules; p && *p;) {
    const char* end = strchr(p, ';');
    if (!end) end = p + strlen(p);
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    // Without the length test, a rule for selabel_lookup_raw would also hit selabel_lookup, which
    // is its prefix.
    if (equals && static_cast<size_t>(equals - p) == name_length &&
        strncmp(p, name, name_length) == 0) {
      int number = error_number(equals + 1, static_cast<size_t>(end - equals - 1));
      if (number != 0) {
        errno = number;
        return true;
      }
    }
    p = *end ? end + 1 : end;
  }
  return false;
}

// Field index (0 user, 1 role, 2 type, 3 level) of context as [start, end).
bool context_field(const char* context, int index, const char** start, const char** end) {
  // For u:r:t:s0:c1, index 2 gives t and index 3 gives s0:c1, as a level may itself hold colons.
  // For u:r:t, index 2 runs to the end of the string and index 3 fails, which tells callers that
  // there is no level.
  const char* p = context;
  for (int i = 0; i < index; ++i) {
    p = strchr(p, ':');
    if (!p) return false;
    ++p;
  }
  const char* q = index < 3 ? strchr(p, ':') : nullptr;
  if (!q) {
    if (index < 2) return false;
    q = p + strlen(p);  // the type without a level, or the level
  }
  *start = p;
  *end = q;
  return true;
}

// A context needs a non-empty user, role and type, and may have a level.
bool valid_context(const char* context) {
  if (!context) return false;
  for (int i = 0; i < 3; ++i) {
    const char *start, *end;
    if (!context_field(context, i, &start, &end) || start == end) return false;
  }
  const char *start, *end;
  // A missing level passes but an empty one does not: u:r:t is accepted, u:r:t: is refused.
  if (context_field(context, 3, &start, &end) && start == end) return false;
  return !strchr(context, '\n') && !strchr(context, ' ');
}

char* copy_field(const char* context, int index) {
  const char *start, *end;
  // An absent field becomes an allocated empty string, so default_context can test and free it
  // like the others.
  if (!context_field(context, index, &start, &end)) return strdup("");
  return strndup(start, static_cast<size_t>(end - start));
}

// The default context of a new object: the process's user, role object_r,
// the parent directory's type, and the process's level.
char* default_context(const char* process, const char* parent) {
  char* user = copy_field(process, 0);
  char* type = copy_field(parent, 2);
  char* level = copy_field(process, 3);
  char* result = nullptr;
  // Process u1:r1:t1:s0 and parent u2:object_r:t2:s5 give u1:object_r:t2:s0; a process context
  // without a level gives u1:object_r:t2, with no trailing colon. After a failed asprintf the
  // pointer is undefined, hence the reset to null.
  if (asprintf(&result, "%s:object_r:%s%s%s", user, type, *level ? ":" : "", level) < 0)
    result = nullptr;
  free(user);
  free(type);
  free(level);
  return result;
}

const char* process_context() {
  const char* context = getenv("MARL_SELINUX_PROCESS_CONTEXT");
  return context && *context ? context : default_process_context;
}

// Turns an attribute value of size bytes into the library's answer.
int context_answer(char* value, ssize_t size, char** con) {
  // Takes ownership of value: it is freed here on failure and otherwise passed to the caller, who
  // must free it. The buffer needs room for one byte beyond size.
  if (size < 0) {
    free(value);
    return -1;
  }
  while (size > 0 && value[size - 1] == '\0') --size;
  // Trailing null bytes were dropped above, so a label stored with its terminator reads the same
  // as one stored without.
  value[size] = '\0';
  *con = value;
  // The count includes the terminator, so u:r:t gives 6. An empty value gives 0 yet still leaves
  // an allocated empty string in con.
  return size == 0 ? 0 : static_cast<int>(size) + 1;
}

// Reads attribute name through get (getxattr, lgetxattr, fgetxattr).
template <typename Get>
int read_attribute(Get get, const char* name, char** con) {
  // The call with size 0 asks for the length, and a second one fetches the value. If the attribute
  // grows in between, the second call fails and context_answer frees the buffer.
  ssize_t size = get(name, nullptr, 0);
  if (size < 0) return -1;
  char* value = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
  if (!value) return -1;
  return context_answer(value, get(name, value, static_cast<size_t>(size)), con);
}

// A path that cannot be examined counts as no link; the attribute call that follows then reports
// the error itself.
bool is_symlink(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

template <typename T>
T next_function(const char* name) {
  // RTLD_NEXT searches after the object that holds this code, so a wrapper does not find itself
  // and recurse.
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
}

using openat_type = int (*)(int, const char*, int, ...);
using mkdirat_type = int (*)(int, const char*, mode_t);
openat_type next_openat, next_openat64;
mkdirat_type next_mkdirat;

// The next definitions of openat, openat64 and mkdirat (looked up once).
openat_type real_openat() {
  if (!next_openat) next_openat = next_function<openat_type>("openat");
  return next_openat;
}
openat_type real_openat64() {
  if (!next_openat64) next_openat64 = next_function<openat_type>("openat64");
  return next_openat64;
}
mkdirat_type real_mkdirat() {
  if (!next_mkdirat) next_mkdirat = next_function<mkdirat_type>("mkdirat");
  return next_mkdirat;
}

// The context of the directory holding path (relative to dirfd), or null.
char* parent_context(int dirfd, const char* path) {
  const char* slash = strrchr(path, '/');
  // a/b/f gives a/b, /f keeps the single slash of the root, and f alone gives the dot, which
  // openat resolves relative to dirfd.
  char* directory = slash ? strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path))
                          : strdup(".");
  if (!directory) return nullptr;
  int fd = real_openat()(dirfd, directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(directory);
  if (fd < 0) return nullptr;
  char* context = nullptr;
  int length = read_attribute(
      [fd](const char* name, void* value, size_t size) { return fgetxattr(fd, name, value, size); },
      file_attribute, &context);
  close(fd);
  // With length 0 an empty string was allocated and has to be freed; after a failure context is
  // still null and free does nothing. Both cases count as an unlabelled parent.
  if (length <= 0) {
    free(context);
    return nullptr;
  }
  return context;
}

// The context a new object made at path (relative to dirfd) receives.
char* new_object_context(int dirfd, const char* path) {
  if (creation_context) return strdup(creation_context);
  char* parent = parent_context(dirfd, path);
  if (!parent) return nullptr;
  char* context = default_context(process_context(), parent);
  free(parent);
  return context;
}

// Labels a new file open on fd.
void label_new_file(int fd, int dirfd, const char* path) {
  int saved = errno;
  char* context = new_object_context(dirfd, path);
  // The result is not looked at: where the file system refuses the attribute, the file stays
  // unlabelled and the open still succeeds.
  if (context) fsetxattr(fd, file_attribute, context, strlen(context), 0);
  free(context);
  errno = saved;
}

// Labels a new directory at path (relative to dirfd).
void label_new_directory(int dirfd, const char* path) {
  int saved = errno;
  char* context = new_object_context(dirfd, path);
  if (context) {
    // O_NOFOLLOW makes this open fail if the last component is a symbolic link, so a link's target
    // is not labelled instead.
    int fd = real_openat()(dirfd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      fsetxattr(fd, file_attribute, context, strlen(context), 0);
      close(fd);
    }
  }
  free(context);
  errno = saved;
}

// Whether an open of path with flags may create a new file.
bool will_create(int dirfd, const char* path, int flags) {
  // An unnamed file is always new; path is its directory.
  if ((flags & O_TMPFILE) == O_TMPFILE) return true;
  // O_TMPFILE includes the O_DIRECTORY bit, so the test above compares the whole mask; a plain
  // directory open matches just part of it.
  if (!(flags & O_CREAT)) return false;
  // With O_EXCL the open succeeds only if it made the file, so the path need not be examined.
  if (flags & O_EXCL) return true;
  int saved = errno;
  struct stat status;
  // fstatat follows links, so a link to a missing target counts as absent, and the open may create
  // that target. Errors other than ENOENT count as not creating.
  bool absent = fstatat(dirfd, path, &status, 0) != 0 && errno == ENOENT;
  errno = saved;
  return absent;
}

int open_and_label(openat_type real, int dirfd, const char* path, int flags, mode_t mode) {
  // Must be asked before the open, since afterwards the file exists either way. An existing file
  // opened with O_CREAT keeps its label.
  bool creating = will_create(dirfd, path, flags);
  int fd = real(dirfd, path, flags, mode);
  if (fd >= 0 && creating) label_new_file(fd, dirfd, path);
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  // Reading a variadic argument that was not passed is undefined, so mode is fetched just when the
  // flags call for it. Testing O_TMPFILE here would also match a plain O_DIRECTORY open, which
  // passes no mode.
  return (flags & (O_CREAT | __O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// One entry of the file-contexts table.
struct table_entry {
  regex_t pattern;
  mode_t type;     // 0: any kind of file
  char* context;   // null for <<none>>
};

}  // namespace

// Stands outside the unnamed namespace because selinux/label.h declares the type by this name. It
// owns the array and what the first count entries hold.
struct selabel_handle {
  table_entry* entries;
  size_t count;
};

namespace {

mode_t type_of_flag(const char* flag) {
  static const struct { const char* text; mode_t type; } flags[] = {
      {"--", S_IFREG}, {"-d", S_IFDIR}, {"-l", S_IFLNK}, {"-c", S_IFCHR},
      {"-b", S_IFBLK}, {"-s", S_IFSOCK}, {"-p", S_IFIFO}};
  for (const auto& f : flags)
    if (strcmp(f.text, flag) == 0) return f.type;
  // Zero already means any kind of file, so an unknown flag needs a value of its own, on which
  // parse_line refuses the line.
  return static_cast<mode_t>(-1);
}

// Parses one table line into entry; false for a malformed line.
bool parse_line(char* line, table_entry* entry) {
  char* fields[4];
  int count = 0;
  // Up to four fields are collected, though three is the limit, so that a line with too many is
  // noticed. strtok_r writes into line, and the fields point into it.
  for (char* save = nullptr; count < 4;) {
    char* field = strtok_r(count == 0 ? line : nullptr, " \t\n", &save);
    if (!field) break;
    fields[count++] = field;
  }
  if (count < 2 || count > 3) return false;
  entry->type = 0;
  if (count == 3) {
    entry->type = type_of_flag(fields[1]);
    if (entry->type == static_cast<mode_t>(-1)) return false;
  }
  // The context is the last field in both forms: fields[2] in "/etc/x -- u:r:t", fields[1] in
  // "/etc/x u:r:t".
  const char* context = fields[count - 1];
  bool none = strcmp(context, "<<none>>") == 0;
  if (!none && !valid_context(context)) return false;
  char* anchored = nullptr;
  // The group makes both anchors hold for the whole expression: /a|/b becomes ^(/a|/b)$, whereas
  // ^/a|/b$ would also match /a/more and /x/b.
  if (asprintf(&anchored, "^(%s)$", fields[0]) < 0) return false;
  // Compiled after the other checks, so a refused line leaves no pattern behind. read_table relies
  // on this: it does not count a refused entry, and free_table never visits it.
  int status = regcomp(&entry->pattern, anchored, REG_EXTENDED | REG_NOSUB);
  free(anchored);
  if (status != 0) return false;
  entry->context = none ? nullptr : strdup(context);
  return true;
}

void free_table(selabel_handle* handle) {
  for (size_t i = 0; i < handle->count; ++i) {
    regfree(&handle->entries[i].pattern);
    free(handle->entries[i].context);
  }
  free(handle->entries);
  free(handle);
}

selabel_handle* read_table(const char* path) {
  FILE* table = fopen(path, "re");
  if (!table) return nullptr;
  auto* handle = static_cast<selabel_handle*>(calloc(1, sizeof(selabel_handle)));
  char* line = nullptr;
  size_t capacity = 0;
  bool ok = handle != nullptr;
  while (ok && getline(&line, &capacity, table) >= 0) {
    char* text = line + strspn(line, " \t");
    if (*text == '#' || *text == '\n' || *text == '\0') continue;
    // The new pointer is kept apart until checked, because a failed realloc leaves the old array
    // in place for free_table to release. The first call gets the null from calloc and simply
    // allocates.
    auto* grown = static_cast<table_entry*>(
        realloc(handle->entries, (handle->count + 1) * sizeof(table_entry)));
    if (!grown) {
      ok = false;
      break;
    }
    handle->entries = grown;
    ok = parse_line(text, &handle->entries[handle->count]);
    if (ok) ++handle->count;
  }
  free(line);
  fclose(table);
  if (!ok) {
    if (handle) free_table(handle);
    // Set after the cleanup, which could otherwise overwrite it. One malformed line refuses the
    // whole table.
    errno = EINVAL;
    return nullptr;
  }
  return handle;
}

// security_compute_create accepts the range 1 to 7, so a kind added here needs its check widened
// too. Zero means unknown.
security_class_t class_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFLNK: return 3;
    case S_IFCHR: return 4;
    case S_IFBLK: return 5;
    case S_IFSOCK: return 6;
    case S_IFIFO: return 7;
    default: return 0;
  }
}

// set is a plain function pointer, so the lambdas passed for it cannot capture; what they act on
// comes through target, as a path or the address of a descriptor.
int set_attribute_checked(const char* con, int (*set)(const void*, const char*, const char*),
                          const void* target) {
  if (!valid_context(con)) {
    errno = EINVAL;
    return -1;
  }
  return set(target, con, nullptr);
}

}  // namespace

extern "C" {

int is_selinux_enabled(void) {
  const char* enabled = getenv("MARL_SELINUX_ENABLED");
  // Just the exact text 0 turns SELinux off; an unset or empty variable leaves it on.
  return enabled && strcmp(enabled, "0") == 0 ? 0 : 1;
}

selabel_handle* selabel_open(unsigned int backend, const struct selinux_opt*, unsigned) {
  if (backend != SELABEL_CTX_FILE) {
    errno = EINVAL;
    return nullptr;
  }
  const char* path = getenv("MARL_SELINUX_FILE_CONTEXTS");
  selabel_handle* handle = nullptr;
  if (!path || !*path)
    errno = ENOENT;
  else
    handle = read_table(path);
  if (handle)
    log_event("selabel_open ok");
  else
    log_event("selabel_open failed %d", errno);
  return handle;
}

void selabel_close(selabel_handle* handle) {
  if (handle) free_table(handle);
}

int selabel_lookup(selabel_handle* handle, char** con, const char* key, int type) {
  if (injected_failure("selabel_lookup")) return -1;
  if (!handle || !key) {
    errno = EINVAL;
    return -1;
  }
  const table_entry* match = nullptr;
  // Permission bits are dropped, so a full st_mode may be passed. A kind of 0 also matches entries
  // limited to one kind of file.
  mode_t kind = static_cast<mode_t>(type) & S_IFMT;
  for (size_t i = 0; i < handle->count; ++i) {
    const table_entry& entry = handle->entries[i];
    if (entry.type != 0 && kind != 0 && entry.type != kind) continue;
    // The search goes on after a match, so the last matching entry wins and general patterns
    // belong before special ones: with /a(/.*)? followed by /a/b, the key /a/b gets the second
    // context.
    if (regexec(&entry.pattern, key, 0, nullptr, 0) == 0) match = &entry;
  }
  if (!match || !match->context) {
    errno = ENOENT;
    return -1;
  }
  *con = strdup(match->context);
  return *con ? 0 : -1;
}

int selabel_lookup_raw(selabel_handle* handle, char** con, const char* key, int type) {
  // Forwarding means that a failure rule for selabel_lookup reaches the raw call as well.
  return selabel_lookup(handle, con, key, type);
}

int getcon(char** con) {
  if (injected_failure("getcon")) return -1;
  *con = strdup(process_context());
  return *con ? 0 : -1;
}

int getcon_raw(char** con) { return getcon(con); }

int setfscreatecon(const char* context) {
  if (injected_failure("setfscreatecon")) return -1;
  if (context && !valid_context(context)) {
    log_event("setfscreatecon invalid %s", context);
    errno = EINVAL;
    return -1;
  }
  char* copy = nullptr;
  // Copied before the old value is released, so a failed allocation leaves the previous creation
  // context in force.
  if (context && !(copy = strdup(context))) return -1;
  free(creation_context);
  creation_context = copy;
  log_event("setfscreatecon %s", context ? context : "<none>");
  return 0;
}

int setfscreatecon_raw(const char* context) { return setfscreatecon(context); }

int getfscreatecon(char** con) {
  *con = nullptr;
  // Having no creation context is a success: con is null and the result 0.
  if (!creation_context) return 0;
  *con = strdup(creation_context);
  return *con ? static_cast<int>(strlen(*con)) + 1 : -1;
}

int getfscreatecon_raw(char** con) { return getfscreatecon(con); }

security_class_t mode_to_security_class(mode_t mode) {
  if (injected_failure("mode_to_security_class")) return 0;
  security_class_t result = class_of(mode);
  if (result == 0) errno = EINVAL;
  return result;
}

int security_compute_create(const char* scon, const char* tcon, security_class_t tclass,
                            char** newcon) {
  if (injected_failure("security_compute_create")) return -1;
  // Checked first because copy_field would turn a missing part into an empty one. tclass must be
  // in range but does not affect the result.
  if (!valid_context(scon) || !valid_context(tcon) || tclass == 0 || tclass > 7) {
    errno = EINVAL;
    return -1;
  }
  *newcon = default_context(scon, tcon);
  return *newcon ? 0 : -1;
}

int security_compute_create_raw(const char* scon, const char* tcon, security_class_t tclass,
                                char** newcon) {
  return security_compute_create(scon, tcon, tclass, newcon);
}

int getfilecon(const char* path, char** con) {
  if (injected_failure("getfilecon")) return -1;
  return read_attribute(
      [path](const char* name, void* value, size_t size) {
        return getxattr(path, name, value, size);
      },
      file_attribute, con);
}

int getfilecon_raw(const char* path, char** con) { return getfilecon(path, con); }

int lgetfilecon(const char* path, char** con) {
  if (injected_failure("lgetfilecon")) return -1;
  // The choice of attribute must agree with lsetfilecon, or a link's label would be written under
  // one name and read under another.
  return read_attribute(
      [path](const char* name, void* value, size_t size) {
        return lgetxattr(path, name, value, size);
      },
      is_symlink(path) ? link_attribute : file_attribute, con);
}

int lgetfilecon_raw(const char* path, char** con) { return lgetfilecon(path, con); }

int fgetfilecon(int fd, char** con) {
  if (injected_failure("fgetfilecon")) return -1;
  return read_attribute(
      [fd](const char* name, void* value, size_t size) { return fgetxattr(fd, name, value, size); },
      file_attribute, con);
}

int fgetfilecon_raw(int fd, char** con) { return fgetfilecon(fd, con); }

int setfilecon(const char* path, const char* con) {
  // Logged before the context is checked, so refused attempts appear in the log too.
  log_event("setfilecon %s %s", path, con ? con : "<none>");
  return set_attribute_checked(
      con,
      [](const void* target, const char* value, const char*) {
        return setxattr(static_cast<const char*>(target), file_attribute, value, strlen(value), 0);
      },
      path);
}

int setfilecon_raw(const char* path, const char* con) { return setfilecon(path, con); }

int lsetfilecon(const char* path, const char* con) {
  if (injected_failure("lsetfilecon")) return -1;
  log_event("lsetfilecon %s %s", path, con ? con : "<none>");
  return set_attribute_checked(
      con,
      [](const void* target, const char* value, const char*) {
        const char* name = static_cast<const char*>(target);
        return lsetxattr(name, is_symlink(name) ? link_attribute : file_attribute, value,
                         strlen(value), 0);
      },
      path);
}

int lsetfilecon_raw(const char* path, const char* con) { return lsetfilecon(path, con); }

int fsetfilecon(int fd, const char* con) {
  if (injected_failure("fsetfilecon")) return -1;
  log_event("fsetfilecon %d %s", fd, con ? con : "<none>");
  int descriptor = fd;
  return set_attribute_checked(
      con,
      [](const void* target, const char* value, const char*) {
        return fsetxattr(*static_cast<const int*>(target), file_attribute, value, strlen(value),
                         0);
      },
      &descriptor);
}

int fsetfilecon_raw(int fd, const char* con) { return fsetfilecon(fd, con); }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  // AT_FDCWD makes openat act as open, so both share one labelling path.
  return open_and_label(real_openat(), AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_and_label(real_openat64(), AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_and_label(real_openat(), dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open_and_label(real_openat64(), dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  // These flags make openat act as creat. An existing file is truncated but not relabelled.
  return open_and_label(real_openat(), AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  int status = real_mkdirat()(dirfd, path, mode);
  // mkdirat fails on an existing path, so success alone shows that the directory is new; no check
  // beforehand is needed, unlike for files.
  if (status == 0) label_new_directory(dirfd, path);
  return status;
}

int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

}  // extern "C"
