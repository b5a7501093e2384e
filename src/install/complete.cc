// SPDX-License-Identifier: MIT
#include "src/install/complete.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/hash_set.h"
#include "lib/i18n.h"
#include "lib/mode.h"
#include "lib/quote.h"
#include "lib/same_file.h"
#include "lib/unique_fd.h"
#include "src/install/metalog.h"
#include "src/install/safe_walk.h"

namespace {

// Bytes of the metalog read at a time.
constexpr size_t read_chunk = 256 * 1024;
// The entries a metalog is expected to name, to size the set at first.
constexpr size_t expected_entries = 1024;
// The most bytes one byte of a name takes once escaped (\ooo).
constexpr size_t escape_factor = 4;
// Flags of the directories walked and the files read.
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// A text that grows: a name below the root as the walk goes.
struct text_buffer {
  char* text = nullptr;
  size_t length = 0;
  size_t room = 0;
};

// Makes room in buffer for extra more bytes and a zero byte.
void reserve(text_buffer* buffer, size_t extra) {
  if (buffer->length + extra + 1 <= buffer->room) return;
  size_t room = 2 * (buffer->length + extra + 1);
  char* larger = static_cast<char*>(checked_malloc(room));
  if (buffer->text) memcpy(larger, buffer->text, buffer->length + 1);
  free(buffer->text);
  buffer->text = larger;
  buffer->room = room;
}

// A heap copy of length bytes of text with a zero byte.
char* copy_of(const char* text, size_t length) {
  char* copy = static_cast<char*>(checked_malloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// The entry name of relative ("" the root), canonically escaped: "./" and
// the escaped name, or ".". A new heap block.
char* entry_name_of(const char* relative, size_t length) {
  char* name = static_cast<char*>(checked_malloc(2 + escape_factor * length + 1));
  name[0] = '.';
  char* end = name + 1;
  if (length > 0) {
    *end++ = '/';
    end = mtree_escape(end, relative, length);
  }
  *end = '\0';
  return name;
}

// The escaped name of a line, unescaped (\ooo and a backslash before any
// other byte) into out (room for length bytes); returns its length.
size_t unescape(const char* text, size_t length, char* out) {
  size_t used = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\\' || i + 1 == length) {
      out[used++] = text[i];
      continue;
    }
    bool octal = i + 3 < length && text[i + 1] >= '0' && text[i + 1] <= '3' &&
                 text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7';
    if (octal) {
      out[used++] = static_cast<char>((text[i + 1] - '0') << 6 | (text[i + 2] - '0') << 3 | (text[i + 3] - '0'));
      i += 3;
    } else {
      out[used++] = text[++i];
    }
  }
  return used;
}

// The canonical entry name of a name as a line writes it: unescaped, in
// its textual normal form without leading slashes, then named as the
// metalog names it. A new heap block.
char* canonical_name(const char* text, size_t length) {
  char* raw = static_cast<char*>(checked_malloc(length + 1));
  raw[unescape(text, length, raw)] = '\0';
  char* normal = normal_name(raw);
  free(raw);
  const char* start = normal;
  while (*start == '/') ++start;
  char* name = entry_name_of(start, strlen(start));
  free(normal);
  return name;
}

// The end of the field that starts at line[at] (up to length): the first
// blank that no backslash escapes.
size_t field_end(const char* line, size_t at, size_t length) {
  while (at < length && line[at] != ' ' && line[at] != '\t') at += line[at] == '\\' && at + 1 < length ? 2 : 1;
  return at;
}

// Replaces *field with a copy of length bytes of text.
void replace_field(char** field, const char* text, size_t length) {
  free(*field);
  *field = copy_of(text, length);
}

// Parses an octal mode; false when text is not one.
bool parse_mode(const char* text, size_t length, mode_t* mode) {
  if (length == 0 || length > 6) return false;
  mode_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '7') return false;
    value = value << 3 | static_cast<mode_t>(text[i] - '0');
  }
  *mode = value & all_mode_bits;
  return true;
}

// Parses a decimal size; false when text is not one.
bool parse_size(const char* text, size_t length, uintmax_t* size) {
  if (length == 0 || length > 19) return false;
  uintmax_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uintmax_t>(text[i] - '0');
  }
  *size = value;
  return true;
}

// True when length bytes of text start with the keyword key (with its "=").
bool is_key(const char* text, size_t length, const char* key) {
  size_t key_length = strlen(key);
  return length >= key_length && memcmp(text, key, key_length) == 0;
}

// Folds the keyword text (length bytes) into *entry.
void fold_keyword(const char* text, size_t length, recorded_entry* entry) {
  if (is_key(text, length, "type=")) {
    const char* value = text + 5;
    size_t value_length = length - 5;
    auto same = [&](const char* word) { return value_length == strlen(word) && memcmp(value, word, value_length) == 0; };
    entry->type = same("file") ? 'f' : same("dir") ? 'd' : same("link") ? 'l' : '?';
  } else if (is_key(text, length, "mode=")) {
    entry->has_mode = parse_mode(text + 5, length - 5, &entry->mode);
  } else if (is_key(text, length, "size=")) {
    entry->has_size = parse_size(text + 5, length - 5, &entry->size);
  } else if (is_key(text, length, "uname=")) {
    replace_field(&entry->owner_field, text, length);
  } else if (is_key(text, length, "uid=")) {
    if (!entry->owner_field || strncmp(entry->owner_field, "uname=", 6) != 0)
      replace_field(&entry->owner_field, text, length);
  } else if (is_key(text, length, "gname=")) {
    replace_field(&entry->group_field, text, length);
  } else if (is_key(text, length, "gid=")) {
    if (!entry->group_field || strncmp(entry->group_field, "gname=", 6) != 0)
      replace_field(&entry->group_field, text, length);
  } else if (is_key(text, length, "link=")) {
    replace_field(&entry->link, text + 5, length - 5);
  }
}

// Frees one record.
void release_entry(void* stored) {
  recorded_entry* entry = static_cast<recorded_entry*>(stored);
  free(entry->name);
  free(entry->owner_field);
  free(entry->group_field);
  free(entry->link);
  free(entry);
}

size_t hash_entry(const void* entry, size_t count) {
  return string_hash(static_cast<const recorded_entry*>(entry)->name, count);
}

bool equal_entries(const void* probe, const void* stored) {
  return strcmp(static_cast<const recorded_entry*>(probe)->name,
                static_cast<const recorded_entry*>(stored)->name) == 0;
}

// The whole file open as fd, read from where it stands (its start, as just
// opened): a new heap block (its length in *length, a zero byte after it).
// Null with errno on a read error.
char* read_all(int fd, size_t* length) {
  text_buffer buffer;
  for (;;) {
    reserve(&buffer, read_chunk);
    ssize_t count = read(fd, buffer.text + buffer.length, buffer.room - buffer.length - 1);
    if (count == 0) break;
    if (count < 0) {
      int saved = errno;
      free(buffer.text);
      errno = saved;
      return nullptr;
    }
    buffer.length += static_cast<size_t>(count);
  }
  buffer.text[buffer.length] = '\0';
  *length = buffer.length;
  return buffer.text;
}

// The records of the lines of the metalog (status its status: only a
// regular file has lines to read; a device such as /dev/null has none), by
// name; null after a diagnostic. *unterminated tells whether its last line
// lacks its newline.
hash_set* read_records(const metalog& log, const struct stat& status, bool* unterminated) {
  size_t length = 0;
  char* text = S_ISREG(status.st_mode) ? read_all(log.fd, &length) : duplicate_string("");
  if (!text) {
    error(0, errno, _("error reading %s"), quoted(log.name));
    return nullptr;
  }
  *unterminated = length > 0 && text[length - 1] != '\n';
  hash_set* set = hash_set_create(expected_entries, hash_entry, equal_entries, release_entry);
  if (!set) memory_exhausted();
  recorded_entry probe;
  for (char* line = text; line < text + length;) {
    char* end = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(text + length - line)));
    if (!end) end = text + length;
    recorded_entry parsed;
    if (parse_metalog_line(line, static_cast<size_t>(end - line), &parsed)) {
      // A later line of a name replaces what an earlier one recorded.
      probe.name = parsed.name;
      recorded_entry* stored = static_cast<recorded_entry*>(hash_set_find(set, &probe));
      if (stored) {
        free(stored->name);
        free(stored->owner_field);
        free(stored->group_field);
        free(stored->link);
        *stored = parsed;
      } else {
        recorded_entry* added = static_cast<recorded_entry*>(checked_malloc(sizeof *added));
        *added = parsed;
        if (!hash_set_insert(set, added)) memory_exhausted();
      }
    }
    line = end + 1;
  }
  free(text);
  return set;
}

// What the walk carries: the metalog, the records, the root as given, the
// metalog file's identity, and whether everything went well.
struct walk_state {
  metalog* log;
  hash_set* records;
  const char* root;
  struct stat metalog_status;
  text_buffer relative;  // the name below the root of the entry at hand
  bool unterminated = false;  // the metalog's last line has no newline yet
  bool ok = true;
};

// The name of the entry at hand as the user reaches it (ROOT/NAME, or ROOT
// itself), for messages; a new heap block.
char* shown_name(const walk_state& state) {
  if (state.relative.length == 0) return duplicate_string(state.root);
  size_t root_length = strlen(state.root);
  char* name = static_cast<char*>(checked_malloc(root_length + 1 + state.relative.length + 1));
  memcpy(name, state.root, root_length);
  name[root_length] = '/';
  memcpy(name + root_length + 1, state.relative.text, state.relative.length + 1);
  return name;
}

// Reports the failure of the entry at hand with format (one %s, its name)
// and error_number.
void report(walk_state* state, int error_number, const char* format) {
  char* name = shown_name(*state);
  error(0, error_number, format, quoted(name));
  free(name);
  state->ok = false;
}

// The names in the directory open as fd (not "." and ".."), sorted bytewise;
// a new heap array of heap names (*count of them). Null with errno when it
// cannot be read.
char** sorted_names(int fd, size_t* count) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int saved = errno;
    close(copy);
    errno = saved;
    return nullptr;
  }
  size_t used = 0, room = 16;
  char** names = static_cast<char**>(checked_array_alloc(room, sizeof *names));
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (used == room) {
      char** larger = static_cast<char**>(checked_array_alloc(2 * room, sizeof *names));
      memcpy(larger, names, used * sizeof *names);
      free(names);
      names = larger;
      room *= 2;
    }
    names[used++] = duplicate_string(name);
  }
  int saved = errno;
  closedir(dir);
  if (saved != 0) {
    for (size_t i = 0; i < used; ++i) free(names[i]);
    free(names);
    errno = saved;
    return nullptr;
  }
  qsort(names, used, sizeof *names, [](const void* a, const void* b) {
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
  });
  *count = used;
  return names;
}

// Appends the line the entry at hand needs, if any: status its status,
// fd (or -1) a descriptor of a regular file for its digest, target a
// link's text.
void record_entry(walk_state* state, const struct stat& status, int fd, const char* target) {
  char* entry_name = entry_name_of(state->relative.text, state->relative.length);
  recorded_entry probe;
  probe.name = entry_name;
  const recorded_entry* recorded =
      static_cast<const recorded_entry*>(hash_set_find(state->records, &probe));
  free(entry_name);
  char* escaped_link = nullptr;
  if (target) {
    escaped_link = static_cast<char*>(checked_malloc(escape_factor * strlen(target) + 1));
    *mtree_escape(escaped_link, target, strlen(target)) = '\0';
  }
  bool wanted = needs_new_line(recorded, status, escaped_link);
  free(escaped_link);
  if (!wanted) return;
  // The same type keeps the recorded owner and group.
  bool same_type = recorded && recorded->type == (S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'f');
  entry_facts facts = {.status = &status, .link_target = target};
  if (same_type) {
    facts.owner_field = recorded->owner_field;
    facts.group_field = recorded->group_field;
  }
  char hex[metalog_hex_room];
  if (fd >= 0) {
    if (!digest_of_file(*state->log, fd, hex)) {
      report(state, errno, _("error reading %s"));
      return;
    }
    facts.digest_hex = hex;
  }
  metalog_line line;
  build_line(*state->log, state->relative.text, facts, &line);
  reporter at_once;
  if (state->unterminated) {
    // The last line already there is ended first, so that the new one is a
    // line of its own.
    metalog_line newline;
    newline.text = duplicate_string("\n");
    newline.length = 1;
    if (!append_line(state->log, newline, &at_once)) {
      state->ok = false;
      return;
    }
    state->unterminated = false;
  }
  if (!append_line(state->log, line, &at_once)) state->ok = false;
}

// Records the entries of the directory open as dirfd (the entry at hand),
// then walks its subdirectories.
void walk_directory(walk_state* state, int dirfd) {
  size_t count;
  char** names = sorted_names(dirfd, &count);
  if (!names) {
    report(state, errno, _("cannot read directory %s"));
    return;
  }
  const size_t base = state->relative.length;
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i];
    size_t name_length = strlen(name);
    reserve(&state->relative, name_length + 1);
    char* at = state->relative.text + base;
    if (base > 0) *at++ = '/';
    memcpy(at, name, name_length + 1);
    state->relative.length = static_cast<size_t>(at - state->relative.text) + name_length;

    struct stat status;
    if (fstatat(dirfd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      report(state, errno, _("cannot stat %s"));
    } else if (same_file(status, state->metalog_status)) {
      // The metalog itself is no part of the package.
    } else if (S_ISDIR(status.st_mode)) {
      // Recorded as the descriptor shows it; one that cannot be entered
      // as the name showed it, its contents unknown.
      unique_fd child(openat(dirfd, name, dir_flags));
      bool entered = child && fstat(child.get(), &status) == 0;
      int error_number = errno;  // the open's, or the fstat's
      record_entry(state, status, -1, nullptr);
      if (entered) walk_directory(state, child.get());
      else report(state, error_number, _("cannot open directory %s"));
    } else if (S_ISLNK(status.st_mode)) {
      char* target = static_cast<char*>(checked_malloc(static_cast<size_t>(status.st_size) + 2));
      ssize_t got = readlinkat(dirfd, name, target, static_cast<size_t>(status.st_size) + 1);
      if (got < 0 || got > status.st_size) {
        // Changed meanwhile: the link is read again as it is now.
        report(state, got < 0 ? errno : EAGAIN, _("cannot read symbolic link %s"));
      } else {
        target[got] = '\0';
        record_entry(state, status, -1, target);
      }
      free(target);
    } else if (S_ISREG(status.st_mode)) {
      if (state->log->digest == METALOG_NO_DIGEST) {
        record_entry(state, status, -1, nullptr);
      } else {
        unique_fd file(openat(dirfd, name, file_flags));
        if (!file || fstat(file.get(), &status) != 0)
          report(state, errno, _("cannot open %s for reading"));
        else
          record_entry(state, status, file.get(), nullptr);
      }
    } else {
      report(state, 0, _("%s is not a regular file, a directory or a symbolic link: not recorded"));
    }
    state->relative.length = base;
    state->relative.text[base] = '\0';
  }
  for (size_t i = 0; i < count; ++i) free(names[i]);
  free(names);
}

}  // namespace

bool parse_metalog_line(const char* line, size_t length, recorded_entry* entry) {
  size_t at = 0;
  while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == length || line[at] == '#' || line[at] == '/') return false;
  size_t name_end = field_end(line, at, length);
  entry->name = canonical_name(line + at, name_end - at);
  for (at = name_end; at < length;) {
    while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = field_end(line, at, length);
    if (end > at) fold_keyword(line + at, end - at, entry);
    at = end;
  }
  return true;
}

bool needs_new_line(const recorded_entry* recorded, const struct stat& status,
                    const char* escaped_link) {
  if (!recorded) return true;
  char type = S_ISDIR(status.st_mode) ? 'd' : S_ISLNK(status.st_mode) ? 'l' : 'f';
  if (recorded->type != 0 && recorded->type != type) return true;
  if (recorded->has_mode && recorded->mode != (status.st_mode & all_mode_bits)) return true;
  if (type == 'f' && recorded->has_size && recorded->size != static_cast<uintmax_t>(status.st_size))
    return true;
  return type == 'l' && (!recorded->link || strcmp(recorded->link, escaped_link) != 0);
}

bool complete_metalog(metalog* log, const char* root) {
  walk_state state = {.log = log, .records = nullptr, .root = root, .metalog_status = {}, .relative = {}};
  if (fstat(log->fd, &state.metalog_status) != 0) {
    error(0, errno, _("cannot fstat %s"), quoted(log->name));
    return false;
  }
  state.records = read_records(*log, state.metalog_status, &state.unterminated);
  if (!state.records) return false;
  link_verdict verdict;
  unique_fd path(open_dir_safely(AT_FDCWD, root, strlen(root), "", 0, WALK_JUDGED_LINKS, &verdict));
  unique_fd dir(path ? openat(path.get(), ".", dir_flags) : -1);
  if (dir) {
    reserve(&state.relative, 0);
    state.relative.text[0] = '\0';
    walk_directory(&state, dir.get());
  } else if (path || verdict == LINK_FOLLOWED) {
    // (A refused link has been reported.)
    error(0, errno, _("cannot open directory %s"), quoted(root));
    state.ok = false;
  } else {
    state.ok = false;
  }
  free(state.relative.text);
  hash_set_destroy(state.records);
  return state.ok;
}
