// Fault-injection shim, preloaded with LD_PRELOAD: makes chosen system-library
// calls fail with a chosen error number, optionally only after a number of
// calls that pass and only a number of times. Configured by MARL_FAULTS;
// MARL_FAULTS_TRACE names a file that gets one line per intercepted call.
// See tests/fakes/README.md for the syntax.
//
// The library's own headers are deliberately not included for the functions
// replaced here (their C++ noexcept declarations would clash with these
// definitions); the prototypes below follow the manual pages.

#include <dlfcn.h>
#include <errno.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

extern "C" long syscall(long number, ...) noexcept;
extern "C" int snprintf(char* buffer, size_t size, const char* format, ...) noexcept;

namespace {

constexpr int kMaxRules = 32;

struct rule {
  char name[32];       // function name
  char qualifier[32];  // lseek: SEEK_DATA etc.; ioctl: FICLONE or a number; empty: any
  int error;           // errno to fail with
  long skip;           // calls that pass before the first failure
  long count;          // failures to inject; -1 = every later call
  long seen;
  long failed;
};

rule rules[kMaxRules];
int rule_count = 0;
bool parsed = false;
int trace_fd = -2;  // -2: not opened yet, -1: no trace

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
    {"ENOTEMPTY", ENOTEMPTY},
};

int parse_errno(const char* text, size_t length) {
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
    if (qualifier_length >= sizeof r.qualifier) return;
    memcpy(r.qualifier, colon + 1, qualifier_length);
  }
  const char* value = equals + 1;
  const char* end = text + length;
  const char* stop = value;
  while (stop < end && *stop != '@' && *stop != '*') ++stop;
  r.error = parse_errno(value, stop - value);
  if (r.error < 0) return;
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
  if (parsed) return;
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
  if (trace_fd == -2) {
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

// Whether this call of name (with qualifier) is to fail; sets errno when so.
bool should_fail(const char* name, const char* qualifier) {
  parse_rules();
  for (int i = 0; i < rule_count; ++i) {
    rule& r = rules[i];
    if (strcmp(r.name, name) != 0) continue;
    if (r.qualifier[0] && strcmp(r.qualifier, qualifier) != 0) continue;
    ++r.seen;
    if (r.seen <= r.skip) return false;
    if (r.count >= 0 && r.failed >= r.count) return false;
    ++r.failed;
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

// Runs the real call unless a rule makes it fail; traces the outcome.
template <typename R, typename Call>
R intercept(const char* name, const char* qualifier, int fd, Call call) {
  if (should_fail(name, qualifier)) {
    int error = errno;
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
  if (should_fail("posix_fadvise", "")) {
    int error = errno;
    trace("posix_fadvise", "", fd, -1, error);
    return error;
  }
  int result = call();
  trace("posix_fadvise", "", fd, result, 0);
  return result;
}

}  // namespace

typedef struct __acl_ext* acl_t;

#define REAL(name, type) static type real = next<type>(#name)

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
  return intercept<ssize_t>("copy_file_range", "", out,
                            [&] { return real(in, in_offset, out, out_offset, length, flags); });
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
  return intercept<int>("fchmod", "", fd, [&] { return real(fd, mode); });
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
  return intercept<int>("futimens", "", fd, [&] { return real(fd, times); });
}

int utimensat(int dirfd, const char* name, const struct timespec* times, int flags) {
  using type = int (*)(int, const char*, const struct timespec*, int);
  REAL(utimensat, type);
  return intercept<int>("utimensat", "", dirfd, [&] { return real(dirfd, name, times, flags); });
}

int renameat2(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name,
              unsigned flags) {
  using type = int (*)(int, const char*, int, const char*, unsigned);
  REAL(renameat2, type);
  return intercept<int>("renameat2", "", new_dirfd,
                        [&] { return real(old_dirfd, old_name, new_dirfd, new_name, flags); });
}

int renameat(int old_dirfd, const char* old_name, int new_dirfd, const char* new_name) {
  using type = int (*)(int, const char*, int, const char*);
  REAL(renameat, type);
  return intercept<int>("renameat", "", new_dirfd,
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
  if (should_fail("close", "")) {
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
  REAL(acl_set_fd, type);
  if (should_fail("acl_set_fd", "")) {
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

acl_t acl_from_mode(mode_t mode) {
  using type = acl_t (*)(mode_t);
  REAL(acl_from_mode, type);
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

}  // extern "C"
