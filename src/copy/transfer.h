// SPDX-License-Identifier: MIT
// Creating and filling a destination file: the destination is created
// exclusively from an open source and handed back open, and the data is
// cloned, copied in the kernel, or moved through one buffer with the
// source's holes kept as holes. Also the read and write loops used elsewhere for comparing contents.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/report_log.h"
#include "lib/unique_fd.h"
#include "src/copy/options.h"

// How a source is scanned for holes.
enum scan_kind {
  SCAN_ERROR = 0,     // the source could not be examined (errno set)
  SCAN_PLAIN = 1,     // copy without looking for holes
  SCAN_ZEROS = 2,     // find holes by looking for zero blocks
  SCAN_EXTENTS = 3,   // walk the data extents with SEEK_DATA/SEEK_HOLE
};

// The identity of a file a copy made, as the created-files set keeps it:
// whether it is known, and the file's device and inode numbers.
struct created_file {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The source of one copy, opened: its name (for messages), its descriptor
// and the status taken from that descriptor.
struct copy_source {
  const char* name = nullptr;
  unique_fd fd;
  struct stat status = {};
};

// How the data of a new file was filled.
enum copy_method : int32_t {
  COPY_NONE = 0,        // not filled (the copy failed before)
  COPY_CLONED = 1,      // the file system shares the source's data
  COPY_IN_KERNEL = 2,   // copy_file_range to the end
  COPY_HOLES = 3,       // data and holes, chunk by chunk or extent by extent
  COPY_READ_WRITE = 4,  // read and written through one buffer
};

// The pairs of source and destination devices (st_dev) on which the file
// system refused to clone a file in this run, so that cloning is not tried
// again there. Written and read only by the data transfer, under its lock:
// one record serves every thread of a run, so that a refusal learnt by one
// holds for all. A few pairs, the oldest replaced by a new one. Starts empty.
struct clone_refusals {
  static constexpr unsigned slots = 4;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  dev_t source[slots] = {};
  dev_t dest[slots] = {};
  unsigned recorded = 0;  // pairs recorded so far; the next one goes to recorded % slots
};

// Transfer memory that a caller lends to every file it copies: size bytes at
// data, page-aligned. With it no copy allocates, and no transfer block is
// larger than size (which changes the calls made, never the copy).
struct transfer_scratch {
  char* data = nullptr;
  size_t size = 0;
};

// The size of lent transfer memory: the smallest transfer block.
inline constexpr size_t transfer_scratch_size = 131072;

// The file copy_regular created, still open for writing: its descriptor
// (invalid when no file was made, or its status could not be taken), its
// status taken right after the creation, and how its data was filled.
struct made_file {
  unique_fd fd;
  bool made = false;       // a file was made and status taken (fd may be closed since)
  struct stat status = {};
  copy_method method = COPY_NONE;
};

// The identity of made (unknown when no file was made).
created_file identity_of(const made_file& made);

// Creates name on dirfd exclusively (name null: an unnamed file in the
// directory dirfd, O_TMPFILE) with the permission bits mode into *made
// (its descriptor, open for writing, and for reading too when readable or
// unnamed, and status). Returns 1; 0 when the file
// was made but its status could not be taken (after "cannot fstat"; the
// file is removed again and *made holds none); -1 with errno when it could
// not be made (after the diagnostic, to to, only with report).
int create_new_file(const char* dest_full, int dirfd, const char* name, mode_t mode,
                    bool report, bool readable, made_file* made, reporter* to);

// Gives the unnamed file open as fd the name name on dir (a free name: an
// entry there is never replaced). Linking a descriptor itself needs
// CAP_DAC_READ_SEARCH; without it the descriptor's /proc name is linked, its
// link followed (*empty_path_refused remembers which works). 0, or -1 with
// errno.
int link_unnamed_file(int fd, int dir, const char* name, bool* empty_path_refused);

// Reports that the new file cannot take the name dest (the failed link's or
// creation's error number error_number), as a failed exclusive creation
// says it: a symbolic link there is refused by what it is, any other error
// is "cannot create regular file"; the message goes to to.
void report_name_taken(const char* dest_full, int dirfd, const char* rel, int error_number,
                       reporter* to);

// Fills the new file *made (name on dirfd, dest_full in messages; name null
// for an unnamed file) from source, then sets times (with
// preserve_timestamps) and gives it exactly mode (resetting an inherited
// access control list, looked for only when acl_possible). Cloning is not
// tried on a pair of devices in *refusals (which this updates; null: no
// record, every file tries). The transfer uses scratch's memory when given,
// else memory of its own. False after a diagnostic to to.
bool fill_new_file(const copy_source& source, const char* dest_full, int dirfd, const char* name,
                   mode_t mode, bool acl_possible, const copy_options& co,
                   clone_refusals* refusals, made_file* made, reporter* to,
                   const transfer_scratch* scratch = nullptr);

// create_new_file (with its diagnostics) and fill_new_file: creates name on
// dirfd exclusively with the permission bits mode and fills
// it from source, then sets times (with preserve_timestamps) and gives it
// exactly mode (resetting an inherited access control list). dest_full names
// the new file in messages. Cloning is not tried on a pair of devices in
// *refusals (which this updates). The new file is handed
// back open in *made, also on false when it was made (the caller decides
// whether to remove it); on false a diagnostic has been printed.
bool copy_regular(const copy_source& source, const char* dest_full, int dirfd, const char* name,
                  mode_t mode, const copy_options& co, clone_refusals* refusals, made_file* made,
                  reporter* to);

// Scan kind of an open source; for SCAN_EXTENTS *data_start is the offset of
// the first data (negative when there is none). SCAN_ERROR sets errno.
scan_kind classify_source(int fd, const struct stat* status, off_t* data_start);

// The two ends of a data transfer: open descriptors, read and written at
// their offsets, the names shown in messages, and where the messages go.
struct transfer_ends {
  int src_fd;
  int dest_fd;
  const char* src_name;
  const char* dest_name;
  reporter* to;
};

// How the data moves: in the kernel when sparse_chunk is 0 and
// use_copy_range, else through *buffer (allocated on first use, buf_size
// bytes), skipping zero chunks of sparse_chunk bytes as holes, which are
// deallocated too when punch.
struct transfer_plan {
  char** buffer;
  size_t buf_size;
  size_t sparse_chunk;
  bool punch;
  bool use_copy_range;
  bool short_read_ends = false;  // a read shorter than asked is the end (a small regular file)
};

// What transfer_data did: the bytes read, whether the data ended in a hole
// (the destination then still needs its size), and whether the kernel copied
// it all.
struct transfer_result {
  off_t total;
  bool wrote_hole_at_end;
  bool in_kernel;
};

// Copies up to max_bytes from ends.src_fd to ends.dest_fd as plan says and
// fills *result. Prints a diagnostic on false.
bool transfer_data(const transfer_ends& ends, const transfer_plan& plan, uintmax_t max_bytes,
                   transfer_result* result);

// Copies a source with holes extent by extent as plan says, starting at
// data_start (negative: no data), and gives the destination the size the walk
// found (src_size, the size taken earlier, unless the source changed since).
// Prints a diagnostic on false.
bool copy_extents(const transfer_ends& ends, const transfer_plan& plan, off_t data_start,
                  off_t src_size);

// Skips length bytes of fd as a hole (and deallocates them when punch).
// Reports a diagnostic to to on false.
bool make_hole(int fd, const char* name, bool punch, off_t length, reporter* to);

// A common multiple of block sizes a and b, at most bound (see block_lcm in
// transfer.cc for zero sizes and overflow).
uint64_t block_lcm(uint64_t a, uint64_t b, uint64_t bound);

// Preferred transfer size of a file: st_blksize within 128 KiB..2^61, else
// 128 KiB.
uint64_t io_block_size(const struct stat* status);
// Hole-detection chunk of a file: st_blksize within 1..2^61, else 512.
uint64_t sparse_chunk_size(const struct stat* status);

// One read() or write(), repeated on EINTR and retried with a count of
// 0x7ff00000 after EINVAL for a larger count. Returns the count or -1.
ssize_t read_retrying(int fd, void* buffer, size_t count);
ssize_t write_retrying(int fd, const void* buffer, size_t count);

// Reads / writes until count bytes are done; returns the bytes done. A short
// result: errno 0 at end of file for read_full, ENOSPC for a write that
// transferred nothing, else the error.
size_t read_full(int fd, void* buffer, size_t count);
size_t write_full(int fd, const void* buffer, size_t count);
