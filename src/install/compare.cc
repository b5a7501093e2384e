// SPDX-License-Identifier: MIT
#include "src/install/compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/check.h"
#include "lib/same_file.h"
#include "lib/unique_fd.h"
#include "src/copy/transfer.h"
#include "src/security/context.h"
#include "src/security/selinux_library.h"

namespace {

// Size of each comparison buffer.
constexpr size_t compare_chunk = 4096;

// The bits outside the permission and file-type bits: set-user-ID,
// set-group-ID and sticky.
constexpr mode_t special_bits = S_ISUID | S_ISGID | S_ISVTX;

// The answer of all ones with which an ID query reports a failure (together
// with errno).
constexpr unsigned failed_id = static_cast<unsigned>(-1);

// True when id equals wanted, or, for wanted keep_id, the real ID that
// real_id() answers (an answer of failed_id with errno set never matches).
bool id_matches(uint32_t id, uint32_t wanted, unsigned (*real_id)()) {
  if (wanted == keep_id) {
    errno = 0;
    unsigned real = real_id();
    // getuid and getgid always succeed, and no ID is all ones.
    if (MARL_NEVER(real == failed_id && errno != 0)) return false;
    wanted = real;
  }
  return id == wanted;
}

unsigned real_user_id() { return getuid(); }
unsigned real_group_id() { return getgid(); }

// True when source and the open destination dest_fd carry the same security
// context (neither missing, "unlabeled" counting as missing).
bool same_context(const char* source, int dest_fd) {
  char* source_context = nullptr;
  char* dest_context = nullptr;
  bool same = context_of_name(source, &source_context) >= 0 &&
              context_of_fd(dest_fd, &dest_context) >= 0 &&
              strcmp(source_context, dest_context) == 0;
  if (source_context) selinux().freecon(source_context);
  if (dest_context) selinux().freecon(dest_context);
  return same;
}

// Reads up to compare_chunk bytes into buffer; false on a read error.
bool read_chunk(int fd, char* buffer, size_t* count) {
  errno = 0;
  *count = read_full(fd, buffer, compare_chunk);
  return *count == compare_chunk || errno == 0;
}

}  // namespace

bool same_contents(int source_fd, int dest_fd) {
  char source_chunk[compare_chunk];
  char dest_chunk[compare_chunk];
  for (;;) {
    size_t source_count;
    if (!read_chunk(source_fd, source_chunk, &source_count)) return false;
    if (source_count == 0) return true;
    size_t dest_count;
    if (!read_chunk(dest_fd, dest_chunk, &dest_count)) return false;
    if (dest_count != source_count || memcmp(source_chunk, dest_chunk, source_count) != 0)
      return false;
  }
}

bool already_identical(const install_settings& settings, const char* source,
                       const destination& dest, unique_fd* kept, struct stat* kept_status,
                       unsigned* differed) {
  unsigned found = 0;
  auto differ = [&](unsigned bits) {
    if (differed) *differed = found | bits;
    return false;
  };
  if (settings.file_mode & special_bits) return differ(DIFFERED_SPECIAL);
  struct stat source_status, dest_status;
  if (lstat(source, &source_status) != 0) return differ(DIFFERED_UNREAD);
  if (fstatat(dest.dirfd, dest.rel, &dest_status, AT_SYMLINK_NOFOLLOW) != 0)
    return differ(errno == ENOENT ? DIFFERED_NO_DEST : DIFFERED_UNREAD);
  if (!S_ISREG(source_status.st_mode) || !S_ISREG(dest_status.st_mode))
    return differ(DIFFERED_TYPE);
  if ((source_status.st_mode | dest_status.st_mode) & special_bits)
    return differ(DIFFERED_SPECIAL);
  // What the status tells is told together; the files are read only when it
  // all agrees.
  if (source_status.st_size != dest_status.st_size) found |= DIFFERED_SIZE;
  if ((dest_status.st_mode & all_mode_bits) != settings.file_mode) found |= DIFFERED_MODE;
  if (!id_matches(dest_status.st_uid, settings.uid_to_set, real_user_id)) found |= DIFFERED_OWNER;
  if (!id_matches(dest_status.st_gid, settings.gid_to_set, real_group_id)) found |= DIFFERED_GROUP;
  if (found) return differ(0);
  unique_fd source_fd(open(source, O_RDONLY));
  if (!source_fd) return differ(DIFFERED_UNREAD);
  // The file looked at above, never what a link planted since leads to.
  unique_fd dest_fd(openat(dest.dirfd, dest.rel,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!dest_fd) return differ(DIFFERED_UNREAD);
  struct stat opened;
  // Another file here: another process put a regular file in its place
  // between the two looks (a link is refused by the open).
  if (fstat(dest_fd.get(), &opened) != 0 ||
      MARL_NEVER(!same_file(opened, dest_status)))
    return differ(DIFFERED_UNREAD);
  if (settings.selinux_on && settings.copy.preserve_context && !same_context(source, dest_fd.get()))
    return differ(DIFFERED_CONTEXT);
  if (!same_contents(source_fd.get(), dest_fd.get())) return differ(DIFFERED_CONTENTS);
  if (kept) *kept = std::move(dest_fd);
  if (kept_status) *kept_status = opened;
  return true;
}
