// SPDX-License-Identifier: MIT
// The metalog of install (-M FILE): an mtree(5) text file to which every
// installed file, every -d directory and every leading directory that -D
// makes adds one line, "./NAME type=... uname=... gname=... mode=..." (with
// size, digest, time and tags as asked), so that an archiver can
// build a package with the recorded owners and modes without privileges.
// NAME is the destination relative to the staging root (--destdir), in its
// textual normal form, escaped as mtree requires. Each line is built in
// memory and written with one write on a descriptor opened for appending,
// so that runs in parallel add whole lines to one metalog.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib/report_log.h"

// The digest the lines of files record.
enum metalog_digest { METALOG_NO_DIGEST, METALOG_SHA256, METALOG_SHA512 };

// An open metalog and what every line of the run records.
struct metalog {
  int fd = -1;                       // opened for appending
  const char* name = nullptr;        // as given, for messages
  char* owner_field = nullptr;       // "uname=NAME", or "uid=N" for an ID without a name
  char* group_field = nullptr;       // "gname=NAME", or "gid=N"
  const char* root_given = nullptr;  // --destdir as given, for messages; null: none
  char* root = nullptr;              // the staging root in normal form
  char* absolute_root = nullptr;     // the same made absolute (null: unknown)
  char* working_dir = nullptr;       // the working directory at the start (null: unknown)
  bool times = false;                // record the modification time of files (-p)
  metalog_digest digest = METALOG_NO_DIGEST;  // the digest recorded for files
  char* tags_field = nullptr;        // "tags=TAGS" (escaped) for every line, or null
  bool clamp_times = false;          // every line records a time, at most epoch
  int64_t epoch = 0;                 // SOURCE_DATE_EPOCH, with clamp_times
  unsigned failures = 0;             // lines that could not be recorded so far
};

// What open_metalog is asked for.
struct metalog_request {
  const char* name;          // the file to append to (created when missing)
  mode_t create_mode;        // its mode when it is created
  uint32_t owner;            // the owner and group every line records
  uint32_t group;
  const char* owner_name = nullptr;  // their names (null: none, the number is recorded)
  const char* group_name = nullptr;
  bool times = false;        // as metalog::times
  metalog_digest digest = METALOG_NO_DIGEST;
  const char* tags = nullptr;  // --tags (null: none)
  bool clamp_times = false;  // as metalog::clamp_times
  int64_t epoch = 0;
  bool readable = false;     // open for reading too (to complete it)
};

// Why open_metalog refused a metalog that it could reach.
enum metalog_refusal : int {
  METALOG_NOT_OPENED = 0,   // it could not be opened: errno says why
  METALOG_LINK_REFUSED,     // a link on the way to its directory (reported)
  METALOG_SYMLINK,          // the name is a symbolic link
  METALOG_NOT_REGULAR,      // not a regular file
  METALOG_SEVERAL_LINKS,    // a file with more than one link
  METALOG_OTHER_OWNER,      // a file of another user's
};

// Opens the metalog as a destination is opened (O_APPEND, O_CLOEXEC, above
// the standard descriptors): its directory reached by the safe walk under
// the link rules, the file itself without following a link; it must be a
// regular file with one link that belongs to the effective user, or be
// created by this open. Fills *log for the request (its staging root is set
// apart). False when it cannot be opened, *why (when given) saying why.
bool open_metalog(metalog* log, const metalog_request& request, metalog_refusal* why = nullptr);

// Sets the staging root (--destdir; null: none) of *log; working_dir (null:
// unknown) serves to compare a relative name with an absolute one.
void set_staging_root(metalog* log, const char* root, const char* working_dir);

// The textual normal form of name, a new heap block: components separated
// by one slash, "." components dropped, ".." taking away the component
// before it (at the root it is dropped; kept at the start of a relative
// name). An absolute name keeps one leading slash; "" is the working
// directory.
char* normal_name(const char* name);

// name (relative) joined to the directory dir (absolute), in textual normal
// form; a new heap block.
char* absolute_normal_name(const char* dir, const char* name);

// Appends text (length bytes) to out in mtree's escaped form: octal \ooo
// for "#", the backslash and every byte outside the printable ASCII
// characters (white space, control bytes, and UTF-8 too, which the
// archivers' mtree readers take only escaped); returns the end. out needs
// room for four bytes per byte of text.
char* mtree_escape(char* out, const char* text, size_t length);

// The name dest (a destination as given) has in the metalog, a new heap
// block: "./" and its escaped name relative to the staging root (without
// one: the name as given, without leading slashes), or "." for the root
// itself. Null when dest lies outside the staging root.
char* metalog_entry_name(const metalog& log, const char* dest);

// True when dest can be recorded: inside the staging root, or (directory)
// the root itself. Otherwise reports "NAME is outside the staging directory
// ROOT" to to and returns false.
bool metalog_accepts(const metalog& log, const char* dest, bool directory, reporter* to);

// The line of one installed file, made while the file is open and appended
// once it has its name (text null: no line, or one whose failure has been
// reported). Frees its text.
struct metalog_line {
  char* text = nullptr;
  size_t length = 0;
  metalog_line() = default;
  metalog_line(const metalog_line&) = delete;
  metalog_line& operator=(const metalog_line&) = delete;
  ~metalog_line() { free(text); }
};

// What one line records besides its name: the entry's status (its type,
// mode, size and time), a file's digest and a link's target, and the owner
// and group fields when they are not the run's.
struct entry_facts {
  const struct stat* status;
  const char* digest_hex = nullptr;   // null: none
  const char* link_target = nullptr;  // for a symbolic link
  const char* owner_field = nullptr;  // null: the run's
  const char* group_field = nullptr;
};

// Makes *line the line of the entry relative (its name below the staging
// root, unescaped; "" for the root itself) from facts and the run's
// settings in log. Never fails.
void build_line(const metalog& log, const char* relative, const entry_facts& facts,
                metalog_line* line);

// The digest log asks for of the file open as fd (read from its start), as
// hex into hex (room for 129 bytes). False with errno on a read error.
bool digest_of_file(const metalog& log, int fd, char* hex);

// Room for the hex form of the longest digest and its zero byte.
inline constexpr size_t metalog_hex_room = 129;


// What the line of one installed file records of it, taken while the file
// is open (in the thread that installed it): its status as the finishing
// steps left it and, when asked, its digest, or a symbolic link's text.
struct metalog_facts {
  bool taken = false;
  struct stat status = {};
  bool has_digest = false;
  char digest[metalog_hex_room] = {};  // hex, and a zero byte
  bool is_link = false;                // a symbolic link (-l), with its text:
  char link_target[PATH_MAX] = {};
};

// Takes the facts of the installed file dest, open as fd, into *facts: its
// status (fstat) and, when log asks for it, its digest (read through fd,
// which must then be open for reading). Reports the diagnostic of a failure
// to to and returns false. Touches nothing of log: a worker may call it.
bool take_file_facts(const metalog& log, const char* dest, int fd, metalog_facts* facts,
                     reporter* to);

// Makes *line the line of the installed file dest from its facts. Reports
// the diagnostic of a failure to to, counts it and returns false, leaving
// *line empty. Main thread only.
bool make_file_line(metalog* log, const char* dest, const metalog_facts& facts,
                    metalog_line* line, reporter* to);

// Appends line with one write. False when it cannot be written (after the
// diagnostic to to, counted) or is empty (its failure was reported when it
// was made).
bool append_line(metalog* log, const metalog_line& line, reporter* to);

// Appends the count lines of text (line i ends before ends[i]) with as few
// writes as it can: one, unless it fails or is short, after which the line
// it broke off in has failed and every line after it is written by a write
// of its own. errors[i] is then 0 for a line written whole, else the error
// (ENOSPC for a short write). Counts nothing and prints nothing.
void append_lines(metalog* log, const char* text, const size_t* ends, int count, int* errors);

// Records the directory dest of -d with its final status. Prints the
// diagnostic of a failure and returns false.
bool record_directory(metalog* log, const char* dest, const struct stat& status);

// Records the directory dir_so_far that -D or -d has just made on the way,
// open as fd, unless it is the staging root or lies outside it, with one
// write at once. Reports the diagnostic of a failure to to (null: prints it)
// and returns false.
bool record_leading_directory(metalog* log, const char* dir_so_far, int fd,
                              reporter* to = nullptr);

// Makes *line the line of the directory dir_so_far made on the way, open as
// fd: true, with *line left empty when it is not recorded (the staging root,
// or outside it); false after the diagnostic of a failure to to, counted.
bool make_leading_line(metalog* log, const char* dir_so_far, int fd, metalog_line* line,
                       reporter* to);

// Lines made now and appended later, in order: text[0, length) holds count
// lines, line i ending before ends[i], as append_lines takes them. Main
// thread (checked allocation); released by free_metalog_lines.
struct metalog_lines {
  char* text = nullptr;
  size_t length = 0;
  size_t* ends = nullptr;
  int count = 0;
  size_t text_room = 0;  // bytes text has room for
  int64_t ends_room = 0;  // entries ends has room for
};

// Adds line (when it is not empty) after the lines of *lines.
void add_metalog_line(metalog_lines* lines, const metalog_line& line);

// Empties *lines, keeping its room.
void clear_metalog_lines(metalog_lines* lines);

// Frees what *lines holds and empties it.
void free_metalog_lines(metalog_lines* lines);
