// SPDX-License-Identifier: MIT
// Fault-injection shim, preloaded with LD_PRELOAD: makes chosen system-library
// calls fail with a chosen error number, optionally only after a number of
// calls that pass and only a number of times. Configured by MARL_FAULTS;
// MARL_FAULTS_TRACE names a file that gets one line per intercepted call,
// MARL_FAULTS_FIRED one that gets a line per failure injected.
// It also replaces a chosen name by a symbolic link just before a call on
// that name runs (MARL_SWAPS, traced to MARL_SWAPS_TRACE), which makes a
// "name swapped between two steps" race happen every time.
// See tests/fakes/README.md for the syntax.
//
// The library's own headers are deliberately not included for the functions
// replaced here (their C++ noexcept declarations would clash with these
// definitions); the prototypes below follow the manual pages.

#include <dlfcn.h>
#include <errno.h>
#include <linux/fcntl.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

extern "C" char** environ;  // the C library's environment (<unistd.h> is not included)

extern "C" long syscall(long number, ...) noexcept;
extern "C" int snprintf(char* buffer, size_t size, const char* format, ...) noexcept;

namespace {

constexpr int kMaxRules = 32;

// ---- Names: what a call works on, made absolute ----

constexpr size_t kPathMax = 4096;

// A name handed to an intercepted call, with the directory it is relative to.
struct named {
  int dirfd;
  const char* name;
};

// What an intercepted call works on, for the name a rule may ask for: names
// (relative to their directories) and open descriptors (reached through their
// /proc/self/fd links), each a candidate, the names first.
struct call_names {
  const named* names = nullptr;
  int name_count = 0;
  int fds[2] = {-1, -1};
  int fd_count = 0;
};

// A call on the descriptors fds[0, count).
call_names on_fds(int first, int second = -1) {
  call_names who;
  who.fds[0] = first;
  who.fds[1] = second;
  who.fd_count = second == -1 ? 1 : 2;
  return who;
}

// A call on names[0, count).
call_names on_names(const named* names, int count) {
  call_names who;
  who.names = names;
  who.name_count = count;
  return who;
}

// Copies text to buffer[at, size) as a terminated string; false when it does not fit.
bool put(char* buffer, size_t size, size_t& at, const char* text, size_t length) {
  if (at + length >= size) return false;
  memcpy(buffer + at, text, length);
  at += length;
  buffer[at] = 0;
  return true;
}

// Makes full the absolute name of n (its directory's name, then the name);
// *offset is where n.name starts in full. Without a way to name the
// directory, full is the name as given.
void resolve(const named& n, char* full, size_t* offset) {
  size_t at = 0;
  full[0] = 0;
  *offset = 0;
  if (n.name[0] != '/') {
    long length;
    if (n.dirfd == AT_FDCWD) {
      length = syscall(SYS_getcwd, full, kPathMax);  // counts the terminator
      length = length > 0 ? length - 1 : -1;
    } else {
      char link[32];
      snprintf(link, sizeof link, "/proc/self/fd/%d", n.dirfd);
      length = syscall(SYS_readlinkat, AT_FDCWD, link, full, kPathMax - 1);
    }
    if (length > 0 && full[0] == '/') {
      at = (size_t)length;
      full[at] = 0;
      if (full[at - 1] != '/' && !put(full, kPathMax, at, "/", 1)) at = 0;
    } else {
      at = 0;
    }
    full[at] = 0;
  }
  *offset = at;
  if (!put(full, kPathMax, at, n.name, strlen(n.name))) {
    full[0] = 0;  // too long to match anything
    *offset = 0;
  }
}

// Whether full[0, end) ends in pattern at a component boundary, compared
// component by component from the end; a pattern component ending in '*'
// asks only that it begin the component it is compared with. An absolute
// pattern must take up the whole of full.
bool ends_in(const char* full, size_t end, const char* pattern, size_t length) {
  for (;;) {
    size_t pattern_start = length;
    while (pattern_start > 0 && pattern[pattern_start - 1] != '/') --pattern_start;
    size_t start = end;
    while (start > 0 && full[start - 1] != '/') --start;
    size_t pattern_length = length - pattern_start, component_length = end - start;
    if (pattern_length > 0 && pattern[length - 1] == '*') {
      if (component_length < pattern_length - 1 ||
          memcmp(full + start, pattern + pattern_start, pattern_length - 1) != 0)
        return false;
    } else if (component_length != pattern_length ||
               memcmp(full + start, pattern + pattern_start, pattern_length) != 0) {
      return false;
    }
    if (pattern_start == 0) return true;
    if (start == 0) return false;
    length = pattern_start - 1;
    end = start - 1;
    while (length > 0 && pattern[length - 1] == '/') --length;
    while (end > 0 && full[end - 1] == '/') --end;
    if (length == 0) return end == 0;
  }
}

// Where the entry that a name pattern picks out of full ends (0: no match).
// A name pattern matches the whole name (without trailing slashes); a
// directory pattern (one that ended in '/') the last directory component
// (not the final one) that ends in it. An empty name pattern matches any name.
size_t match_end(const char* pattern, bool directory, const char* full) {
  size_t end = strlen(full);
  while (end > 1 && full[end - 1] == '/') --end;
  size_t length = strlen(pattern);
  if (!directory) {
    if (length == 0) return end;
    return ends_in(full, end, pattern, length) ? end : 0;
  }
  // Directory: the prefix up to a '/' that has a final component after it.
  size_t last_slash = end;
  while (last_slash > 0 && full[last_slash - 1] != '/') --last_slash;
  for (size_t at = last_slash; at > 0; --at) {
    if (full[at - 1] != '/') continue;
    size_t stop = at - 1;
    while (stop > 0 && full[stop - 1] == '/') --stop;
    if (stop > 0 && ends_in(full, stop, pattern, length)) return stop;
  }
  return 0;
}

// Candidate k of who (names first, then descriptors) made absolute into full
// (kPathMax bytes); false when there is no such candidate or it has no name.
bool candidate(const call_names& who, int k, char* full) {
  full[0] = 0;
  if (k < who.name_count) {
    if (!who.names[k].name) return false;
    int saved = errno;
    size_t offset;
    resolve(who.names[k], full, &offset);
    errno = saved;
    return full[0] != 0;
  }
  k -= who.name_count;
  if (k >= who.fd_count || who.fds[k] < 0) return false;
  char link[32];
  snprintf(link, sizeof link, "/proc/self/fd/%d", who.fds[k]);
  int saved = errno;
  long length = syscall(SYS_readlinkat, AT_FDCWD, link, full, kPathMax - 1);
  errno = saved;
  if (length <= 0 || full[0] != '/') {
    full[0] = 0;
    return false;
  }
  full[length] = 0;
  return true;
}

struct rule {
  char name[32];        // function name
  char qualifier[256];  // lseek: SEEK_DATA etc.; ioctl: FICLONE or a number; setfscreatecon:
                        // NULL; any other call: a name pattern (as the swaps'); empty: any
  bool directory;       // the name pattern ended in '/': a directory of the name
  int error;            // errno to fail with
  long skip;           // calls that pass before the first failure
  long count;          // failures to inject; -1 = every later call
  long seen;
  long failed;
};

// The error value of a rule whose action is to end the process with SIGKILL
// (written SIGKILL where the error name goes).
constexpr int kill_action = -2;

// The rules' counters and the descriptors opened on first use are shared by
// every thread of the program (install's workers): one thread at a time
// decides a call or writes a trace line. Recursive (what the shim does
// inside may be intercepted again), and spinning on the scheduler rather
// than on a library lock, so that the shim needs nothing it intercepts.
bool shim_busy = false;
thread_local int shim_depth = 0;
struct shim_lock {
  shim_lock() {
    if (shim_depth++ == 0)
      while (__atomic_test_and_set(&shim_busy, __ATOMIC_ACQUIRE)) syscall(SYS_sched_yield);
  }
  ~shim_lock() {
    if (--shim_depth == 0) __atomic_clear(&shim_busy, __ATOMIC_RELEASE);
  }
  shim_lock(const shim_lock&) = delete;
  shim_lock& operator=(const shim_lock&) = delete;
};

rule rules[kMaxRules];
int rule_count = 0;
bool parsed = false;
int trace_fd = -2;  // -2: not opened yet, -1: no trace
int fired_fd = -2;  // MARL_FAULTS_FIRED; -2: not opened yet, -1: none

struct errno_name {
  const char* name;
  int value;
};

const errno_name errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},     {"EINTR", EINTR},     {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},       {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EBUSY", EBUSY},       {"EEXIST", EEXIST},   {"EXDEV", EXDEV},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},   {"EINVAL", EINVAL},   {"ETXTBSY", ETXTBSY},
    {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC},     {"ESPIPE", ESPIPE},   {"EROFS", EROFS},
    {"EMLINK", EMLINK}, {"ENAMETOOLONG", ENAMETOOLONG}, {"ENOSYS", ENOSYS},
    {"ELOOP", ELOOP},   {"ENODATA", ENODATA},   {"EOVERFLOW", EOVERFLOW},
    {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP}, {"EDQUOT", EDQUOT},
    {"ENOTEMPTY", ENOTEMPTY}, {"ECHILD", ECHILD}, {"EMFILE", EMFILE},
};

// The calls whose qualifier is a kind of call rather than a name: lseek's
// whence, ioctl's request, setfscreatecon's NULL (the reset to the default).
bool kind_qualified(const char* name) {
  return strcmp(name, "lseek") == 0 || strcmp(name, "ioctl") == 0 ||
         strcmp(name, "setfscreatecon") == 0;
}

// The calls that return a byte count, for which a rule may give 0 instead of
// an error number: the call is then not made and transfers nothing.
bool returns_count(const char* name) {
  return strcmp(name, "read") == 0 || strcmp(name, "write") == 0 ||
         strcmp(name, "copy_file_range") == 0;
}

// An error name or number; "0" for "nothing transferred"; -1 when neither.
int parse_errno(const char* text, size_t length) {
  if (length == 1 && text[0] == '0') return 0;
  for (const errno_name& entry : errno_names)
    if (strlen(entry.name) == length && memcmp(entry.name, text, length) == 0) return entry.value;
  char digits[16];
  if (length == 0 || length >= sizeof digits) return -1;
  memcpy(digits, text, length);
  digits[length] = 0;
  char* end;
  long value = strtol(digits, &end, 10);
  return *end == 0 && value > 0 ? (int)value : -1;
}

// One entry: name[:qualifier]=ERRNO[@skip][*count]
void parse_entry(const char* text, size_t length) {
  if (rule_count == kMaxRules) return;
  const char* equals = (const char*)memchr(text, '=', length);
  if (!equals) return;
  rule r{};
  r.count = -1;
  size_t head = equals - text;
  const char* colon = (const char*)memchr(text, ':', head);
  size_t name_length = colon ? (size_t)(colon - text) : head;
  if (name_length == 0 || name_length >= sizeof r.name) return;
  memcpy(r.name, text, name_length);
  if (colon) {
    size_t qualifier_length = head - name_length - 1;
    if (!kind_qualified(r.name)) {
      while (qualifier_length > 0 && colon[qualifier_length] == '/') {
        r.directory = true;
        --qualifier_length;
      }
      if (r.directory && qualifier_length == 0) return;
    }
    if (qualifier_length >= sizeof r.qualifier) return;
    memcpy(r.qualifier, colon + 1, qualifier_length);
  }
  const char* value = equals + 1;
  const char* end = text + length;
  const char* stop = value;
  while (stop < end && *stop != '@' && *stop != '*') ++stop;
  r.error = stop - value == 7 && memcmp(value, "SIGKILL", 7) == 0 ? kill_action
                                                                   : parse_errno(value, stop - value);
  if (r.error == -1 || (r.error == 0 && !returns_count(r.name))) return;
  while (stop < end) {
    char kind = *stop++;
    long number = 0;
    while (stop < end && *stop >= '0' && *stop <= '9') number = number * 10 + (*stop++ - '0');
    if (kind == '@') r.skip = number;
    else if (kind == '*') r.count = number;
    else break;
  }
  rules[rule_count++] = r;
}

void parse_rules() {
  // A sanitizer runtime may make intercepted calls before the C library has
  // set up the environment; the rules are read once it has.
  if (parsed || !environ) return;
  parsed = true;
  const char* text = getenv("MARL_FAULTS");
  if (!text) return;
  while (*text) {
    const char* semicolon = strchr(text, ';');
    size_t length = semicolon ? (size_t)(semicolon - text) : strlen(text);
    parse_entry(text, length);
    text += length;
    if (*text == ';') ++text;
  }
}

void trace(const char* name, const char* qualifier, int fd, long result, int error) {
  shim_lock held;
  if (trace_fd == -2 && environ) {
    const char* path = getenv("MARL_FAULTS_TRACE");
    trace_fd = path ? (int)syscall(SYS_open, path, 02 | 0100 | 02000 | 02000000, 0644) : -1;
    //                                          O_RDWR|O_CREAT|O_APPEND|O_CLOEXEC
    if (trace_fd >= 0) {
      // Keep out of the way of the descriptors the program itself gets.
      int high = (int)syscall(SYS_fcntl, trace_fd, 1030 /* F_DUPFD_CLOEXEC */, 200);
      syscall(SYS_close, trace_fd);
      trace_fd = high;
    }
  }
  if (trace_fd < 0) return;
  char line[128];
  int length = result < 0
      ? snprintf(line, sizeof line, "%s%s%s fd=%d -1 errno=%d\n", name, *qualifier ? ":" : "",
                 qualifier, fd, error)
      : snprintf(line, sizeof line, "%s%s%s fd=%d %ld\n", name, *qualifier ? ":" : "",
                 qualifier, fd, result);
  if (length > 0) syscall(SYS_write, trace_fd, line, (size_t)length);
}

// ---- Watching a name: its state recorded before every intercepted call ----

int watch_trace_fd = -2;  // -2: not opened yet, -1: no watch

// With MARL_WATCH=<name> and MARL_WATCH_TRACE=<file>, appends one line per
// intercepted call to the file before the call runs: "<call> <ino> <mode>
// <size>" (mode in octal, of the entry itself) or "<call> missing".
void watch_before(const char* call) {
  // Calls a sanitizer runtime makes before the environment is set up are
  // not watched, and do not decide yet whether there is a watch.
  if (watch_trace_fd == -1 || !environ) return;
  const char* name = getenv("MARL_WATCH");
  if (watch_trace_fd == -2) {
    const char* path = getenv("MARL_WATCH_TRACE");
    watch_trace_fd = name && path
        ? (int)syscall(SYS_open, path, 02 | 0100 | 02000 | 02000000, 0644) : -1;
    if (watch_trace_fd >= 0) {
      int high = (int)syscall(SYS_fcntl, watch_trace_fd, 1030 /* F_DUPFD_CLOEXEC */, 210);
      syscall(SYS_close, watch_trace_fd);
      watch_trace_fd = high;
    }
    if (watch_trace_fd < 0) return;
  }
  struct statx status;
  char line[160];
  int length;
  if (syscall(SYS_statx, AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0)
    length = snprintf(line, sizeof line, "%s %llu %o %llu\n", call,
                      (unsigned long long)status.stx_ino, (unsigned)status.stx_mode,
                      (unsigned long long)status.stx_size);
  else
    length = snprintf(line, sizeof line, "%s missing\n", call);
  if (length > 0) syscall(SYS_write, watch_trace_fd, line, (size_t)length);
}

// Whether a rule's name pattern matches one of the candidates of who.
bool names_match(const rule& r, const call_names& who) {
  char full[kPathMax];
  for (int k = 0; k < who.name_count + who.fd_count; ++k)
    if (candidate(who, k, full) && match_end(r.qualifier, r.directory, full) != 0) return true;
  return false;
}

// With MARL_FAULTS_FIRED=<file>, appends one line per failure injected:
// "<call> <errno> <name>..." with every candidate of who made absolute
// ("-" for one without a name; nothing more for a call on no name), e.g.
// "openat 5 /tmp/x/d". The number is 0 for a rule that transfers nothing,
// 9 for a SIGKILL.
void note_fired(const char* name, int error, const call_names& who) {
  if (fired_fd == -2) {
    const char* path = getenv("MARL_FAULTS_FIRED");
    fired_fd = path ? (int)syscall(SYS_open, path, 02 | 0100 | 02000 | 02000000, 0644) : -1;
    if (fired_fd >= 0) {
      int high = (int)syscall(SYS_fcntl, fired_fd, 1030 /* F_DUPFD_CLOEXEC */, 220);
      syscall(SYS_close, fired_fd);
      fired_fd = high;
    }
  }
  if (fired_fd < 0) return;
  char line[2 * kPathMax + 64];
  char full[kPathMax];
  size_t at = 0;
  int length = snprintf(line, sizeof line, "%s %d", name, error == kill_action ? 9 : error);
  if (length <= 0) return;
  at = (size_t)length;
  for (int k = 0; k < who.name_count + who.fd_count; ++k) {
    const char* text = candidate(who, k, full) ? full : "-";
    if (!put(line, sizeof line - 1, at, " ", 1) || !put(line, sizeof line - 1, at, text, strlen(text)))
      break;
  }
  line[at++] = '\n';
  syscall(SYS_write, fired_fd, line, at);
}

// Whether this call of name (with the kind qualifier of the calls that have
// one, on the names and descriptors of who) is to fail; sets errno when so.
// A SIGKILL rule whose turn has come ends the process instead.
bool should_fail(const char* name, const char* kind, const call_names& who = call_names{}) {
  shim_lock held;
  watch_before(name);
  parse_rules();
  for (int i = 0; i < rule_count; ++i) {
    rule& r = rules[i];
    if (strcmp(r.name, name) != 0) continue;
    if (r.qualifier[0] && (kind_qualified(name) ? strcmp(r.qualifier, kind) != 0
                                                : !names_match(r, who)))
      continue;
    ++r.seen;
    if (r.seen <= r.skip) return false;
    if (r.count >= 0 && r.failed >= r.count) return false;
    ++r.failed;
    note_fired(name, r.error, who);
    if (r.error == kill_action) syscall(SYS_kill, (long)syscall(SYS_getpid), 9 /* SIGKILL */);
    errno = r.error;
    return true;
  }
  return false;
}

const char* whence_name(int whence) {
  switch (whence) {
    case 0: return "SEEK_SET";
    case 1: return "SEEK_CUR";
    case 2: return "SEEK_END";
    case 3: return "SEEK_DATA";
    case 4: return "SEEK_HOLE";
    default: return "";
  }
}

template <typename F>
F next(const char* name) {
  return (F)dlsym(RTLD_NEXT, name);
}

// A libacl function: the next definition, or (when the program loaded
// libacl.so.1 itself with dlopen, outside the global scope that RTLD_NEXT
// searches) the loaded library's. Null while the library is not loaded.
template <typename F>
F next_acl(const char* name) {
  F found = next<F>(name);
  if (found) return found;
  void* library = dlopen("libacl.so.1", RTLD_NOW | RTLD_NOLOAD);
  return library ? (F)dlsym(library, name) : nullptr;
}

// Runs the real call unless a rule makes it fail; traces the outcome (fd is
// the descriptor traced; a rule's name is matched against who, by default
// that descriptor).
template <typename R, typename Call>
R intercept(const char* name, const char* qualifier, int fd, Call call,
            const call_names& who_given = call_names{}) {
  int saved = errno;
  call_names who = who_given.fd_count + who_given.name_count ? who_given : on_fds(fd);
  if (should_fail(name, qualifier, who)) {
    int error = errno;
    if (error == 0) {  // a count rule of 0: nothing transferred
      trace(name, qualifier, fd, 0, 0);
      errno = saved;
      return (R)0;
    }
    trace(name, qualifier, fd, -1, error);
    errno = error;
    return (R)-1;
  }
  R result = call();
  int error = errno;
  trace(name, qualifier, fd, (long)result, error);
  errno = error;
  return result;
}

// intercept for posix_fadvise and its 64-bit alias, which return the error
// number instead of setting errno.
template <typename Call>
int intercept_advice(int fd, Call call) {
  if (should_fail("posix_fadvise", "", on_fds(fd))) {
    int error = errno;
    trace("posix_fadvise", "", fd, -1, error);
    return error;
  }
  int result = call();
  trace("posix_fadvise", "", fd, result, 0);
  return result;
}

// ---- Swaps: a name replaced by a symbolic link just before a call ----

struct swap_rule {
  char call[32];             // function name
  bool after;                // "call+": just after the call succeeded, not before it
  char pattern[256];         // name suffix to match; empty: any name
  bool directory;            // pattern ended in '/': match a directory of the name
  char target[kPathMax];     // contents of the symbolic link
  char entry[kPathMax];      // the entry to swap instead of the matched one; empty: that one
  long skip;                 // matching calls that pass before the first swap
  long count;                // swaps to make; -1 = before every later call
  long seen;
  long swapped;
};

// The rules live in a shared anonymous mapping (made before the first fork;
// see fork below) so that a child that swaps before its exec counts for the
// parent too. A global: the shim is configured by its environment only.
swap_rule* swap_rules = nullptr;
int swap_rule_count = 0;
bool swaps_parsed = false;
int swap_trace_fd = -2;  // -2: not opened yet, -1: no trace
// MARL_SWAPS_OWNER: the owner and group given to every symbolic link a swap
// makes (-1: the process's own).
long swap_link_uid = -1;
long swap_link_gid = -1;

// Parses a decimal number of text[0, length); -1 when it is not one.
long parse_count(const char* text, size_t length) {
  if (length == 0) return -1;
  long value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// One entry: call[:name]=TARGET[@skip][*count]
void parse_swap_entry(const char* text, size_t length) {
  if (swap_rule_count == kMaxRules) return;
  const char* equals = (const char*)memchr(text, '=', length);
  if (!equals) return;
  swap_rule& r = swap_rules[swap_rule_count];
  r = swap_rule{};
  r.count = -1;
  size_t head = equals - text;
  // "->ENTRY" at the end of the head: that entry is swapped instead.
  for (size_t at = 0; at + 1 < head; ++at) {
    if (text[at] != '-' || text[at + 1] != '>') continue;
    size_t entry_length = head - at - 2;
    if (entry_length == 0 || entry_length >= sizeof r.entry) return;
    memcpy(r.entry, text + at + 2, entry_length);
    head = at;
    break;
  }
  const char* colon = (const char*)memchr(text, ':', head);
  size_t call_length = colon ? (size_t)(colon - text) : head;
  if (call_length > 1 && text[call_length - 1] == '+') {
    r.after = true;
    --call_length;
  }
  if (call_length == 0 || call_length >= sizeof r.call) return;
  memcpy(r.call, text, call_length);
  if (colon) {
    size_t pattern_length = head - (size_t)(colon - text) - 1;
    while (pattern_length > 0 && colon[pattern_length] == '/') {
      r.directory = true;
      --pattern_length;
    }
    if (pattern_length >= sizeof r.pattern) return;
    memcpy(r.pattern, colon + 1, pattern_length);
    if (r.directory && pattern_length == 0) return;
  }
  // The counts are read from the end, so that a target may hold '@' or '*'.
  const char* value = equals + 1;
  size_t value_length = text + length - value;
  for (int pass = 0; pass < 2; ++pass) {
    size_t digits = 0;
    while (digits < value_length && value[value_length - 1 - digits] >= '0' &&
           value[value_length - 1 - digits] <= '9')
      ++digits;
    if (digits == 0 || digits == value_length) break;
    char kind = value[value_length - 1 - digits];
    if (kind != '@' && kind != '*') break;
    long number = parse_count(value + value_length - digits, digits);
    if (kind == '@') r.skip = number;
    else r.count = number;
    value_length -= digits + 1;
  }
  if (value_length == 0 || value_length >= sizeof r.target) return;
  memcpy(r.target, value, value_length);
  ++swap_rule_count;
}

void parse_swaps() {
  if (swaps_parsed || !environ) return;
  swaps_parsed = true;
  if (const char* owner = getenv("MARL_SWAPS_OWNER")) {
    const char* colon = strchr(owner, ':');
    if (colon) {
      swap_link_uid = parse_count(owner, (size_t)(colon - owner));
      swap_link_gid = parse_count(colon + 1, strlen(colon + 1));
    }
  }
  const char* text = getenv("MARL_SWAPS");
  if (!text || !*text) return;
  void* memory = (void*)syscall(SYS_mmap, nullptr, sizeof(swap_rule) * kMaxRules,
                                0x1 | 0x2 /* PROT_READ|PROT_WRITE */,
                                0x01 | 0x20 /* MAP_SHARED|MAP_ANONYMOUS */, -1, 0);
  if (memory == (void*)-1) return;
  swap_rules = (swap_rule*)memory;
  while (*text) {
    const char* semicolon = strchr(text, ';');
    size_t length = semicolon ? (size_t)(semicolon - text) : strlen(text);
    parse_swap_entry(text, length);
    text += length;
    if (*text == ';') ++text;
  }
}

// Appends one trace line to MARL_SWAPS_TRACE (same form as the fault trace).
void swap_trace(const char* name, const char* qualifier, int fd, long result, int error) {
  if (swap_trace_fd == -2 && environ) {
    const char* path = getenv("MARL_SWAPS_TRACE");
    swap_trace_fd = path ? (int)syscall(SYS_open, path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                         : -1;
    if (swap_trace_fd >= 0) {
      int high = (int)syscall(SYS_fcntl, swap_trace_fd, F_DUPFD_CLOEXEC, 200);
      syscall(SYS_close, swap_trace_fd);
      swap_trace_fd = high;
    }
  }
  if (swap_trace_fd < 0) return;
  char line[128];
  int length = result < 0
      ? snprintf(line, sizeof line, "%s%s%s fd=%d -1 errno=%d\n", name, *qualifier ? ":" : "",
                 qualifier, fd, error)
      : snprintf(line, sizeof line, "%s%s%s fd=%d %ld\n", name, *qualifier ? ":" : "",
                 qualifier, fd, result);
  if (length > 0) syscall(SYS_write, swap_trace_fd, line, (size_t)length);
}

// Whether name (relative to dirfd) is a directory itself, not a link to one.
bool is_real_directory(int dirfd, const char* name) {
  long fd = syscall(SYS_openat, dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  syscall(SYS_close, fd);
  return true;
}

long rename_entry(int dirfd, const char* from, const char* to) {
#ifdef SYS_renameat2
  return syscall(SYS_renameat2, dirfd, from, dirfd, to, 0);
#else
  return syscall(SYS_renameat, dirfd, from, dirfd, to);
#endif
}

// Replaces the entry name (relative to dirfd) by a symbolic link to target,
// or by a hard link to the file named by the rest of a target that begins
// with "&": a directory is first renamed to "<name>.swapped-away"; the link
// is made as "<name>.swap-link" and renamed over name. 0, or -1 with errno.
int swap_entry(int dirfd, const char* name, const char* target) {
  char side[kPathMax];
  size_t at = 0;
  size_t length = strlen(name);
  if (is_real_directory(dirfd, name)) {
    if (!put(side, sizeof side, at, name, length) ||
        !put(side, sizeof side, at, ".swapped-away", 13)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (rename_entry(dirfd, name, side) != 0) return -1;
  }
  at = 0;
  if (!put(side, sizeof side, at, name, length) || !put(side, sizeof side, at, ".swap-link", 10)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  syscall(SYS_unlinkat, dirfd, side, 0);
  long made = target[0] == '&' ? syscall(SYS_linkat, AT_FDCWD, target + 1, dirfd, side, 0)
                                : syscall(SYS_symlinkat, target, dirfd, side);
  if (made != 0) return -1;
  if (target[0] != '&' && (swap_link_uid >= 0 || swap_link_gid >= 0) &&
      syscall(SYS_fchownat, dirfd, side, (uid_t)swap_link_uid, (gid_t)swap_link_gid,
              AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    syscall(SYS_unlinkat, dirfd, side, 0);
    errno = error;
    return -1;
  }
  if (rename_entry(dirfd, side, name) != 0) {
    int error = errno;
    syscall(SYS_unlinkat, dirfd, side, 0);
    errno = error;
    return -1;
  }
  return 0;
}

// Before call runs on names (or, for the rules written "call+", just after it
// succeeded): the first swap rule for call whose pattern matches one of the
// names decides; when its turn has come, the entry it picks is replaced by a
// link to the rule's target. errno is kept.
void swap_at(const char* call, const named* names, int name_count, bool after) {
  parse_swaps();
  if (swap_rule_count == 0) return;
  int saved = errno;
  char full[kPathMax];
  for (int i = 0; i < swap_rule_count; ++i) {
    swap_rule& r = swap_rules[i];
    if (r.after != after || (strcmp(r.call, call) != 0 && strcmp(r.call, "*") != 0)) continue;
    for (int k = 0; k < name_count; ++k) {
      if (!names[k].name) continue;
      size_t offset;
      resolve(names[k], full, &offset);
      size_t end = match_end(r.pattern, r.directory, full);
      if (end == 0) continue;
      ++r.seen;
      if (r.seen <= r.skip || (r.count >= 0 && r.swapped >= r.count)) {
        errno = saved;
        return;
      }
      ++r.swapped;
      // Through the call's own directory when the entry is inside the name
      // it was given, otherwise by the entry's absolute name.
      int dirfd = names[k].name[0] == '/' ? AT_FDCWD : names[k].dirfd;
      const char* entry = full + offset;
      if (end <= offset) {
        dirfd = AT_FDCWD;
        entry = full;
        offset = 0;
      }
      full[end] = 0;
      if (r.entry[0]) {
        dirfd = AT_FDCWD;
        entry = r.entry;
      }
      int result = swap_entry(dirfd, entry, r.target);
      swap_trace("swap", call, dirfd, result, errno);
      errno = saved;
      return;
    }
  }
  errno = saved;
}

void swap_before(const char* call, const named* names, int name_count) {
  swap_at(call, names, name_count, false);
}

// Whether a name is a coverage data file, which an instrumented program
// writes at its exit: such calls are the build's, not the program's. Plain
// loops, no C library string calls: a sanitizer runtime makes intercepted
// calls (the mkdir of its report directory) before its own string
// interceptors are set up.
bool coverage_data(const named* names, int name_count) {
  static const char suffix[] = ".gcda";
  constexpr size_t suffix_length = sizeof suffix - 1;
  for (int i = 0; i < name_count; ++i) {
    const char* name = names[i].name;
    if (!name) continue;
    size_t length = 0;
    while (name[length]) ++length;
    if (length < suffix_length) continue;
    bool match = true;
    for (size_t k = 0; k < suffix_length && match; ++k)
      match = name[length - suffix_length + k] == suffix[k];
    if (match) return true;
  }
  return false;
}

// For a call on names: swaps first, then runs it unless a fault rule makes it
// fail. Traced to MARL_SWAPS_TRACE, and to MARL_FAULTS_TRACE when
// fault_traced (the calls that trace has always shown).
template <typename R, typename Call>
R intercept_named(const char* name, const named* names, int name_count, int fd,
                  bool fault_traced, Call call) {
  // Before the C library has set up the environment no rule can apply (a
  // sanitizer runtime's own start-up calls land here).
  if (!environ || coverage_data(names, name_count)) return call();
  swap_before(name, names, name_count);
  if (should_fail(name, "", on_names(names, name_count))) {
    int error = errno;
    if (fault_traced) trace(name, "", fd, -1, error);
    swap_trace(name, "", fd, -1, error);
    errno = error;
    return (R)-1;
  }
  R result = call();
  int error = errno;
  if (fault_traced) trace(name, "", fd, (long)result, error);
  swap_trace(name, "", fd, (long)result, error);
  if ((long)result >= 0) swap_at(name, names, name_count, true);
  errno = error;
  return result;
}

// Before call runs on the open descriptor fd: the name the descriptor is
// reached by now (its /proc link) is matched like the name of a call on a
// name, so that a swap can happen just before a step done through it.
void swap_before_fd(const char* call, int fd) {
  parse_swaps();
  if (swap_rule_count == 0) return;
  int saved = errno;
  char link[32], name[kPathMax];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long length = syscall(SYS_readlinkat, AT_FDCWD, link, name, kPathMax - 1);
  errno = saved;
  if (length <= 0 || name[0] != '/') return;
  name[length] = 0;
  named names[] = {{AT_FDCWD, name}};
  swap_before(call, names, 1);
}

// For a call on a descriptor that swap rules can name: swaps first, then as
// intercept.
template <typename R, typename Call>
R intercept_fd(const char* name, int fd, Call call) {
  swap_before_fd(name, fd);
  return intercept<R>(name, "", fd, call);
}

// The argument vector as names relative to the working directory (at most
// kMaxArguments of them, the program name first).
constexpr int kMaxArguments = 64;
int argument_names(const char* program, char* const* argv, named* names) {
  int count = 0;
  names[count++] = named{AT_FDCWD, program};
  for (int i = 0; argv && argv[i] && count < kMaxArguments; ++i)
    names[count++] = named{AT_FDCWD, argv[i]};
  return count;
}

}  // namespace

typedef struct __acl_ext* acl_t;
typedef struct __dirstream DIR;
struct stat;
struct stat64;

#define REAL(name, type) static type real = next<type>(#name)

// The mode argument of an open call that creates something.
#define OPEN_MODE(flags, mode)                                              \
  mode_t mode = 0;                                                          \
  if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) {          \
    va_list args;                                                           \
    va_start(args, flags);                                                  \
    mode = va_arg(args, mode_t);                                            \
    va_end(args);                                                           \
  }

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  using type = ssize_t (*)(int, void*, size_t);
  REAL(read, type);
  return intercept<ssize_t>("read", "", fd, [&] { return real(fd, buffer, count); });
}

ssize_t write(int fd, const void* buffer, size_t count) {
  using type = ssize_t (*)(int, const void*, size_t);
  REAL(write, type);
  return intercept<ssize_t>("write", "", fd, [&] { return real(fd, buffer, count); });
}

ssize_t copy_file_range(int in, loff_t* in_offset, int out, loff_t* out_offset, size_t length,
                        unsigned flags) {
  using type = ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned);
  REAL(copy_file_range, type);
  return intercept<ssize_t>(
      "copy_file_range", "", out, [&] { return real(in, in_offset, out, out_offset, length, flags); },
      on_fds(in, out));
}

off_t lseek(int fd, off_t offset, int whence) {
  using type = off_t (*)(int, off_t, int);
  REAL(lseek, type);
  return intercept<off_t>("lseek", whence_name(whence), fd, [&] { return real(fd, offset, whence); });
}

off_t lseek64(int fd, off_t offset, int whence) {
  using type = off_t (*)(int, off_t, int);
  REAL(lseek64, type);
  return intercept<off_t>("lseek", whence_name(whence), fd, [&] { return real(fd, offset, whence); });
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  using type = int (*)(int, unsigned long, ...);
  REAL(ioctl, type);
  char qualifier[24];
  if (request == FICLONE) strcpy(qualifier, "FICLONE");
  else snprintf(qualifier, sizeof qualifier, "%lu", request);
  return intercept<int>("ioctl", qualifier, fd, [&] { return real(fd, request, argument); });
}

int fchmod(int fd, mode_t mode) {
  using type = int (*)(int, mode_t);
  REAL(fchmod, type);
  return intercept_fd<int>("fchmod", fd, [&] { return real(fd, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  using type = int (*)(int, uid_t, gid_t);
  REAL(fchown, type);
  return intercept_fd<int>("fchown", fd, [&] { return real(fd, owner, group); });
}

int fsync(int fd) {
  using type = int (*)(int);
  REAL(fsync, type);
  return intercept_fd<int>("fsync", fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  using type = int (*)(int);
  REAL(fdatasync, type);
  return intercept_fd<int>("fdatasync", fd, [&] { return real(fd); });
}

int flock(int fd, int operation) {
  using type = int (*)(int, int);
  REAL(flock, type);
  return intercept<int>("flock", "", fd, [&] { return real(fd, operation); });
}

int ftruncate(int fd, off_t length) {
  using type = int (*)(int, off_t);
  REAL(ftruncate, type);
  return intercept<int>("ftruncate", "", fd, [&] { return real(fd, length); });
}

int ftruncate64(int fd, off_t length) {
  using type = int (*)(int, off_t);
  REAL(ftruncate64, type);
  return intercept<int>("ftruncate", "", fd, [&] { return real(fd, length); });
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  using type = int (*)(int, int, off_t, off_t);
  REAL(fallocate, type);
  return intercept<int>("fallocate", "", fd, [&] { return real(fd, mode, offset, length); });
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  using type = int (*)(int, int, off_t, off_t);
  REAL(fallocate64, type);
  return intercept<int>("fallocate", "", fd, [&] { return real(fd, mode, offset, length); });
}

int futimens(int fd, const struct timespec* times) {
  using type = int (*)(int, const struct timespec*);
  REAL(futimens, type);
  return intercept_fd<int>("futimens", fd, [&] { return real(fd, times); });
}

int utimensat(int dirfd, const char* name, const struct timespec* times, int flags) {
  using type = int (*)(int, const char*, const struct timespec*, int);
  REAL(utimensat, type);
  named names[] = {{dirfd, name}};
  return intercept_named<int>("utimensat", names, 1, dirfd, true,
                              [&] { return real(dirfd, name, times, flags); });
}

int renameat2(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name,
              unsigned flags) {
  using type = int (*)(int, const char*, int, const char*, unsigned);
  REAL(renameat2, type);
  named names[] = {{old_dirfd, old_name}, {new_dirfd, new_name}};
  return intercept_named<int>("renameat2", names, 2, new_dirfd, true,
                              [&] { return real(old_dirfd, old_name, new_dirfd, new_name, flags); });
}

int renameat(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name) {
  using type = int (*)(int, const char*, int, const char*);
  REAL(renameat, type);
  named names[] = {{old_dirfd, old_name}, {new_dirfd, new_name}};
  return intercept_named<int>("renameat", names, 2, new_dirfd, true,
                              [&] { return real(old_dirfd, old_name, new_dirfd, new_name); });
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  using type = int (*)(int, off_t, off_t, int);
  REAL(posix_fadvise, type);
  return intercept_advice(fd, [&] { return real(fd, offset, length, advice); });
}

int close(int fd) {
  using type = int (*)(int);
  REAL(close, type);
  // A failing close still closes the descriptor, as on Linux.
  if (should_fail("close", "", on_fds(fd))) {
    int error = errno;
    real(fd);
    trace("close", "", fd, -1, error);
    errno = error;
    return -1;
  }
  int result = real(fd);
  int error = errno;
  trace("close", "", fd, result, error);
  errno = error;
  return result;
}

int fstat(int fd, struct stat* status) {
  using type = int (*)(int, struct stat*);
  REAL(fstat, type);
  return intercept<int>("fstat", "", fd, [&] { return real(fd, status); });
}

int fstat64(int fd, struct stat* status) {
  using type = int (*)(int, struct stat*);
  REAL(fstat64, type);
  return intercept<int>("fstat", "", fd, [&] { return real(fd, status); });
}

int posix_fadvise64(int fd, off_t offset, off_t length, int advice) {
  using type = int (*)(int, off_t, off_t, int);
  REAL(posix_fadvise64, type);
  return intercept_advice(fd, [&] { return real(fd, offset, length, advice); });
}

int acl_set_fd(int fd, acl_t acl) {
  using type = int (*)(int, acl_t);
  static type real = nullptr;
  if (!real) real = next_acl<type>("acl_set_fd");
  if (should_fail("acl_set_fd", "", on_fds(fd))) {
    int error = errno;
    trace("acl_set_fd", "", fd, -1, error);
    errno = error;
    return -1;
  }
  if (!real) { errno = ENOSYS; return -1; }
  int result = real(fd, acl);
  int error = errno;
  trace("acl_set_fd", "", fd, result, error);
  errno = error;
  return result;
}

// libselinux's call, for a program that links it (or preloads its stand-in
// after this library): the creation context of the files made next.
int setfscreatecon(const char* context) {
  using type = int (*)(const char*);
  REAL(setfscreatecon, type);
  if (should_fail("setfscreatecon", context ? "" : "NULL")) {
    int error = errno;
    trace("setfscreatecon", "", -1, -1, error);
    errno = error;
    return -1;
  }
  if (!real) { errno = ENOSYS; return -1; }
  int result = real(context);
  int error = errno;
  trace("setfscreatecon", "", -1, result, error);
  errno = error;
  return result;
}

DIR* fdopendir(int fd) {
  using type = DIR* (*)(int);
  REAL(fdopendir, type);
  if (should_fail("fdopendir", "", on_fds(fd))) {
    int error = errno;
    trace("fdopendir", "", fd, -1, error);
    errno = error;
    return nullptr;
  }
  DIR* result = real(fd);
  int error = errno;
  trace("fdopendir", "", fd, result ? 0 : -1, error);
  errno = error;
  return result;
}

acl_t acl_from_mode(mode_t mode) {
  using type = acl_t (*)(mode_t);
  static type real = nullptr;
  if (!real) real = next_acl<type>("acl_from_mode");
  if (should_fail("acl_from_mode", "")) {
    int error = errno;
    trace("acl_from_mode", "", -1, -1, error);
    errno = error;
    return nullptr;
  }
  if (!real) { errno = ENOSYS; return nullptr; }
  acl_t result = real(mode);
  int error = errno;
  trace("acl_from_mode", "", -1, result ? 0 : -1, error);
  errno = error;
  return result;
}

// ---- Calls on names (swaps; traced to MARL_SWAPS_TRACE only) ----

#define ON_NAME(call_name, dirfd, name, ...)                                     \
  named names[] = {{dirfd, name}};                                               \
  return intercept_named<int>(call_name, names, 1, dirfd, false,                 \
                              [&] { return real(__VA_ARGS__); })

// An open that makes an unnamed file (O_TMPFILE) is matched under the name
// "#" in the directory it is given: the descriptor of such a file is reached
// by "#INODE (deleted)" there, which the pattern "#*" matches as well.
const char* open_match_name(const char* name, int flags, char (&buffer)[kPathMax]) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return name;
  if (strcmp(name, ".") == 0) return "#";
  snprintf(buffer, sizeof buffer, "%s/#", name);
  return buffer;
}

#define ON_OPEN(call_name, dirfd, name, flags, ...)                              \
  char unnamed_name[kPathMax];                                                   \
  named names[] = {{dirfd, open_match_name(name, flags, unnamed_name)}};         \
  return intercept_named<int>(call_name, names, 1, dirfd, false,                 \
                              [&] { return real(__VA_ARGS__); })

int open(const char* name, int flags, ...) {
  OPEN_MODE(flags, mode);
  using type = int (*)(const char*, int, ...);
  REAL(open, type);
  ON_OPEN("open", AT_FDCWD, name, flags, name, flags, mode);
}

int open64(const char* name, int flags, ...) {
  OPEN_MODE(flags, mode);
  using type = int (*)(const char*, int, ...);
  REAL(open64, type);
  ON_OPEN("open", AT_FDCWD, name, flags, name, flags, mode);
}

int __open_2(const char* name, int flags) {
  using type = int (*)(const char*, int);
  REAL(__open_2, type);
  ON_OPEN("open", AT_FDCWD, name, flags, name, flags);
}

int __open64_2(const char* name, int flags) {
  using type = int (*)(const char*, int);
  REAL(__open64_2, type);
  ON_OPEN("open", AT_FDCWD, name, flags, name, flags);
}

int openat(int dirfd, const char* name, int flags, ...) {
  OPEN_MODE(flags, mode);
  using type = int (*)(int, const char*, int, ...);
  REAL(openat, type);
  ON_OPEN("openat", dirfd, name, flags, dirfd, name, flags, mode);
}

int openat64(int dirfd, const char* name, int flags, ...) {
  OPEN_MODE(flags, mode);
  using type = int (*)(int, const char*, int, ...);
  REAL(openat64, type);
  ON_OPEN("openat", dirfd, name, flags, dirfd, name, flags, mode);
}

int __openat_2(int dirfd, const char* name, int flags) {
  using type = int (*)(int, const char*, int);
  REAL(__openat_2, type);
  ON_OPEN("openat", dirfd, name, flags, dirfd, name, flags);
}

int __openat64_2(int dirfd, const char* name, int flags) {
  using type = int (*)(int, const char*, int);
  REAL(__openat64_2, type);
  ON_OPEN("openat", dirfd, name, flags, dirfd, name, flags);
}

int creat(const char* name, mode_t mode) {
  using type = int (*)(const char*, mode_t);
  REAL(creat, type);
  ON_NAME("creat", AT_FDCWD, name, name, mode);
}

int creat64(const char* name, mode_t mode) {
  using type = int (*)(const char*, mode_t);
  REAL(creat64, type);
  ON_NAME("creat", AT_FDCWD, name, name, mode);
}

int chmod(const char* name, mode_t mode) {
  using type = int (*)(const char*, mode_t);
  REAL(chmod, type);
  ON_NAME("chmod", AT_FDCWD, name, name, mode);
}

int lchmod(const char* name, mode_t mode) {
  using type = int (*)(const char*, mode_t);
  REAL(lchmod, type);
  ON_NAME("lchmod", AT_FDCWD, name, name, mode);
}

int fchmodat(int dirfd, const char* name, mode_t mode, int flags) {
  using type = int (*)(int, const char*, mode_t, int);
  REAL(fchmodat, type);
  ON_NAME("fchmodat", dirfd, name, dirfd, name, mode, flags);
}

int chown(const char* name, uid_t owner, gid_t group) {
  using type = int (*)(const char*, uid_t, gid_t);
  REAL(chown, type);
  ON_NAME("chown", AT_FDCWD, name, name, owner, group);
}

int lchown(const char* name, uid_t owner, gid_t group) {
  using type = int (*)(const char*, uid_t, gid_t);
  REAL(lchown, type);
  ON_NAME("lchown", AT_FDCWD, name, name, owner, group);
}

int fchownat(int dirfd, const char* name, uid_t owner, gid_t group, int flags) {
  using type = int (*)(int, const char*, uid_t, gid_t, int);
  REAL(fchownat, type);
  ON_NAME("fchownat", dirfd, name, dirfd, name, owner, group, flags);
}

int mkdir(const char* name, mode_t mode) {
  using type = int (*)(const char*, mode_t);
  REAL(mkdir, type);
  ON_NAME("mkdir", AT_FDCWD, name, name, mode);
}

int mkdirat(int dirfd, const char* name, mode_t mode) {
  using type = int (*)(int, const char*, mode_t);
  REAL(mkdirat, type);
  ON_NAME("mkdirat", dirfd, name, dirfd, name, mode);
}

int unlink(const char* name) {
  using type = int (*)(const char*);
  REAL(unlink, type);
  ON_NAME("unlink", AT_FDCWD, name, name);
}

int unlinkat(int dirfd, const char* name, int flags) {
  using type = int (*)(int, const char*, int);
  REAL(unlinkat, type);
  ON_NAME("unlinkat", dirfd, name, dirfd, name, flags);
}

int linkat(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name, int flags) {
  using type = int (*)(int, const char*, int, const char*, int);
  REAL(linkat, type);
  named names[] = {{old_dirfd, old_name}, {new_dirfd, new_name}};
  return intercept_named<int>("linkat", names, 2, new_dirfd, true,
                              [&] { return real(old_dirfd, old_name, new_dirfd, new_name, flags); });
}

int link(const char* old_name, const char* new_name) {
  using type = int (*)(const char*, const char*);
  REAL(link, type);
  named names[] = {{AT_FDCWD, old_name}, {AT_FDCWD, new_name}};
  return intercept_named<int>("link", names, 2, AT_FDCWD, false,
                              [&] { return real(old_name, new_name); });
}

int statx(int dirfd, const char* name, int flags, unsigned mask, struct statx* status) {
  using type = int (*)(int, const char*, int, unsigned, struct statx*);
  REAL(statx, type);
  ON_NAME("statx", dirfd, name, dirfd, name, flags, mask, status);
}

int stat(const char* name, struct stat* status) {
  using type = int (*)(const char*, struct stat*);
  REAL(stat, type);
  ON_NAME("stat", AT_FDCWD, name, name, status);
}

int stat64(const char* name, struct stat64* status) {
  using type = int (*)(const char*, struct stat64*);
  REAL(stat64, type);
  ON_NAME("stat", AT_FDCWD, name, name, status);
}

int lstat(const char* name, struct stat* status) {
  using type = int (*)(const char*, struct stat*);
  REAL(lstat, type);
  ON_NAME("lstat", AT_FDCWD, name, name, status);
}

int lstat64(const char* name, struct stat64* status) {
  using type = int (*)(const char*, struct stat64*);
  REAL(lstat64, type);
  ON_NAME("lstat", AT_FDCWD, name, name, status);
}

int fstatat(int dirfd, const char* name, struct stat* status, int flags) {
  using type = int (*)(int, const char*, struct stat*, int);
  REAL(fstatat, type);
  ON_NAME("fstatat", dirfd, name, dirfd, name, status, flags);
}

int fstatat64(int dirfd, const char* name, struct stat64* status, int flags) {
  using type = int (*)(int, const char*, struct stat64*, int);
  REAL(fstatat64, type);
  ON_NAME("fstatat", dirfd, name, dirfd, name, status, flags);
}

int rename(const char* old_name, const char* new_name) {
  using type = int (*)(const char*, const char*);
  REAL(rename, type);
  named names[] = {{AT_FDCWD, old_name}, {AT_FDCWD, new_name}};
  return intercept_named<int>("rename", names, 2, AT_FDCWD, false,
                              [&] { return real(old_name, new_name); });
}

// Programs run: any element of the argument vector (or the program's name)
// can be the name a rule matches. The descriptor traced is -1.

int execve(const char* program, char* const argv[], char* const envp[]) {
  using type = int (*)(const char*, char* const*, char* const*);
  REAL(execve, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execve", names, count, -1, false,
                              [&] { return real(program, argv, envp); });
}

int execv(const char* program, char* const argv[]) {
  using type = int (*)(const char*, char* const*);
  REAL(execv, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execv", names, count, -1, false, [&] { return real(program, argv); });
}

int execvp(const char* program, char* const argv[]) {
  using type = int (*)(const char*, char* const*);
  REAL(execvp, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execvp", names, count, -1, false,
                              [&] { return real(program, argv); });
}

// The program's name is relative to dirfd, the arguments to the working
// directory.
int execveat(int dirfd, const char* program, char* const argv[], char* const envp[],
             int flags) {
  using type = int (*)(int, const char*, char* const*, char* const*, int);
  REAL(execveat, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  names[0].dirfd = dirfd;
  return intercept_named<int>("execveat", names, count, -1, false,
                              [&] { return real(dirfd, program, argv, envp, flags); });
}

int execvpe(const char* program, char* const argv[], char* const envp[]) {
  using type = int (*)(const char*, char* const*, char* const*);
  REAL(execvpe, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execvpe", names, count, -1, false,
                              [&] { return real(program, argv, envp); });
}

// The list forms collect their arguments (at most kMaxListArguments) and run
// the vector forms of the library (not these wrappers, so a call is seen
// once, under its own name).
constexpr int kMaxListArguments = 4096;
#define COLLECT_ARGUMENTS(first)                                                 \
  char* argv[kMaxListArguments + 1];                                             \
  int argc = 0;                                                                  \
  va_list args;                                                                  \
  va_start(args, first);                                                         \
  for (char* a = (char*)(first); a; a = va_arg(args, char*)) {                   \
    if (argc == kMaxListArguments) {                                             \
      va_end(args);                                                              \
      errno = E2BIG;                                                             \
      return -1;                                                                 \
    }                                                                            \
    argv[argc++] = a;                                                            \
  }                                                                              \
  argv[argc] = nullptr

int execl(const char* program, const char* first, ...) {
  COLLECT_ARGUMENTS(first);
  va_end(args);
  using type = int (*)(const char*, char* const*);
  REAL(execv, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execl", names, count, -1, false, [&] { return real(program, argv); });
}

int execlp(const char* program, const char* first, ...) {
  COLLECT_ARGUMENTS(first);
  va_end(args);
  using type = int (*)(const char*, char* const*);
  REAL(execvp, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execlp", names, count, -1, false,
                              [&] { return real(program, argv); });
}

int execle(const char* program, const char* first, ...) {
  COLLECT_ARGUMENTS(first);
  char* const* envp = va_arg(args, char* const*);
  va_end(args);
  using type = int (*)(const char*, char* const*, char* const*);
  REAL(execve, type);
  named names[kMaxArguments];
  int count = argument_names(program, argv, names);
  return intercept_named<int>("execle", names, count, -1, false,
                              [&] { return real(program, argv, envp); });
}

// posix_spawn and posix_spawnp return the error number instead of setting errno.
#define SPAWN(call_name)                                                         \
  named names[kMaxArguments];                                                    \
  int count = argument_names(program, argv, names);                              \
  swap_before(call_name, names, count);                                          \
  if (should_fail(call_name, "", on_names(names, count))) {                      \
    int error = errno;                                                           \
    swap_trace(call_name, "", -1, -1, error);                                    \
    return error;                                                                \
  }                                                                              \
  int result = real(pid, program, actions, attributes, argv, envp);              \
  swap_trace(call_name, "", -1, result ? -1 : 0, result);                        \
  return result

int posix_spawn(pid_t* pid, const char* program, const void* actions, const void* attributes,
                char* const argv[], char* const envp[]) {
  using type = int (*)(pid_t*, const char*, const void*, const void*, char* const*, char* const*);
  REAL(posix_spawn, type);
  SPAWN("posix_spawn");
}

int posix_spawnp(pid_t* pid, const char* program, const void* actions, const void* attributes,
                 char* const argv[], char* const envp[]) {
  using type = int (*)(pid_t*, const char*, const void*, const void*, char* const*, char* const*);
  REAL(posix_spawnp, type);
  SPAWN("posix_spawnp");
}

// The strip step's calls around its child: waiting for it, the random bytes
// of --atomic's private directory name, the child's change of directory.
// They take fault rules but are not traced, so that the traces tests count
// keep their lines. They go to the kernel directly, and take no rule before
// the C library has set up the environment: a sanitizer's runtime calls
// getrandom that early (a watch looked at then would never start).
#define FAIL_UNTRACED(call_name, who)                                            \
  if (environ && should_fail(call_name, "", who)) return -1

pid_t waitpid(pid_t pid, int* status, int options) {
  FAIL_UNTRACED("waitpid", call_names{});
  return (pid_t)syscall(SYS_wait4, pid, status, options, nullptr);
}

ssize_t getrandom(void* buffer, size_t length, unsigned flags) {
  FAIL_UNTRACED("getrandom", call_names{});
  return syscall(SYS_getrandom, buffer, length, flags);
}

int fchdir(int fd) {
  FAIL_UNTRACED("fchdir", on_fds(fd));
  return (int)syscall(SYS_fchdir, fd);
}

// The processors a process may run on, which install asks to size its
// worker pool (untraced as well).
int sched_getaffinity(pid_t pid, size_t size, void* set) {
  FAIL_UNTRACED("sched_getaffinity", call_names{});
  using type = int (*)(pid_t, size_t, void*);
  REAL(sched_getaffinity, type);
  return real(pid, size, set);
}

// Reads the swap rules before the first child exists, so that parent and
// children count matching calls in the same shared table.
pid_t fork() {
  using type = pid_t (*)();
  REAL(fork, type);
  parse_swaps();
  return real();
}

}  // extern "C"
