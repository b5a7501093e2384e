// SPDX-License-Identifier: MIT
// The list of files of --files-from: pairs of SOURCE and DEST names, one
// name per line or each ended by a NUL byte (--null). The list is checked
// whole before its first pair is handed out, so that nothing of a malformed
// one (an odd number of names, an empty name, a name too long, a NUL byte
// inside a line) is installed, and then read again pair by pair: only a
// buffer of fixed size and the current pair are in memory, whatever the
// length of the list. A regular file is read twice; anything else (a pipe,
// a terminal) is copied as it is checked into an unnamed temporary file,
// which is then read back.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The longest name a list may hold, in bytes: the longest name the system
// calls accept.
inline constexpr size_t max_list_name = PATH_MAX - 1;

// The bytes read from the list at a time.
inline constexpr size_t list_chunk = 64 * 1024;

// Reading names from a list: the descriptor, the part of it that is the
// list, and the buffer with what has been read and not yet handed out.
struct list_reader {
  int fd = -1;
  off_t offset = 0;    // where the next read starts (the descriptor's offset)
  off_t end = -1;      // where the list ends (-1: at the end of the file)
  int copy_fd = -1;    // what is read is also written here (-1: nowhere)
  char* buffer = nullptr;  // list_chunk bytes and one for a final NUL
  size_t begin = 0;        // the unread part of the buffer: [begin, filled)
  size_t filled = 0;
  bool at_end = false;     // nothing more to read
  uintmax_t number = 0;    // the names read so far (the line of the last one)
};

// An open list, checked, and the pair last read from it.
struct file_list {
  const char* name = nullptr;  // as given ("-": standard input), for messages
  char separator = '\n';
  int fd = -1;                 // the list, or the temporary copy of it
  bool owns_fd = false;
  off_t start = 0;             // where the list starts in fd
  off_t length = 0;            // its length, as checked
  uintmax_t pairs = 0;         // the pairs it holds, as checked
  uintmax_t directories = 0;   // the runs of consecutive DESTs with one leading part
  bool pairs_begun = false;    // next_pair has started reading it again
  list_reader reader;
  char source[max_list_name + 1] = {};
  char dest[max_list_name + 1] = {};
};

// Opens the list name ("-": standard input), its names ended by separator,
// and checks it whole. False after a diagnostic naming the list and the line
// (or the system error); nothing is to be installed then.
bool open_file_list(const char* name, char separator, file_list* list);

// Reads the next pair into list->source and list->dest. False at the end of
// the list, *failed then telling whether it ended on a fault reported here
// (a list that changed since it was checked, a read error).
bool next_pair(file_list* list, bool* failed);

// Closes what open_file_list opened.
void close_file_list(file_list* list);
