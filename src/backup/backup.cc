// SPDX-License-Identifier: MIT
#include "src/backup/backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/keyword.h"
#include "lib/names.h"
#include "lib/unique_fd.h"

const char* simple_suffix = nullptr;

namespace {

// The backup-type words and their values; adjacent words are synonyms.
const char* const backup_keywords[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};
const int32_t backup_values[] = {
    BACKUP_NONE,     BACKUP_NONE,     BACKUP_SIMPLE,   BACKUP_SIMPLE,
    BACKUP_EXISTING, BACKUP_EXISTING, BACKUP_NUMBERED, BACKUP_NUMBERED,
};

backup_type match_backup_word(const char* context, const char* word) {
  ptrdiff_t index = match_keyword_or_die(context, word, backup_keywords, backup_values,
                                         sizeof backup_values[0], usage_failure_action);
  // A failure action that returns leaves nothing sensible to go on with.
  if (index < 0) abort();
  return static_cast<backup_type>(backup_values[index]);
}

// Attempts of one backup whose chosen name was each time found taken. A name
// that no scan can see (as in a directory that ignores case) would otherwise
// be chosen and found taken for ever.
constexpr int max_backup_attempts = 100;

// The portable minimum of a directory's name limit: a name no longer than
// this fits everywhere, and it is the limit assumed when a query gives none.
constexpr long portable_name_limit = 14;

// The numbered suffix of the first backup; the shortest one.
constexpr char first_numbered_suffix[] = ".~1~";
constexpr size_t shortest_numbered_suffix = sizeof first_numbered_suffix - 1;

// Bytes of a numbered suffix besides its digits: ".~", "~" and the null byte.
constexpr size_t numbered_suffix_frame = 4;

// Room first set aside for the suffix and its null byte when the simple
// suffix needs less: a numbered suffix of up to five digits (".~99999~").
constexpr size_t initial_suffix_room = 9;

// What the numbered scan found.
enum scan_outcome {
  SCAN_NONE_FOUND,   // no numbered backup of the name
  SCAN_MORE_DIGITS,  // the next number is one digit longer than the highest
  SCAN_SAME_LENGTH,  // the next number has as many digits as the highest
  SCAN_NO_MEMORY,    // the buffer could not grow or the stream not open
};

// One rename_to_backup call: the destination's name split up, the name
// buffer, the directory stream and the cached name limit.
struct backup_call {
  int dirfd;
  const char* base;     // final component of name
  size_t base_offset;   // its position in name
  size_t base_len;      // its length without trailing slashes
  size_t name_len;      // base_offset + base_len
  char* buffer;
  size_t buffer_size;
  DIR* dir;             // the destination's directory, once opened
  bool dir_tried;       // opening it was already attempted
  bool limit_known;
  long limit;
  bool extended;        // false once the name had to be shortened
};

int stream_fd(DIR* dir) { return dirfd(dir); }

void close_dir(backup_call* call) {
  if (call->dir) {
    int saved = errno;
    closedir(call->dir);
    errno = saved;
    call->dir = nullptr;
  }
}

// Puts "." in place of the final component of the buffer's name, so that the
// buffer names the destination's directory; returns the two bytes replaced.
void name_directory(backup_call* call, char saved[2]) {
  saved[0] = call->buffer[call->base_offset];
  saved[1] = call->buffer[call->base_offset + 1];
  call->buffer[call->base_offset] = '.';
  call->buffer[call->base_offset + 1] = '\0';
}

void restore_name(backup_call* call, const char saved[2]) {
  call->buffer[call->base_offset] = saved[0];
  call->buffer[call->base_offset + 1] = saved[1];
}

// Opens the destination's directory as a stream (first attempt only).
// Returns false only when that failed for lack of memory.
bool open_directory(backup_call* call) {
  call->dir_tried = true;
  char saved[2];
  name_directory(call, saved);
  int fd = openat(call->dirfd, call->buffer,
                  O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK | O_NOCTTY);
  restore_name(call, saved);
  fd = move_above_stdio(fd);
  if (fd >= 0) {
    call->dir = fdopendir(fd);
    if (!call->dir) close_keeping_errno(fd);
  }
  return call->dir || errno != ENOMEM;
}

// Makes room for need bytes, growing by half again where that fits.
bool reserve(backup_call* call, size_t need) {
  if (call->buffer_size >= need) return true;
  size_t size = need + need / 2;
  if (size < need) size = need;  // GCOVR_EXCL_BR_LINE: no name comes near 2/3 of SIZE_MAX
  char* grown = static_cast<char*>(realloc(call->buffer, size));
  if (!grown) return false;
  call->buffer = grown;
  call->buffer_size = size;
  return true;
}

// The length of the version number of entry when it is a numbered backup of
// the destination (base, ".~", digits without a leading zero, "~"), else 0.
size_t version_length(const backup_call* call, const char* entry) {
  size_t length = strlen(entry);
  size_t base_len = call->base_len;
  if (length < base_len + shortest_numbered_suffix) return 0;
  if (memcmp(entry, call->base, base_len) != 0) return 0;
  if (entry[base_len] != '.' || entry[base_len + 1] != '~') return 0;
  if (entry[base_len + 2] < '1' || entry[base_len + 2] > '9') return 0;
  if (entry[length - 1] != '~') return 0;
  for (size_t i = base_len + 3; i < length - 1; ++i)
    if (entry[i] < '0' || entry[i] > '9') return 0;
  return length - base_len - 3;
}

// Adds one to the decimal digit string of length bytes.
// The digits always hold one that is not a nine (scan_numbered puts a '0'
// in front of all nines), so i never runs out.
void increment_digits(char* digits, size_t length) {
  size_t i = length;
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';  // GCOVR_EXCL_BR_LINE: a non-nine stops it
  if (i > 0) ++digits[i - 1];  // GCOVR_EXCL_BR_LINE: a non-nine is always found
}

// Writes into the buffer the name followed by ".~N~" with N one more than
// the highest numbered backup in the directory (1 when there is none).
// Numbers are compared by length, then bytes, so any length works.
scan_outcome scan_numbered(backup_call* call) {
  if (!call->dir_tried) {
    if (!open_directory(call)) return SCAN_NO_MEMORY;
  } else if (call->dir) {  // GCOVR_EXCL_BR_LINE: a new scan is made only with a stream
    rewinddir(call->dir);
  }
  char* tail = call->buffer + call->name_len;
  memcpy(tail, first_numbered_suffix, sizeof first_numbered_suffix);
  size_t candidate_len = 1;
  scan_outcome outcome = SCAN_NONE_FOUND;
  if (!call->dir) return outcome;

  while (const dirent* entry = readdir(call->dir)) {
    const char* text = entry->d_name;
    size_t n = version_length(call, text);
    if (n == 0 || n < candidate_len) continue;
    const char* number = text + call->base_len + 2;
    if (n == candidate_len && memcmp(call->buffer + call->name_len + 2, number, n) > 0)
      continue;
    bool nines = strspn(number, "9") == n;
    candidate_len = n + nines;
    if (!reserve(call, call->name_len + candidate_len + numbered_suffix_frame))
      return SCAN_NO_MEMORY;
    char* digits = call->buffer + call->name_len;
    *digits++ = '.';
    *digits++ = '~';
    char* start = digits;
    if (nines) *digits++ = '0';
    memcpy(digits, number, n);
    digits[n] = '~';
    digits[n + 1] = '\0';
    increment_digits(start, candidate_len);
    outcome = nines ? SCAN_MORE_DIGITS : SCAN_SAME_LENGTH;
  }
  return outcome;
}

// The name limit of the destination's directory, queried once per call.
// A query that fails with an error, or no limit at all, gives the portable
// minimum (portable_name_limit); the fit needs a limit of at least 1.
long name_limit(backup_call* call) {
  if (call->limit_known) return call->limit;
  errno = 0;
  long answer;
  if (call->dir) {
    answer = fpathconf(dirfd(call->dir), _PC_NAME_MAX);
  } else {
    char saved[2];
    name_directory(call, saved);
    if (call->dirfd == AT_FDCWD || call->buffer[0] == '/') {
      answer = pathconf(call->buffer, _PC_NAME_MAX);
    } else {
      int fd = openat(call->dirfd, call->buffer, O_PATH | O_DIRECTORY | O_CLOEXEC);
      answer = fd < 0 ? -1 : fpathconf(fd, _PC_NAME_MAX);
      close_keeping_errno(fd);
    }
    restore_name(call, saved);
  }
  long limit = errno == 0 ? answer - 1 : answer;
  if (limit < 0) limit = portable_name_limit;
  // A limit below 1 needs a file system that allows 1-byte names at most.
  if (limit < 1) limit = 1;
  call->limit = limit;
  call->limit_known = true;
  return limit;
}

// Shortens a backup name that is too long for its directory to the first
// bytes of the destination's final component followed by "~".
void fit_length(backup_call* call) {
  char* final = call->buffer + call->base_offset;
  size_t length = final_component_length(final);
  if (length <= static_cast<size_t>(portable_name_limit)) return;
  size_t limit = static_cast<size_t>(name_limit(call));
  if (length <= limit) return;
  size_t keep = call->base_len;
  if (keep >= limit) keep = limit - 1;
  final[keep] = '~';
  final[keep + 1] = '\0';
  call->extended = false;
}

bool ends_with_slash(const char* name) {
  size_t length = strlen(name);
  return length > 0 && name[length - 1] == '/';  // GCOVR_EXCL_BR_LINE: callers pass no empty name
}

// The rules of renameat for names that end in a slash, checked by hand
// before a plain renameat. Returns 0 to go on, or -1 with errno.
int check_trailing_slashes(int old_dirfd, const char* old_name, int new_dirfd,
                           const char* new_name, bool new_absent) {
  struct stat old_status;
  if (fstatat(old_dirfd, old_name, &old_status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  bool old_is_dir = S_ISDIR(old_status.st_mode);
  if (new_absent) {
    if (!old_is_dir) {
      errno = ENOENT;
      return -1;
    }
    return 0;
  }
  struct stat new_status;
  if (fstatat(new_dirfd, new_name, &new_status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(new_status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!old_is_dir) {
      errno = EISDIR;
      return -1;
    }
    return 0;
  }
  if (errno != ENOENT) return -1;
  return old_is_dir ? 0 : -1;
}

}  // namespace

backup_type choose_backup_type(const char* context, const char* text) {
  if (text && *text) return match_backup_word(context, text);
  const char* control = getenv("VERSION_CONTROL");
  if (control && *control) return match_backup_word("$VERSION_CONTROL", control);
  return BACKUP_EXISTING;
}

void choose_backup_suffix(const char* text) {
  if (!text) text = getenv("SIMPLE_BACKUP_SUFFIX");
  if (text && *text && final_component(text) == text)
    simple_suffix = text;
  else
    simple_suffix = "~";
}

int rename_with_flags(int old_dirfd, const char* old_name, int new_dirfd,
                      const char* new_name, unsigned flags) {
  if (renameat2(old_dirfd, old_name, new_dirfd, new_name, flags) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;

  bool new_absent = false;
  if (flags == RENAME_NOREPLACE) {
    struct stat status;
    if (fstatat(new_dirfd, new_name, &status, AT_SYMLINK_NOFOLLOW) == 0 || errno == EOVERFLOW) {
      errno = EEXIST;
      return -1;
    }
    if (errno != ENOENT) return -1;
    new_absent = true;
  } else if (flags != 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (*old_name && *new_name && (ends_with_slash(old_name) || ends_with_slash(new_name))) {
    if (check_trailing_slashes(old_dirfd, old_name, new_dirfd, new_name, new_absent) != 0)
      return -1;
  }
  return renameat(old_dirfd, old_name, new_dirfd, new_name);
}

namespace {

// Where the file to back up is moved from: its own name, or a spare link
// to it (spare_dirfd -1: none).
struct backup_source {
  int spare_dirfd;
  const char* spare_name;
};

// rename_to_backup and link_to_backup: chooses the backup name of name and
// moves the file there, from its own name or from the spare link.
char* move_to_backup(int dirfd, const char* name, backup_type type, const backup_source& from) {
  if (!simple_suffix) choose_backup_suffix(nullptr);
  backup_call call = {};
  call.dirfd = dirfd;
  call.base = final_component(name);
  call.base_offset = static_cast<size_t>(call.base - name);
  call.base_len = final_component_length(call.base);
  // An empty final component (an empty or all-slash name) has no bytes to
  // copy; final_component_length reports 1 for it.
  if (call.base[0] == '\0') call.base_len = 0;
  call.name_len = call.base_offset + call.base_len;

  size_t suffix_size = strlen(simple_suffix) + 1;
  call.buffer_size =
      call.name_len + (suffix_size > initial_suffix_room ? suffix_size : initial_suffix_room) + 1;
  call.buffer = static_cast<char*>(malloc(call.buffer_size));
  if (!call.buffer) {
    errno = ENOMEM;
    return nullptr;
  }

  for (int attempt = 1;; ++attempt) {
    call.extended = true;
    memcpy(call.buffer, name, call.name_len);
    if (type == BACKUP_SIMPLE) {
      strcpy(call.buffer + call.name_len, simple_suffix);
    } else {
      switch (scan_numbered(&call)) {  // GCOVR_EXCL_BR_LINE: no value outside the four cases
        case SCAN_NONE_FOUND:
          if (type == BACKUP_EXISTING) {
            strcpy(call.buffer + call.name_len, simple_suffix);
            type = BACKUP_SIMPLE;
          }
          fit_length(&call);
          break;
        case SCAN_MORE_DIGITS:
          fit_length(&call);
          break;
        case SCAN_SAME_LENGTH:
          break;
        case SCAN_NO_MEMORY:
          close_dir(&call);
          free(call.buffer);
          errno = ENOMEM;
          return nullptr;
      }
    }

    unsigned flags = type == BACKUP_SIMPLE ? 0 : RENAME_NOREPLACE;
    int result;
    if (from.spare_dirfd >= 0) {
      int fd = call.dir ? stream_fd(call.dir) : dirfd;
      const char* to = call.dir ? final_component(call.buffer) : call.buffer;
      result = rename_with_flags(from.spare_dirfd, from.spare_name, fd, to, flags);
    } else if (call.dir) {
      int fd = stream_fd(call.dir);
      result = rename_with_flags(fd, call.base, fd, final_component(call.buffer), flags);
    } else {
      result = rename_with_flags(dirfd, name, dirfd, call.buffer, flags);
    }
    if (result == 0) {
      close_dir(&call);
      return call.buffer;
    }
    // Someone made the chosen name meanwhile: scan again for the next one.
    // Without a readable directory a new scan would choose the same name
    // again, so then the failure stands, as it does after the last attempt.
    if (errno == EEXIST && call.extended && call.dir && attempt < max_backup_attempts) continue;
    int error = errno;
    close_dir(&call);
    free(call.buffer);
    errno = error;
    return nullptr;
  }
}

}  // namespace

char* rename_to_backup(int dirfd, const char* name, backup_type type) {
  return move_to_backup(dirfd, name, type, backup_source{-1, nullptr});
}

char* link_to_backup(int dirfd, const char* name, backup_type type, int spare_dirfd,
                     const char* spare_name) {
  if (linkat(dirfd, name, spare_dirfd, spare_name, 0) != 0) return nullptr;
  char* backup = move_to_backup(dirfd, name, type, backup_source{spare_dirfd, spare_name});
  if (!backup) {
    int error = errno;
    unlinkat(spare_dirfd, spare_name, 0);
    errno = error;
  }
  return backup;
}
