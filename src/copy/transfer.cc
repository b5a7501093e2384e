// SPDX-License-Identifier: MIT
#include "src/copy/transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

#include "lib/alloc.h"
#include "lib/check.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "src/copy/attributes.h"

namespace {

// The largest copy_file_range request: INT64_MAX rounded down to 2^30.
constexpr uint64_t kMaxCopyRequest = 0x7fffffffc0000000ULL;
// The largest single read or write once the system rejected a bigger one.
constexpr size_t kMaxRetryCount = 0x7ff00000;
// The smallest preferred transfer size, and the one used when a file's
// block size is out of range.
constexpr uint64_t kMinIoBlock = 131072;
// The largest block size taken from a file's status.
constexpr uint64_t kMaxBlock = 1ULL << 61;
// Hole-detection chunk when a file's block size is out of range.
constexpr uint64_t kDefaultSparseChunk = 512;
// Block size of block_lcm when neither size is known.
constexpr uint64_t kDefaultBlock = 8192;
// The unit of st_blocks.
constexpr off_t kStatBlockSize = 512;
// all_zero examines at least this many bytes one by one, and until the rest
// is a multiple of it.
constexpr size_t kZeroPrefix = 16;

// Makes one call io(count), repeated on EINTR and made again with a count of
// kMaxRetryCount after EINVAL for a larger count. Returns its result or -1.
template <typename Io>
ssize_t retrying(size_t count, Io io) {
  while (true) {
    ssize_t n = io(count);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EINVAL && count > kMaxRetryCount) {
      count = kMaxRetryCount;
      continue;
    }
    return -1;
  }
}

// Whether all length bytes at chunk are zero: a leading part is examined
// byte by byte (at least kZeroPrefix bytes, and until the rest is a multiple
// of kZeroPrefix),
// then the rest is compared with the chunk's start in one memcmp, which
// shifts the known-zero prefix over the whole chunk.
bool all_zero(const char* chunk, size_t length) {
  size_t examined = 0;
  while (examined < length &&
         (examined < kZeroPrefix || (length - examined) % kZeroPrefix != 0)) {
    if (chunk[examined] != 0) return false;
    ++examined;
  }
  if (examined == length) return true;
  return memcmp(chunk, chunk + examined, length - examined) == 0;
}

// copy_file_range errors after which the user-space loop takes over.
bool copy_range_unusable(int error, off_t copied) {
  switch (error) {
    case ENOSYS:
    case EOPNOTSUPP:
    case EINVAL:
    case EBADF:
    case EXDEV:
    case ETXTBSY:
      return true;
    case EPERM:
      return copied == 0;
    default:
      return false;
  }
}

// The in-kernel copy of transfer_data. Returns 1 when the copy is complete,
// 0 when the read loop must go on from the current offsets, -1 after a
// diagnostic.
int copy_in_kernel(const transfer_ends& ends, uintmax_t* max_bytes, off_t* total) {
  while (true) {
    size_t request = *max_bytes < kMaxCopyRequest ? *max_bytes : kMaxCopyRequest;
    ssize_t n = copy_file_range(ends.src_fd, nullptr, ends.dest_fd, nullptr, request, 0);
    if (n > 0) {
      *total += n;
      *max_bytes -= n;
      if (*max_bytes == 0) return 1;
    } else if (n == 0) {
      return *total == 0 ? 0 : 1;
    } else if (errno == EINTR) {
      continue;
    } else if (copy_range_unusable(errno, *total)) {
      return 0;
    } else {
      report_error(ends.to, errno, N_("error copying %s to %s"), ends.src_name, ends.dest_name);
      return -1;
    }
  }
}

// Finishes a run of pending bytes: writes a data run from run_start or
// skips a hole run.
bool finish_run(const transfer_ends& ends, bool punch, bool hole, const char* run_start,
                uintmax_t pending) {
  if (hole) return make_hole(ends.dest_fd, ends.dest_name, punch, (off_t)pending, ends.to);
  if (write_full(ends.dest_fd, run_start, pending) != pending) {
    report_error(ends.to, errno, N_("error writing %s"), ends.dest_name);
    return false;
  }
  return true;
}

}  // namespace

uint64_t io_block_size(const struct stat* status) {
  uint64_t size = status->st_blksize;
  return status->st_blksize > 0 && size >= kMinIoBlock && size <= kMaxBlock ? size : kMinIoBlock;
}

uint64_t sparse_chunk_size(const struct stat* status) {
  uint64_t size = status->st_blksize;
  return status->st_blksize > 0 && size <= kMaxBlock ? size : kDefaultSparseChunk;
}

// With a zero size the other one (kDefaultBlock when both are zero) stands
// for the multiple; a least common multiple that overflows or exceeds bound
// gives way to a. Every result is capped at bound.
uint64_t block_lcm(uint64_t a, uint64_t b, uint64_t bound) {
  if (a == 0) {
    uint64_t size = b ? b : kDefaultBlock;
    return size < bound ? size : bound;
  }
  if (b == 0) return a < bound ? a : bound;
  uint64_t x = a, y = b;
  while (y != 0) {
    uint64_t rest = x % y;
    x = y;
    y = rest;
  }
  uint64_t product;
  if (!__builtin_mul_overflow(b, a / x, &product) && product <= bound) return product;
  return a < bound ? a : bound;
}

ssize_t read_retrying(int fd, void* buffer, size_t count) {
  return retrying(count, [&](size_t n) { return read(fd, buffer, n); });
}

ssize_t write_retrying(int fd, const void* buffer, size_t count) {
  return retrying(count, [&](size_t n) { return write(fd, buffer, n); });
}

size_t read_full(int fd, void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read_retrying(fd, static_cast<char*>(buffer) + done, count - done);
    if (n < 0) break;
    if (n == 0) {
      errno = 0;
      break;
    }
    done += n;
  }
  return done;
}

size_t write_full(int fd, const void* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = write_retrying(fd, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0) break;
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

bool make_hole(int fd, const char* name, bool punch, off_t length, reporter* to) {
  off_t end = lseek(fd, length, SEEK_CUR);
  if (end < 0) {
    report_error(to, errno, N_("cannot lseek %s"), name);
    return false;
  }
  if (punch && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end - length, length) < 0
      && errno != EOPNOTSUPP && errno != ENOSYS) {
    report_error(to, errno, N_("error deallocating %s"), name);
    return false;
  }
  return true;
}

scan_kind classify_source(int fd, const struct stat* status, off_t* data_start) {
  if (!S_ISREG(status->st_mode) || status->st_blocks >= status->st_size / kStatBlockSize) return SCAN_PLAIN;
  off_t offset = lseek(fd, 0, SEEK_DATA);
  if (offset >= 0) {
    *data_start = offset;
    return SCAN_EXTENTS;
  }
  if (errno == ENXIO) {
    *data_start = -1;
    return SCAN_EXTENTS;
  }
  if (errno == EINVAL || errno == EOPNOTSUPP) return SCAN_ZEROS;
  return SCAN_ERROR;
}

bool transfer_data(const transfer_ends& ends, const transfer_plan& plan, uintmax_t max_bytes,
                   transfer_result* result) {
  result->wrote_hole_at_end = false;
  result->in_kernel = false;
  result->total = 0;
  if (plan.sparse_chunk == 0 && plan.use_copy_range) {
    if (max_bytes == 0) return true;
    int done = copy_in_kernel(ends, &max_bytes, &result->total);
    result->in_kernel = done > 0;
    if (done != 0) return done > 0;
  }

  char** buffer = plan.buffer;
  size_t buf_size = plan.buf_size;
  size_t sparse_chunk = plan.sparse_chunk;
  bool in_gap = false;
  uintmax_t pending = 0;
  size_t chunk_size = sparse_chunk ? sparse_chunk : buf_size;
  while (max_bytes != 0) {
    if (!*buffer) *buffer = static_cast<char*>(checked_aligned_alloc(getpagesize(), buf_size));
    size_t want = max_bytes < buf_size ? max_bytes : buf_size;
    ssize_t n = read_retrying(ends.src_fd, *buffer, want);
    if (n < 0) {
      report_error(ends.to, errno, N_("error reading %s"), ends.src_name);
      return false;
    }
    if (n == 0) break;
    result->total += n;

    const char* run_start = *buffer;
    const char* chunk = *buffer;
    size_t left = n;
    while (left != 0) {
      size_t length = left < chunk_size ? left : chunk_size;
      bool hole = sparse_chunk != 0 && all_zero(chunk, length);
      // A new run takes the kind of its first chunk.
      if (pending == 0) in_gap = hole;
      bool transition = hole != in_gap && pending != 0;  // GCOVR_EXCL_BR_LINE: in_gap == hole when 0
      bool last = length == left && !hole;
      if (transition || last) {
        if (!transition) pending += length;
        if (!finish_run(ends, plan.punch, in_gap, run_start, pending)) return false;
        run_start = chunk;
        pending = length;
        in_gap = hole;
        if (transition && last && !finish_run(ends, plan.punch, false, chunk, length))
          return false;
        if (last) pending = 0;
      } else {
        // Only after 2^63 bytes of one run (an endless source of zeros).
        if (MARL_NEVER(pending + length > (uintmax_t)INT64_MAX)) {
          report_error(ends.to, 0, N_("overflow reading %s"), ends.src_name);
          return false;
        }
        pending += length;
      }
      chunk += length;
      left -= length;
    }
    result->wrote_hole_at_end = in_gap;
    max_bytes -= n;
    if (plan.short_read_ends && static_cast<size_t>(n) < want) break;
  }
  if (in_gap) return make_hole(ends.dest_fd, ends.dest_name, plan.punch, (off_t)pending, ends.to);
  return true;
}

bool copy_extents(const transfer_ends& ends, const transfer_plan& plan, off_t data_start,
                  off_t src_size) {
  int src_fd = ends.src_fd;
  off_t last_start = 0, last_length = 0, dest_pos = 0;
  bool wrote_hole_at_end = true;
  off_t expected_size = src_size;
  off_t extent_start = data_start;
  while (extent_start >= 0) {
    off_t extent_end = lseek(src_fd, extent_start, SEEK_HOLE);
    if (extent_end >= 0) {
      if (expected_size < extent_end) expected_size = extent_end;
    } else if (errno == ENXIO) {
      if (expected_size > extent_start) {
        extent_end = expected_size;
      } else {
        off_t end = lseek(src_fd, 0, SEEK_END);
        if (end < 0) {
          report_error(ends.to, errno, N_("cannot lseek %s"), ends.src_name);
          return false;
        }
        if (end <= extent_start) {
          expected_size = end;
          break;
        }
        extent_end = expected_size = end;
      }
    } else {
      report_error(ends.to, errno, N_("cannot lseek %s"), ends.src_name);
      return false;
    }
    if (lseek(src_fd, extent_start, SEEK_SET) < 0) {
      report_error(ends.to, errno, N_("cannot lseek %s"), ends.src_name);
      return false;
    }

    off_t gap = extent_start - last_start - last_length;
    if (gap != 0) {
      if (!make_hole(ends.dest_fd, ends.dest_name, false, gap, ends.to)) return false;
      wrote_hole_at_end = true;
    } else {
      wrote_hole_at_end = false;
    }
    off_t extent_length = extent_end - extent_start;
    last_start = extent_start;
    last_length = extent_length;

    transfer_result extent;
    if (!transfer_data(ends, plan, extent_length, &extent)) return false;
    dest_pos = extent_start + extent.total;
    if (extent.total != 0) wrote_hole_at_end = extent.wrote_hole_at_end;
    if (extent.total < extent_length) {
      expected_size = dest_pos;
      break;
    }

    extent_start = lseek(src_fd, dest_pos, SEEK_DATA);
    if (extent_start < 0) {
      if (errno == ENXIO) break;
      report_error(ends.to, errno, N_("cannot lseek %s"), ends.src_name);
      return false;
    }
  }
  if ((expected_size > dest_pos || wrote_hole_at_end) &&
      ftruncate(ends.dest_fd, expected_size) < 0) {
    report_error(ends.to, errno, N_("failed to extend %s"), ends.dest_name);
    return false;
  }
  return true;
}

namespace {

// Sources of at least this size get the sequential-access advice: a smaller
// one fits the kernel's read-ahead anyway, so the advice cannot speed it up.
constexpr off_t kSequentialAdviceMin = 1 << 20;

// Creates dest_rel on dest_dirfd exclusively, open for writing (and reading
// when readable), or (dest_rel null) an unnamed file in the directory
// dest_dirfd, open for both, above descriptor 2; returns -1 with errno on
// failure, after the diagnostic when report.
int create_destination(const char* dest_full, int dest_dirfd, const char* dest_rel,
                       mode_t dest_mode, bool report, bool readable, reporter* to) {
  int access = readable ? O_RDWR : O_WRONLY;
  int fd = move_above_stdio(
      dest_rel ? openat(dest_dirfd, dest_rel, access | O_CREAT | O_EXCL, dest_mode)
               : openat(dest_dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, dest_mode));
  if (fd >= 0 || !report) return fd;
  int error_number = errno;
  report_name_taken(dest_full, dest_dirfd, dest_rel, error_number, to);
  errno = error_number;
  return -1;
}

// The status of the new destination, taken with one fstat by the first step
// that needs it (the clone memory, the buffer sizes, the permission bits) and
// shared by the others.
struct dest_status {
  int fd;
  bool taken = false;  // fstat was made; its answer is below
  int error = 0;       // its errno when it failed
  struct stat status = {};
};

// The destination's status, or null with errno set when fstat failed.
const struct stat* status_of(dest_status* dest) {
  if (!dest->taken) {
    dest->taken = true;
    dest->error = fstat(dest->fd, &dest->status) == 0 ? 0 : errno;
  }
  if (dest->error == 0) return &dest->status;
  errno = dest->error;
  return nullptr;
}

// Whether refusals holds a pair with this source device (and, with
// any_dest false, this destination device).
bool refused(const clone_refusals& refusals, dev_t source, dev_t dest, bool any_dest) {
  unsigned count = refusals.recorded < clone_refusals::slots ? refusals.recorded
                                                             : clone_refusals::slots;
  for (unsigned i = 0; i < count; ++i)
    if (refusals.source[i] == source && (any_dest || refusals.dest[i] == dest)) return true;
  return false;
}

void remember_refusal(clone_refusals* refusals, dev_t source, dev_t dest) {
  unsigned slot = refusals->recorded % clone_refusals::slots;
  refusals->source[slot] = source;
  refusals->dest[slot] = dest;
  ++refusals->recorded;
}

// Whether a FICLONE error holds for every file on the same two devices: the
// file system cannot clone at all (EOPNOTSUPP), or the devices are two file
// systems (EXDEV between different devices; between two mounts of one file
// system it depends on the mounts, not the devices). Other errors (EINVAL for
// a file that must not share its data, ETXTBSY, EPERM, ...) can be a file's
// own and are not remembered.
bool refusal_holds_for_devices(int error_number, dev_t source, dev_t dest) {
  return error_number == EOPNOTSUPP || (error_number == EXDEV && source != dest);
}

// Clones the source into the new destination unless the file system refused
// it before on the same pair of devices in this run. A refusal that holds
// for the devices is remembered in *refusals (null: none kept); the
// destination's device comes from its status, taken only when there is a
// refusal to look up or to remember. True when cloned.
bool clone_data(int src_fd, const struct stat* src_status, dest_status* dest,
                clone_refusals* refusals) {
  // (No record: every file tries.)
  dev_t source = src_status->st_dev;
  if (refusals) {
    pthread_mutex_lock(&refusals->lock);
    bool any = refused(*refusals, source, 0, true);
    pthread_mutex_unlock(&refusals->lock);
    if (any) {
      const struct stat* status = status_of(dest);
      pthread_mutex_lock(&refusals->lock);
      bool held = status && refused(*refusals, source, status->st_dev, false);
      pthread_mutex_unlock(&refusals->lock);
      if (held) return false;
    }
  }
  if (ioctl(dest->fd, FICLONE, src_fd) == 0) return true;
  int error_number = errno;
  if (refusals) {
    const struct stat* status = error_number == EOPNOTSUPP || error_number == EXDEV
                                    ? status_of(dest) : nullptr;
    if (status && refusal_holds_for_devices(error_number, source, status->st_dev)) {
      pthread_mutex_lock(&refusals->lock);
      if (!refused(*refusals, source, status->st_dev, false))
        remember_refusal(refusals, source, status->st_dev);
      pthread_mutex_unlock(&refusals->lock);
    }
  }
  errno = error_number;
  return false;
}

// Fills the destination from the source without cloning: sizes the buffer,
// classifies the source and copies extents or the whole stream; *method
// tells how.
bool copy_data(int src_fd, const struct stat* src_status, dest_status* dest, const char* source,
               const char* dest_full, char** buffer, size_t buffer_limit, copy_method* method,
               reporter* to) {
  const struct stat* dest_stat = status_of(dest);
  if (!dest_stat) {
    report_error(to, errno, N_("cannot fstat %s"), dest_full);
    return false;
  }
  uint64_t buf_size = io_block_size(dest_stat);
  uint64_t sparse_chunk = sparse_chunk_size(dest_stat);

  off_t data_start = -1;
  scan_kind scan = classify_source(src_fd, src_status, &data_start);
  if (scan == SCAN_ERROR) {
    report_error(to, errno, N_("cannot lseek %s"), source);
    return false;
  }

  // The destination was made by O_CREAT|O_EXCL: a regular file.
  bool make_holes = MARL_ALWAYS(S_ISREG(dest_stat->st_mode)) && scan != SCAN_PLAIN;
  if (src_status->st_size >= kSequentialAdviceMin)
    posix_fadvise(src_fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // A regular source smaller than the transfer block is read whole in one
  // call of its size plus one: a shorter answer is its end, so that one read
  // and one write copy it (a source that grew meanwhile goes on to its end).
  bool small = false;
  if (!make_holes) {
    uint64_t blcm = block_lcm(io_block_size(src_status), buf_size, (uint64_t)INT64_MAX);
    if (S_ISREG(src_status->st_mode) && MARL_ALWAYS(src_status->st_size >= 0) &&
        (uint64_t)src_status->st_size < buf_size) {
      buf_size = (uint64_t)src_status->st_size + 1;
      small = true;
    }
    // The one read of a small file asks for exactly its size plus one; a
    // size of 0 says nothing of the contents (a file of /proc, for one), and
    // any other buffer is rounded to whole blocks of both files.
    if (!small || src_status->st_size == 0) {
      buf_size += blcm - 1;
      buf_size -= buf_size % blcm;
      // Only block sizes near 2^62 from both files overflow the rounding.
      if ((int64_t)buf_size <= 0) buf_size = blcm;
    }
  }
  // Lent memory bounds the block; a small file larger than it takes more
  // than one read.
  if (buffer_limit != 0 && buf_size > buffer_limit) {
    buf_size = buffer_limit;
    small = false;
  }

  bool use_copy_range = !small;
  int dest_fd = dest->fd;
  transfer_ends ends = {src_fd, dest_fd, source, dest_full, to};
  if (scan == SCAN_EXTENTS) {
    // Zero chunks inside an extent become holes that are also deallocated.
    *method = COPY_HOLES;
    transfer_plan plan = {buffer, buf_size, sparse_chunk, true, use_copy_range};
    return copy_extents(ends, plan, data_start, src_status->st_size);
  }

  transfer_plan plan = {buffer, buf_size, make_holes ? sparse_chunk : 0, false, use_copy_range,
                        small && src_status->st_size > 0};
  transfer_result result;
  if (!transfer_data(ends, plan, UINTMAX_MAX, &result)) return false;
  *method = make_holes ? COPY_HOLES : result.in_kernel ? COPY_IN_KERNEL : COPY_READ_WRITE;
  if (result.wrote_hole_at_end && ftruncate(dest_fd, result.total) < 0) {
    report_error(to, errno, N_("failed to extend %s"), dest_full);
    return false;
  }
  return true;
}

}  // namespace

created_file identity_of(const made_file& made) {
  if (!made.made) return {};
  return {true, made.status.st_dev, made.status.st_ino};
}

void report_name_taken(const char* dest_full, int dirfd, const char* rel, int error_number,
                       reporter* to) {
  if (error_number == EEXIST && rel) {
    char byte;
    if (readlinkat(dirfd, rel, &byte, 1) >= 0) {
      // A link whose target exists is refused as a link; one to nothing as
      // the dangling link it is.
      struct stat target;
      if (fstatat(dirfd, rel, &target, 0) == 0)
        report_error(to, 0, N_("not writing through symbolic link %s"), dest_full);
      else
        report_error(to, 0, N_("not writing through dangling symlink %s"), dest_full);
      return;
    }
  }
  size_t length = strlen(dest_full);
  if (error_number == EISDIR && length != 0 && dest_full[length - 1] == '/')
    error_number = ENOTDIR;
  report_error(to, error_number, N_("cannot create regular file %s"), dest_full);
}

int link_unnamed_file(int fd, int dir, const char* name, bool* empty_path_refused) {
  if (!*empty_path_refused) {
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return -1;
    *empty_path_refused = true;
  }
  char proc_name[proc_fd_name_size];
  proc_fd_name(fd, proc_name);
  return linkat(AT_FDCWD, proc_name, dir, name, AT_SYMLINK_FOLLOW);
}

int create_new_file(const char* dest_full, int dirfd, const char* name, mode_t mode,
                    bool report, bool readable, made_file* made, reporter* to) {
  unique_fd dest(create_destination(dest_full, dirfd, name, mode, report, readable, to));
  if (!dest) return -1;
  // The new file's status: its identity for the caller, its block sizes for
  // the transfer.
  if (fstat(dest.get(), &made->status) != 0) {
    // Not known by its status, the new file goes by its name at once (an
    // unnamed one when it is closed).
    int saved = errno;
    if (name) unlinkat(dirfd, name, 0);
    report_error(to, saved, N_("cannot fstat %s"), dest_full);
    return 0;
  }
  made->fd = std::move(dest);
  made->made = true;
  return 1;
}

bool fill_new_file(const copy_source& source, const char* dest_full, int dirfd, const char* name,
                   mode_t mode, bool acl_possible, const copy_options& co,
                   clone_refusals* refusals, made_file* made, reporter* to,
                   const transfer_scratch* scratch) {
  int fd = made->fd.get();
  bool ok = true;
  // Without lent memory a small regular source goes through the stack: a
  // run of one small file allocates nothing. (A size of 0 says nothing of
  // the contents.)
  char local[8192];
  const transfer_scratch on_stack = {local, sizeof local};
  if (!scratch && S_ISREG(source.status.st_mode) && source.status.st_size > 0 &&
      source.status.st_size < static_cast<off_t>(sizeof local))
    scratch = &on_stack;
  char* buffer = scratch ? scratch->data : nullptr;
  // The status taken at the creation is shared with the clone memory, the
  // buffer sizes and the permission bits.
  dest_status dest_stat;
  dest_stat.fd = fd;
  dest_stat.taken = true;
  dest_stat.status = made->status;
  if (clone_data(source.fd.get(), &source.status, &dest_stat, refusals))
    made->method = COPY_CLONED;
  else
    ok = copy_data(source.fd.get(), &source.status, &dest_stat, source.name, dest_full, &buffer,
                   scratch ? scratch->size : 0, &made->method, to);
  if (!scratch) free(buffer);

  if (ok && co.preserve_timestamps) {
    struct timespec times[2] = {source.status.st_atim, source.status.st_mtim};
    if (set_file_times(fd, dirfd, name, times, 0) != 0)
      report_error(to, errno, N_("preserving times for %s"), dest_full);
  }
  if (ok && set_new_file_permissions(dest_full, fd, mode, &made->status, to, acl_possible) != 0)
    ok = false;
  return ok;
}

bool copy_regular(const copy_source& source, const char* dest_full, int dirfd, const char* name,
                  mode_t mode, const copy_options& co, clone_refusals* refusals, made_file* made,
                  reporter* to) {
  return create_new_file(dest_full, dirfd, name, mode, true, false, made, to) > 0 &&
         fill_new_file(source, dest_full, dirfd, name, mode, true, co, refusals, made, to);
}
