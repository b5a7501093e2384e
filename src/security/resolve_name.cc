// SPDX-License-Identifier: MIT
// Absolute names for the file-context policy. Three buffers with 1024 bytes
// of local storage each (the result, a symlink's text, and the rest of the
// name after a link was expanded) double onto the heap only when needed, so
// ordinary names allocate nothing but the returned block.
#include "src/security/resolve_name.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/hash_set.h"
#include "lib/scoped.h"

namespace {

constexpr size_t local_size = 1024;

// Links followed in one call before the loop check starts.
constexpr size_t unchecked_links = 20;

// Links followed in one call at most; any later link is left unexpanded
// like a detected loop. Links whose text grows the rest of the name on every
// round (x -> x/x) never repeat a loop-check entry, so without this bound
// they would be followed until memory ran out. The kernel itself follows at
// most 40 links for one name, so no name that can be opened is affected.
constexpr size_t max_followed_links = 256;

// A byte buffer that starts in its own local storage and moves to the heap
// when it has to grow. Not movable: data may point into the record itself.
struct grow_buffer {
  char* data;
  size_t size;
  char local[local_size];

  grow_buffer() : data(local), size(local_size) {}
  grow_buffer(const grow_buffer&) = delete;
  grow_buffer& operator=(const grow_buffer&) = delete;
  ~grow_buffer() {
    if (on_heap()) free(data);
  }
  bool on_heap() const { return data != local; }
  void back_to_local() {
    data = local;
    size = local_size;
  }
};

// Doubles the buffer, losing its contents; false (and local storage) on
// failure.
bool grow_discarding(grow_buffer* buffer) {
  size_t old_size = buffer->size;
  if (buffer->on_heap()) free(buffer->data);
  buffer->back_to_local();
  if (old_size > SIZE_MAX / 2) {  // GCOVR_EXCL_START: no buffer reaches SIZE_MAX / 2 bytes
    errno = ENOMEM;
    return false;
  }  // GCOVR_EXCL_STOP
  char* block = static_cast<char*>(malloc(old_size * 2));
  if (!block) return false;
  buffer->data = block;
  buffer->size = old_size * 2;
  return true;
}

// Doubles the buffer, keeping its contents; false (and local storage, with
// any heap block freed) on failure.
bool grow_keeping(grow_buffer* buffer) {
  size_t old_size = buffer->size;
  char* block = nullptr;
  if (old_size <= SIZE_MAX / 2) {  // GCOVR_EXCL_LINE: no buffer reaches SIZE_MAX / 2 bytes
    if (buffer->on_heap()) {
      block = static_cast<char*>(realloc(buffer->data, old_size * 2));
    } else {
      block = static_cast<char*>(malloc(old_size * 2));
      if (block) memcpy(block, buffer->local, old_size);
    }
  } else {
    errno = ENOMEM;  // GCOVR_EXCL_LINE: no buffer reaches SIZE_MAX / 2 bytes
  }
  if (!block) {
    if (buffer->on_heap()) free(buffer->data);
    buffer->back_to_local();
    return false;
  }
  buffer->data = block;
  buffer->size = old_size * 2;
  return true;
}

// The first length bytes of the buffer as a heap block of exactly that size
// (the buffer gives it up); null only when copying local storage fails.
char* finish_buffer(grow_buffer* buffer, size_t length) {
  if (!buffer->on_heap()) {
    char* block = static_cast<char*>(malloc(length));
    if (block) memcpy(block, buffer->local, length);
    return block;
  }
  char* block = buffer->data;
  char* shrunk = static_cast<char*>(realloc(block, length));
  buffer->back_to_local();
  return shrunk ? shrunk : block;
}

// An entry of the loop-detection set: the unwalked rest of the name at a
// link, and the directory holding that link.
struct seen_link {
  char* rest;
  dev_t device;
  ino_t inode;
};

size_t seen_link_hash(const void* entry, size_t bucket_count) {
  const seen_link* link = static_cast<const seen_link*>(entry);
  return (string_hash(link->rest, bucket_count) ^ static_cast<size_t>(link->inode)) %
         bucket_count;
}

bool seen_link_equal(const void* a, const void* b) {
  const seen_link* x = static_cast<const seen_link*>(a);
  const seen_link* y = static_cast<const seen_link*>(b);
  // Unreached: one inode on two devices needs links on two file systems sharing a bucket.
  return x->inode == y->inode && x->device == y->device && strcmp(x->rest, y->rest) == 0;
}

void seen_link_release(void* entry) {
  seen_link* link = static_cast<seen_link*>(entry);
  free(link->rest);
  free(link);
}

// The loop-detection set of one call, created on first need.
struct seen_links {
  scoped<hash_set*, hash_set_destroy> set;

  // Records (rest, device, inode); false when it was recorded before.
  bool add_new(const char* rest, const struct stat& directory) {
    if (!set.value) {
      set.value = hash_set_create(7, seen_link_hash, seen_link_equal, seen_link_release);
      if (!set.value) memory_exhausted();
    }
    seen_link probe = {const_cast<char*>(rest), directory.st_dev, directory.st_ino};
    if (hash_set_find(set.value, &probe)) return false;
    seen_link* entry = static_cast<seen_link*>(checked_malloc(sizeof(seen_link)));
    *entry = {duplicate_string(rest), directory.st_dev, directory.st_ino};
    if (!hash_set_insert(set.value, entry)) memory_exhausted();
    return true;
  }
};

// The state of one resolution.
struct walk {
  grow_buffer result;  // the absolute name so far
  grow_buffer link;    // the text of the symlink being read
  grow_buffer rest;    // the name still to walk after a link was expanded
  size_t length = 0;   // bytes of result in use (no terminator counted)
  size_t links_followed = 0;
  bool walking_rest = false;  // the remaining name lives in the rest buffer
  seen_links seen;
};

// Starts the result at the working directory; false with the getcwd error.
bool start_at_working_directory(walk* w) {
  while (!getcwd(w->result.data, w->result.size)) {
    if (errno == ENOMEM) memory_exhausted();
    if (errno != ERANGE) return false;
    if (!grow_discarding(&w->result)) memory_exhausted();
  }
  w->length = strlen(w->result.data);
  return true;
}

// Removes the result's last component, keeping the slash before it; the
// root stays the root.
void drop_last_component(walk* w) {
  if (w->length <= 1) return;
  --w->length;
  while (w->result.data[w->length - 1] != '/') --w->length;
}

// Appends a component of n bytes (with a slash when needed) and terminates
// the result; returns the offset where the component starts.
size_t append_component(walk* w, const char* component, size_t n) {
  while (w->result.size - w->length < n + 2)
    if (!grow_keeping(&w->result)) memory_exhausted();
  if (w->result.data[w->length - 1] != '/') w->result.data[w->length++] = '/';
  size_t start = w->length;
  memcpy(w->result.data + start, component, n);
  w->length += n;
  w->result.data[w->length] = '\0';
  return start;
}

// Reads the symlink named by the result into the link buffer; the text's
// length, or -1 when the result names no readable symlink.
ssize_t read_link_text(walk* w) {
  for (;;) {
    ssize_t n = readlink(w->result.data, w->link.data, w->link.size - 1);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) < w->link.size - 1) {
      w->link.data[n] = '\0';
      return n;
    }
    if (!grow_discarding(&w->link)) memory_exhausted();
  }
}

// Whether the link whose component starts at offset start of the result, with
// the unwalked text rest, is to be followed: freely for the first links of a
// call, then only when (rest, parent directory) was not met before. -1 with
// errno when the parent directory cannot be examined.
int should_follow(walk* w, size_t start, const char* rest) {
  if (w->links_followed < unchecked_links) return 1;
  if (w->links_followed >= max_followed_links) return 0;
  char saved = w->result.data[start];
  w->result.data[start] = '\0';
  struct stat directory;
  int status = stat(w->result.data, &directory);
  w->result.data[start] = saved;
  if (status != 0) return -1;
  return w->seen.add_new(rest, directory) ? 1 : 0;
}

// Makes the link text followed by after the new remaining name, in the rest
// buffer; returns its start.
const char* expand_link(walk* w, size_t link_length, const char* after) {
  size_t after_length = strlen(after);
  size_t offset = w->walking_rest ? static_cast<size_t>(after - w->rest.data) : 0;
  while (link_length + after_length >= w->rest.size)
    if (!grow_keeping(&w->rest)) memory_exhausted();
  if (w->walking_rest) after = w->rest.data + offset;
  memmove(w->rest.data + link_length, after, after_length + 1);
  memcpy(w->rest.data, w->link.data, link_length);
  w->walking_rest = true;
  return w->rest.data;
}

}  // namespace

char* resolve_name(const char* name) {
  if (name[0] == '\0') {
    errno = ENOENT;
    return nullptr;
  }
  walk w;
  if (name[0] == '/') {
    w.result.data[0] = '/';
    w.length = 1;
  } else if (!start_at_working_directory(&w)) {
    return nullptr;
  }

  const char* p = name;
  for (;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    size_t n = static_cast<size_t>(end - p);
    if (n == 1 && p[0] == '.') {
      p = end;
      continue;
    }
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      drop_last_component(&w);
      p = end;
      continue;
    }
    size_t start = append_component(&w, p, n);
    ssize_t link_length = read_link_text(&w);
    if (link_length < 0) {
      p = end;
      continue;
    }
    int follow = should_follow(&w, start, p);
    if (follow < 0) return nullptr;
    if (follow == 0) {
      p = end;
      continue;
    }
    ++w.links_followed;
    p = expand_link(&w, static_cast<size_t>(link_length), end);
    if (w.link.data[0] == '/')
      w.length = 1;
    else
      drop_last_component(&w);
  }

  if (w.length > 1 && w.result.data[w.length - 1] == '/') --w.length;
  w.result.data[w.length] = '\0';
  char* absolute = finish_buffer(&w.result, w.length + 1);
  if (!absolute) memory_exhausted();
  return absolute;
}
