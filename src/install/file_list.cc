// SPDX-License-Identifier: MIT
#include "src/install/file_list.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/quote.h"
#include "src/copy/transfer.h"
#include "src/install/safe_walk.h"

namespace {

// What reading one name gave.
enum name_result {
  NAME_READ,
  LIST_ENDED,
  NAME_EMPTY,
  NAME_TOO_LONG,
  NAME_WITH_NUL,
  LIST_UNREADABLE,  // errno tells why
  COPY_UNWRITABLE,  // errno tells why
};

// Fills the buffer after its unread part (moved to the front first) with
// what the list holds next. A result other than NAME_READ is a failure.
name_result read_more(list_reader* reader) {
  size_t unread = reader->filled - reader->begin;
  memmove(reader->buffer, reader->buffer + reader->begin, unread);
  reader->begin = 0;
  reader->filled = unread;
  size_t room = list_chunk - unread;
  if (reader->end >= 0 && static_cast<off_t>(room) > reader->end - reader->offset)
    room = static_cast<size_t>(reader->end - reader->offset);
  // The checked end is known: no read is needed to find it.
  ssize_t count = 0;
  if (room > 0) {
    do count = read(reader->fd, reader->buffer + unread, room);
    while (count < 0 && errno == EINTR);
  }
  if (count < 0) return LIST_UNREADABLE;
  if (count == 0) reader->at_end = true;
  if (reader->copy_fd >= 0 && count > 0 &&
      write_full(reader->copy_fd, reader->buffer + unread, static_cast<size_t>(count)) !=
          static_cast<size_t>(count))
    return COPY_UNWRITABLE;
  reader->offset += count;
  reader->filled += static_cast<size_t>(count);
  return NAME_READ;
}

// Reads the next name, ended by separator or by the end of the list, into
// *name (inside the buffer, ended by NUL, valid until the next read), its
// line in reader->number.
name_result read_name(list_reader* reader, char separator, char** name) {
  for (;;) {
    char* start = reader->buffer + reader->begin;
    size_t unread = reader->filled - reader->begin;
    char* stop = static_cast<char*>(memchr(start, separator, unread));
    if (!stop && reader->at_end) {
      if (unread == 0) return LIST_ENDED;
      stop = reader->buffer + reader->filled;
    }
    if (!stop && unread <= max_list_name) {
      name_result more = read_more(reader);
      if (more != NAME_READ) return more;
      continue;
    }
    ++reader->number;
    if (!stop) return NAME_TOO_LONG;
    size_t length = static_cast<size_t>(stop - start);
    *stop = '\0';
    reader->begin += length + (reader->begin + length < reader->filled ? 1 : 0);
    *name = start;
    if (length == 0) return NAME_EMPTY;
    if (length > max_list_name) return NAME_TOO_LONG;
    if (separator != '\0' && memchr(start, '\0', length)) return NAME_WITH_NUL;
    return NAME_READ;
  }
}

// Prints the diagnostic of result (not NAME_READ) for list, at the line
// reader->number. source: the name read last, for a pair without its DEST.
void report_fault(const file_list& list, name_result result, const char* source) {
  const char* name = quoted(0, list.name);
  uintmax_t line = list.reader.number;
  switch (result) {
    case LIST_ENDED:
      error(0, 0, _("%s:%ju: %s has no destination"), name, line, quoted(1, source));
      break;
    case NAME_EMPTY:
      error(0, 0, _("%s:%ju: empty name"), name, line);
      break;
    case NAME_TOO_LONG:
      error(0, 0, _("%s:%ju: line too long"), name, line);
      break;
    case NAME_WITH_NUL:
      error(0, 0, _("%s:%ju: line with a NUL byte"), name, line);
      break;
    case LIST_UNREADABLE:
      error(0, errno, _("error reading %s"), name);
      break;
    default:
      error(0, errno, _("cannot keep a copy of %s"), name);
      break;
  }
}

// Starts reading list from its start (where the descriptor stands, or
// rewound to it), up to its checked length (length -1: to the end of the
// file), copying what is read to copy_fd (-1: nowhere). False with errno
// when it cannot be rewound.
bool start_reading(file_list* list, off_t length, int copy_fd, bool rewind) {
  list_reader& reader = list->reader;
  if (rewind && lseek(list->fd, list->start, SEEK_SET) != list->start) return false;
  reader.fd = list->fd;
  reader.offset = list->start;
  reader.end = length < 0 ? -1 : list->start + length;
  reader.copy_fd = copy_fd;
  reader.begin = reader.filled = 0;
  reader.at_end = false;
  reader.number = 0;
  return true;
}

// An unnamed temporary file, readable and writable, in TMPDIR (or /tmp);
// -1 with errno.
int open_temporary_copy() {
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

// Reads the list whole, checking every name, and notes its length. False
// after the diagnostic of the first fault.
bool check_list(file_list* list, int copy_fd) {
  start_reading(list, -1, copy_fd, false);
  list_reader& reader = list->reader;
  char* name;
  name_result result;
  // The leading part of the last DEST, kept in list->dest.
  size_t leading = 0;
  list->directories = 0;
  while ((result = read_name(&reader, list->separator, &name)) == NAME_READ) {
    if (reader.number % 2 == 1) {
      memcpy(list->source, name, strlen(name) + 1);
      continue;
    }
    size_t offset = last_component_offset(name);
    if (list->directories == 0 || offset != leading || memcmp(list->dest, name, offset) != 0) {
      ++list->directories;
      memcpy(list->dest, name, offset);
      leading = offset;
    }
  }
  if (result == LIST_ENDED && reader.number % 2 == 0) {
    list->length = reader.offset - list->start;
    list->pairs = reader.number / 2;
    return true;
  }
  report_fault(*list, result, list->source);
  return false;
}

}  // namespace

bool open_file_list(const char* name, char separator, file_list* list) {
  list->name = name;
  list->separator = separator;
  list->reader.buffer = static_cast<char*>(checked_malloc(list_chunk + 1));
  if (strcmp(name, "-") == 0) {
    list->fd = STDIN_FILENO;
  } else {
    list->fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (list->fd < 0) {
      error(0, errno, _("cannot open %s for reading"), quoted(0, name));
      return false;
    }
    list->owns_fd = true;
  }
  struct stat status;
  off_t position = lseek(list->fd, 0, SEEK_CUR);
  if (fstat(list->fd, &status) == 0 && S_ISREG(status.st_mode) && position >= 0) {
    // Read twice, from where the descriptor stands.
    list->start = position;
    return check_list(list, -1);
  }
  // Anything else is read once: into a copy, read back afterwards.
  unique_fd copy(open_temporary_copy());
  if (!copy) {
    error(0, errno, _("cannot keep a copy of %s"), quoted(0, name));
    return false;
  }
  list->start = 0;
  if (!check_list(list, copy.get())) return false;
  if (list->owns_fd) close(list->fd);
  list->fd = copy.release();
  list->owns_fd = true;
  return true;
}

bool next_pair(file_list* list, bool* failed) {
  *failed = false;
  if (!list->pairs_begun) {
    list->pairs_begun = true;
    if (!start_reading(list, list->length, -1, true)) {
      report_fault(*list, LIST_UNREADABLE, nullptr);
      *failed = true;
      return false;
    }
  }
  char* name;
  name_result result = read_name(&list->reader, list->separator, &name);
  if (result == LIST_ENDED) return false;
  if (result == NAME_READ) {
    memcpy(list->source, name, strlen(name) + 1);
    result = read_name(&list->reader, list->separator, &name);
    if (result == NAME_READ) {
      memcpy(list->dest, name, strlen(name) + 1);
      return true;
    }
  }
  // The list changed since it was checked.
  report_fault(*list, result, list->source);
  *failed = true;
  return false;
}

void close_file_list(file_list* list) {
  if (list->owns_fd) close(list->fd);
  list->fd = -1;
  list->owns_fd = false;
  free(list->reader.buffer);
  list->reader.buffer = nullptr;
}
