// SPDX-License-Identifier: MIT
#include "src/install/metalog.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/same_file.h"
#include "lib/sha256.h"
#include "lib/sha512.h"
#include "lib/unique_fd.h"
#include "src/install/safe_walk.h"

namespace {

// Flags of the metalog's descriptor.
constexpr int metalog_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY;
// Times an existing metalog that went away in between is looked for again.
constexpr int metalog_open_tries = 3;
// Bytes read at a time for the digest.
constexpr size_t digest_chunk = 128 * 1024;
// Room for everything of a line but the name and the owner and group
// fields: the type, mode, size, time and digest keywords with their values.
constexpr size_t fixed_fields_room = 256;
// Nanoseconds in a second.
constexpr uintmax_t nanoseconds_per_second = 1000000000;
// The most bytes one byte of a name takes once escaped (\ooo).
constexpr size_t escape_factor = 4;

// "KEY=NAME" (escaped) for a name from the databases, else "ID_KEY=ID"; a
// new heap block.
char* id_field(const char* key, const char* id_key, const char* name, uint32_t id) {
  if (!name) {
    char* text = static_cast<char*>(checked_malloc(strlen(id_key) + 12));
    sprintf(text, "%s=%" PRIu32, id_key, id);
    return text;
  }
  size_t key_length = strlen(key), name_length = strlen(name);
  char* text = static_cast<char*>(checked_malloc(key_length + 1 + escape_factor * name_length + 1));
  memcpy(text, key, key_length);
  text[key_length] = '=';
  *mtree_escape(text + key_length + 1, name, name_length) = '\0';
  return text;
}

// The part of name (in normal form) below root (in normal form, of the same
// kind), "" for root itself; null when name is not inside root.
const char* below_root(const char* root, const char* name) {
  if (strcmp(root, "/") == 0) return name + 1;
  if (root[0] == '\0') {
    // The working directory: every relative name but those leaving it.
    bool leaves = strncmp(name, "..", 2) == 0 && (name[2] == '\0' || name[2] == '/');
    return leaves ? nullptr : name;
  }
  size_t length = strlen(root);
  if (strncmp(name, root, length) != 0) return nullptr;
  if (name[length] == '\0') return name + length;
  return name[length] == '/' ? name + length + 1 : nullptr;
}

// The part of dest's normal form (*normal, a new heap block the caller
// frees) that names it below the staging root ("" for the root itself;
// without a root, the whole name without its leading slash); null when dest
// lies outside.
const char* relative_part(const metalog& log, const char* dest, char** normal) {
  char* name = normal_name(dest);
  *normal = name;
  if (!log.root) return name[0] == '/' ? name + 1 : name;
  const char* root = log.root;
  if ((root[0] == '/') != (name[0] == '/')) {
    if (name[0] == '/') {
      root = log.absolute_root;
    } else if (log.working_dir) {
      free(name);
      *normal = name = absolute_normal_name(log.working_dir, dest);
    } else {
      root = nullptr;
    }
  }
  return root ? below_root(root, name) : nullptr;
}

// The bytes the entry name of relative needs, its zero byte included.
size_t entry_room(const char* relative) { return 2 + escape_factor * strlen(relative) + 1; }

// Writes the entry name of relative to out: "." for the root itself, else
// "./" and the escaped name. Returns the end.
char* put_entry_name(char* out, const char* relative) {
  *out++ = '.';
  if (relative[0] == '\0') return out;
  *out++ = '/';
  return mtree_escape(out, relative, strlen(relative));
}

// Writes text to out; returns the end.
char* put_text(char* out, const char* text) {
  size_t length = strlen(text);
  memcpy(out, text, length);
  return out + length;
}

// Writes value in decimal, with at least width digits; returns the end.
char* put_decimal(char* out, uintmax_t value, int width = 1) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < width);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Writes the time of a line: seconds as a decimal number, "." and nine
// digits of nanoseconds (before 1970 the status holds the whole seconds
// below the time and the nanoseconds above). Returns the end.
char* put_time(char* out, const struct timespec& time) {
  intmax_t seconds = time.tv_sec;
  uintmax_t nanoseconds = static_cast<uintmax_t>(time.tv_nsec);
  uintmax_t whole = static_cast<uintmax_t>(seconds);
  if (seconds < 0) {
    *out++ = '-';
    whole = 0 - whole;
    if (nanoseconds > 0) {
      whole -= 1;
      nanoseconds = nanoseconds_per_second - nanoseconds;
    }
  }
  out = put_decimal(out, whole);
  *out++ = '.';
  return put_decimal(out, nanoseconds, 9);
}

// The time a line of status records: its modification time, or the epoch
// when that is earlier and the run clamps times.
struct timespec line_time(const metalog& log, const struct stat& status) {
  struct timespec time = status.st_mtim;
  if (log.clamp_times && time.tv_sec >= log.epoch) time = {.tv_sec = log.epoch, .tv_nsec = 0};
  return time;
}

// Makes *line the line of dest with facts. Reports the diagnostic of a
// failure to to, counts it and returns false.
bool make_entry(metalog* log, const char* dest, const entry_facts& facts, metalog_line* line,
                reporter* to) {
  char* normal;
  const char* relative = relative_part(*log, dest, &normal);
  if (!relative) {
    // Outside the staging root: only a file whose source's name ends in
    // "..", joined to a target directory inside it (the run checks every
    // operand before it starts), can get here, and its copy fails first.
    free(normal);
    metalog_accepts(*log, dest, true, to);
    ++log->failures;
    return false;
  }
  build_line(*log, relative, facts, line);
  free(normal);
  return true;
}

// The digest of the file open as fd, read from its start, through update
// on state (started), finished by finish into hex. False with errno on a
// read error.
template <typename State, typename Update, typename Finish>
bool digest_through(int fd, State* state, Update update, Finish finish, char* hex) {
  unsigned char* buffer = static_cast<unsigned char*>(checked_malloc(digest_chunk));
  off_t offset = 0;
  ssize_t count;
  while ((count = pread(fd, buffer, digest_chunk, offset)) > 0) {
    update(state, buffer, static_cast<size_t>(count));
    offset += count;
  }
  int saved = errno;
  free(buffer);
  if (count < 0) {
    errno = saved;
    return false;
  }
  finish(state, hex);
  return true;
}

// The most directories climbed from a destination to find the staging root.
constexpr int max_climb = 4096;

// True when the directory open as fd is the one of root_status or lies
// below it, climbing by ".." from it (by identity, not by name).
bool lies_in(int fd, const struct stat& root_status) {
  unique_fd current(openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; current && i < max_climb; ++i) {
    struct stat status;
    if (fstat(current.get(), &status) != 0) return false;
    if (same_file(status, root_status)) return true;
    unique_fd up(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_status;
    if (!up || fstat(up.get(), &up_status) != 0) return false;
    // The top of the tree is its own parent.
    if (same_file(up_status, status)) return false;
    current = std::move(up);
  }
  return false;
}

// True when what exists of dest (a directory, or the directory of a file)
// is reached, through the walk under the link rules, inside the staging
// root root (by identity). A root that does not exist yet holds nothing
// that could lead elsewhere: then the names decide.
bool reached_inside(const char* root, const char* dest, bool directory) {
  walk_result walked;
  // A refused link on the way is the run's own walk's to report: what these
  // walks report is recorded and dropped.
  report_log ahead;
  reporter quiet{&ahead};
  const walk_hooks hooks = {.to = &quiet};
  unique_fd root_fd(
      walk_to_dir({.at = AT_FDCWD, .name = root, .length = strlen(root), .hooks = hooks}, &walked));
  drop_reports(&ahead);
  struct stat root_status;
  if (!root_fd || fstat(root_fd.get(), &root_status) != 0) return true;
  size_t length = directory ? strlen(dest) : last_component_offset(dest);
  // The part of dest that exists: the walk stops at the first component
  // that does not (and no link can be met below it).
  for (;;) {
    if (length == 0) return lies_in(AT_FDCWD, root_status);
    int fd = walk_to_dir({.at = AT_FDCWD, .name = dest, .length = length, .hooks = hooks}, &walked);
    int walk_errno = errno;
    drop_reports(&ahead);
    errno = walk_errno;
    if (fd != -1) {
      bool inside = lies_in(fd, root_status);
      close(fd);
      return inside;
    }
    // A refused link, or a component that exists but is no directory: the
    // run's own walk will fail there.
    if (errno != ENOENT || walked.verdict != LINK_FOLLOWED) return true;
    // The directory before the missing component.
    size_t end = walked.end;
    while (end > 0 && dest[end - 1] != '/') --end;
    while (end > 1 && dest[end - 1] == '/') --end;
    if (end >= length) return true;
    length = end;
  }
}

}  // namespace

char* normal_name(const char* name) {
  size_t length = strlen(name);
  char* out = static_cast<char*>(checked_malloc(length + 2));
  bool absolute = name[0] == '/';
  size_t used = 0;  // bytes of out in use
  if (absolute) out[used++] = '/';
  const size_t start = used;  // where the first component goes
  const char* p = name;
  while (*p) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end && *end != '/') ++end;
    size_t part = static_cast<size_t>(end - p);
    if (part == 0 || (part == 1 && p[0] == '.')) {
      p = end;
      continue;
    }
    if (part == 2 && p[0] == '.' && p[1] == '.') {
      // The last component written, unless there is none or it is "..".
      size_t last = used;
      while (last > start && out[last - 1] != '/') --last;
      bool removable = used > start && !(used - last == 2 && out[last] == '.' && out[last + 1] == '.');
      if (removable) {
        used = last > start ? last - 1 : start;
        p = end;
        continue;
      }
      if (absolute) {
        p = end;
        continue;
      }
    }
    if (used > start) out[used++] = '/';
    memcpy(out + used, p, part);
    used += part;
    p = end;
  }
  out[used] = '\0';
  return out;
}

char* absolute_normal_name(const char* dir, const char* name) {
  size_t dir_length = strlen(dir), name_length = strlen(name);
  char* joined = static_cast<char*>(checked_malloc(dir_length + 1 + name_length + 1));
  memcpy(joined, dir, dir_length);
  joined[dir_length] = '/';
  memcpy(joined + dir_length + 1, name, name_length + 1);
  char* normal = normal_name(joined);
  free(joined);
  return normal;
}

char* mtree_escape(char* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > ' ' && c < 0x7f && c != '#' && c != '\\') {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    *out++ = static_cast<char>('0' + (c >> 6));
    *out++ = static_cast<char>('0' + ((c >> 3) & 7));
    *out++ = static_cast<char>('0' + (c & 7));
  }
  return out;
}

void set_staging_root(metalog* log, const char* root, const char* working_dir) {
  free(log->root);
  free(log->absolute_root);
  free(log->working_dir);
  log->root_given = root;
  log->root = root ? normal_name(root) : nullptr;
  log->working_dir = working_dir ? normal_name(working_dir) : nullptr;
  log->absolute_root = nullptr;
  if (log->root && log->working_dir)
    log->absolute_root = log->root[0] == '/' ? duplicate_string(log->root)
                                             : absolute_normal_name(log->working_dir, root);
}

bool open_metalog(metalog* log, const metalog_request& request, metalog_refusal* why) {
  metalog_refusal ignored;
  if (!why) why = &ignored;
  *why = METALOG_NOT_OPENED;
  const int flags = request.readable ? (metalog_flags & ~O_WRONLY) | O_RDWR : metalog_flags;
  walk_result walked;
  const walk_request to_dir = {.at = AT_FDCWD,
                               .name = request.name,
                               .length = strlen(request.name),
                               .flags = WALK_TO_PARENT};
  const int dir = walk_to_dir(to_dir, &walked);
  if (dir == -1) {
    if (walked.verdict != LINK_FOLLOWED) *why = METALOG_LINK_REFUSED;
    return false;
  }
  unique_fd dir_held(dir);  // (AT_FDCWD is not closed)
  const char* base = request.name + walked.last_offset;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    // Made here, or an existing file that must prove itself.
    fd = openat(dir, base, flags | O_CREAT | O_EXCL, request.create_mode);
    if (fd >= 0 || errno != EEXIST) break;
    unique_fd entry(openat(dir, base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (errno == ENOENT && tries < metalog_open_tries) continue;
      return false;
    }
    struct stat status;
    if (fstat(entry.get(), &status) != 0) return false;
    *why = S_ISLNK(status.st_mode)          ? METALOG_SYMLINK
           : !S_ISREG(status.st_mode)       ? METALOG_NOT_REGULAR
           : status.st_nlink != 1           ? METALOG_SEVERAL_LINKS
           : status.st_uid != geteuid()     ? METALOG_OTHER_OWNER
                                            : METALOG_NOT_OPENED;
    if (*why != METALOG_NOT_OPENED) return false;
    // The file just looked at, reopened through its own descriptor.
    char proc_name[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", entry.get());
    fd = open(proc_name, flags);
    if (fd < 0) return false;
  }
  if (fd < 0) return false;
  fd = move_above_stdio(fd);
  if (fd < 0) return false;
  log->fd = fd;
  log->name = request.name;
  log->owner_field = id_field("uname", "uid", request.owner_name, request.owner);
  log->group_field = id_field("gname", "gid", request.group_name, request.group);
  log->times = request.times;
  log->digest = request.digest;
  log->tags_field = request.tags ? id_field("tags", "", request.tags, 0) : nullptr;
  log->clamp_times = request.clamp_times;
  log->epoch = request.epoch;
  return true;
}

char* metalog_entry_name(const metalog& log, const char* dest) {
  char* normal;
  const char* relative = relative_part(log, dest, &normal);
  char* entry = nullptr;
  if (relative) {
    entry = static_cast<char*>(checked_malloc(entry_room(relative)));
    *put_entry_name(entry, relative) = '\0';
  }
  free(normal);
  return entry;
}

bool metalog_accepts(const metalog& log, const char* dest, bool directory, reporter* to) {
  char* entry = metalog_entry_name(log, dest);
  bool ok = entry && (directory || strcmp(entry, ".") != 0);
  free(entry);
  if (ok && log.root_given) ok = reached_inside(log.root_given, dest, directory);
  if (!ok) report_error(to, 0, N_("%s is outside the staging directory %s"), dest, log.root_given);
  return ok;
}

void build_line(const metalog& log, const char* relative, const entry_facts& facts,
                metalog_line* line) {
  const struct stat& status = *facts.status;
  const char* owner = facts.owner_field ? facts.owner_field : log.owner_field;
  const char* group = facts.group_field ? facts.group_field : log.group_field;
  const char* target = facts.link_target ? facts.link_target : "";
  size_t size = entry_room(relative) + strlen(owner) + strlen(group) + fixed_fields_room +
                (facts.digest_hex ? strlen(facts.digest_hex) : 0) +
                escape_factor * strlen(target) + (log.tags_field ? strlen(log.tags_field) : 0);
  char* text = static_cast<char*>(checked_malloc(size));
  char* at = put_entry_name(text, relative);
  bool file = S_ISREG(status.st_mode), link = S_ISLNK(status.st_mode);
  at = put_text(at, file ? " type=file" : link ? " type=link" : " type=dir");
  if (link) at = mtree_escape(put_text(at, " link="), target, strlen(target));
  *at++ = ' ';
  at = put_text(at, owner);
  *at++ = ' ';
  at = put_text(at, group);
  at = put_text(at, " mode=");
  for (int shift = 9; shift >= 0; shift -= 3)
    *at++ = static_cast<char>('0' + ((status.st_mode >> shift) & 7));
  if (file) at = put_decimal(put_text(at, " size="), static_cast<uintmax_t>(status.st_size));
  if ((file && log.times) || log.clamp_times) at = put_time(put_text(at, " time="), line_time(log, status));
  if (file && facts.digest_hex) {
    at = put_text(at, log.digest == METALOG_SHA512 ? " sha512digest=" : " sha256digest=");
    at = put_text(at, facts.digest_hex);
  }
  if (log.tags_field) at = put_text(put_text(at, " "), log.tags_field);
  *at++ = '\n';
  free(line->text);
  line->text = text;
  line->length = static_cast<size_t>(at - text);
}

bool digest_of_file(const metalog& log, int fd, char* hex) {
  if (log.digest == METALOG_SHA512) {
    sha512_state state;
    sha512_init(&state);
    return digest_through(fd, &state, sha512_update, [](sha512_state* done, char* out) {
      unsigned char digest[sha512_digest_size];
      sha512_finish(done, digest);
      sha512_to_hex(digest, out);
    }, hex);
  }
  sha256_state state;
  sha256_init(&state);
  return digest_through(fd, &state, sha256_update, [](sha256_state* done, char* out) {
    unsigned char digest[sha256_digest_size];
    sha256_finish(done, digest);
    sha256_to_hex(digest, out);
  }, hex);
}

bool take_file_facts(const metalog& log, const char* dest, int fd, metalog_facts* facts,
                     reporter* to) {
  // The size as the finishing steps left it (a strip program changes it).
  if (fstat(fd, &facts->status) != 0) {
    report_error(to, errno, N_("cannot fstat %s"), dest);
    return false;
  }
  if (S_ISLNK(facts->status.st_mode)) {
    // A symbolic link made by -l, open as itself (O_PATH): its text.
    off_t size = facts->status.st_size;
    ssize_t got = size < static_cast<off_t>(sizeof facts->link_target)
                      ? readlinkat(fd, "", facts->link_target, sizeof facts->link_target)
                      : -1;
    if (got < 0 || got > size) {
      report_error(to, got < 0 && size < static_cast<off_t>(sizeof facts->link_target) ? errno
                                                                                       : EAGAIN,
                   N_("cannot read symbolic link %s"), dest);
      return false;
    }
    facts->link_target[got] = '\0';
    facts->is_link = true;
    facts->taken = true;
    return true;
  }
  facts->has_digest = log.digest != METALOG_NO_DIGEST;
  if (facts->has_digest && !digest_of_file(log, fd, facts->digest)) {
    report_error(to, errno, N_("error reading %s"), dest);
    return false;
  }
  facts->taken = true;
  return true;
}

bool make_file_line(metalog* log, const char* dest, const metalog_facts& facts,
                    metalog_line* line, reporter* to) {
  if (facts.is_link)
    return make_entry(log, dest, {.status = &facts.status, .link_target = facts.link_target}, line,
                      to);
  const char* digest = facts.has_digest ? facts.digest : nullptr;
  return make_entry(log, dest, {.status = &facts.status, .digest_hex = digest}, line, to);
}

bool append_line(metalog* log, const metalog_line& line, reporter* to) {
  if (!line.text) return false;
  // One write, so that lines from runs in parallel never mix.
  ssize_t written = write(log->fd, line.text, line.length);
  if (written == static_cast<ssize_t>(line.length)) return true;
  // A short write leaves part of a line: the file system is full.
  if (written >= 0) errno = ENOSPC;
  report_error(to, errno, N_("cannot write metalog %s"), log->name);
  ++log->failures;
  return false;
}

void append_lines(metalog* log, const char* text, const size_t* ends, int count,
                  int* errors) {
  for (int i = 0; i < count; ++i) errors[i] = 0;
  if (count == 0) return;
  size_t length = ends[count - 1];
  ssize_t written = write(log->fd, text, length);
  if (written == static_cast<ssize_t>(length)) return;
  // The lines written whole stay; the one the write broke off in has failed
  // (its part stays, as a short write of it alone would leave it); each
  // line after it goes by a write of its own, as in a run one file after
  // another.
  size_t done = written > 0 ? static_cast<size_t>(written) : 0;
  int line = 0;
  while (ends[line] <= done) ++line;
  errors[line] = written >= 0 ? ENOSPC : errno;
  for (++line; line < count; ++line) {
    size_t start = ends[line - 1], size = ends[line] - start;
    ssize_t one = write(log->fd, text + start, size);
    if (one != static_cast<ssize_t>(size)) errors[line] = one >= 0 ? ENOSPC : errno;
  }
}

bool record_directory(metalog* log, const char* dest, const struct stat& status) {
  metalog_line line;
  reporter at_once;
  return make_entry(log, dest, {.status = &status}, &line, &at_once) &&
         append_line(log, line, &at_once);
}

bool make_leading_line(metalog* log, const char* dir_so_far, int fd, metalog_line* line,
                       reporter* to) {
  char* entry = metalog_entry_name(*log, dir_so_far);
  bool wanted = entry && strcmp(entry, ".") != 0;
  free(entry);
  if (!wanted) return true;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    report_error_copied(to, errno, N_("cannot stat %s"), dir_so_far);
    ++log->failures;
    return false;
  }
  return make_entry(log, dir_so_far, {.status = &status}, line, to);
}

bool record_leading_directory(metalog* log, const char* dir_so_far, int fd, reporter* to) {
  metalog_line line;
  reporter at_once;
  if (!to) to = &at_once;
  return make_leading_line(log, dir_so_far, fd, &line, to) &&
         (!line.text || append_line(log, line, to));
}

void add_metalog_line(metalog_lines* lines, const metalog_line& line) {
  if (!line.text) return;
  if (lines->count == lines->ends_room)
    lines->ends = static_cast<size_t*>(
        grow_array(lines->ends, &lines->ends_room, 8, INT32_MAX, sizeof(size_t)));
  const size_t length = lines->length + line.length;
  if (length > lines->text_room) {
    size_t room = lines->text_room < 256 ? 256 : lines->text_room;
    while (room < length) room *= 2;
    char* text = static_cast<char*>(checked_malloc(room));
    if (lines->length) memcpy(text, lines->text, lines->length);
    free(lines->text);
    lines->text = text;
    lines->text_room = room;
  }
  memcpy(lines->text + lines->length, line.text, line.length);
  lines->length = length;
  lines->ends[lines->count++] = length;
}

void clear_metalog_lines(metalog_lines* lines) {
  lines->length = 0;
  lines->count = 0;
}

void free_metalog_lines(metalog_lines* lines) {
  free(lines->text);
  free(lines->ends);
  *lines = metalog_lines{};
}
