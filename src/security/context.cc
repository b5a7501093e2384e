// Security contexts of files: the labeling handle, reading contexts, the
// creation context of new objects and restoring a file's type.
#include "src/security/context.h"

#include <errno.h>
#include <fcntl.h>
#include <selinux/context.h>
#include <selinux/selinux.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/alloc.h"
#include "lib/diagnostics.h"
#include "lib/i18n.h"
#include "lib/names.h"
#include "lib/quote.h"
#include "lib/unique_fd.h"
#include "src/copy/options.h"
#include "src/security/resolve_name.h"

namespace {

selabel_handle* label_handle;
bool label_handle_tried;

// A context text owned by the library, released with freecon (errno kept).
struct owned_context {
  char* text = nullptr;
  owned_context() = default;
  owned_context(const owned_context&) = delete;
  owned_context& operator=(const owned_context&) = delete;
  ~owned_context() {
    if (text) {
      int saved = errno;
      freecon(text);
      errno = saved;
    }
  }
};

// A parsed context, released with context_free (errno kept).
struct parsed_context {
  context_t context = nullptr;
  // errno is EINVAL when parsing fails without the library naming an error.
  explicit parsed_context(const char* text) {
    errno = EINVAL;
    context = context_new(text);
  }
  parsed_context(const parsed_context&) = delete;
  parsed_context& operator=(const parsed_context&) = delete;
  ~parsed_context() {
    if (context) {
      int saved = errno;
      context_free(context);
      errno = saved;
    }
  }
};

// A name that is freed on scope exit when it was allocated (errno kept).
struct maybe_owned_name {
  const char* name = nullptr;
  char* owned = nullptr;
  maybe_owned_name() = default;
  maybe_owned_name(const maybe_owned_name&) = delete;
  maybe_owned_name& operator=(const maybe_owned_name&) = delete;
  ~maybe_owned_name() {
    if (owned) {
      int saved = errno;
      free(owned);
      errno = saved;
    }
  }
};

// Points out->name at name, made absolute when it is relative; false with
// errno when that fails.
bool absolute_name_of(const char* name, maybe_owned_name* out) {
  if (name[0] == '/') {
    out->name = name;
    return true;
  }
  out->owned = resolve_name(name);
  out->name = out->owned;
  return out->owned != nullptr;
}

// The policy context for name and mode; ENOENT (no entry) becomes ENODATA.
bool policy_context(selabel_handle* handle, const char* name, mode_t mode,
                    owned_context* out) {
  if (selabel_lookup(handle, &out->text, name, static_cast<int>(mode)) == 0) return true;
  if (errno == ENOENT) errno = ENODATA;
  out->text = nullptr;
  return false;
}

// Applies the file-context conventions to a get*filecon result.
int checked_context_length(int length, char** context) {
  if (length == 0) {
    if (*context) freecon(*context);
    *context = nullptr;
    errno = EOPNOTSUPP;
    return -1;
  }
  if (length == 10 && *context && strcmp(*context, "unlabeled") == 0) {
    freecon(*context);
    *context = nullptr;
    errno = ENODATA;
    return -1;
  }
  return length;
}

// A new heap copy of the directory part of absolute_name ("/" directly
// under the root): the name without its final component and the slashes
// before it.
char* parent_directory_of(const char* absolute_name) {
  size_t length = static_cast<size_t>(final_component(absolute_name) - absolute_name);
  while (length > 0 && absolute_name[length - 1] == '/') --length;
  if (length == 0) return duplicate_string("/");
  char* parent = static_cast<char*>(checked_malloc(length + 1));
  memcpy(parent, absolute_name, length);
  parent[length] = '\0';
  return parent;
}

// *context with its type replaced by the type of policy, as a text that
// belongs to context; null on failure.
const char* with_policy_type(parsed_context& context, parsed_context& policy) {
  if (!context.context || !policy.context) return nullptr;
  errno = EINVAL;
  const char* type = context_type_get(policy.context);
  if (!type || context_type_set(context.context, type) != 0) return nullptr;
  return context_str(context.context);
}

}  // namespace

selabel_handle* shared_label_handle() {
  if (!label_handle_tried) {
    label_handle_tried = true;
    label_handle = selabel_open(SELABEL_CTX_FILE, nullptr, 0);
    if (!label_handle) error(0, errno, "%s", _("warning: security labeling handle failed"));
  }
  return label_handle;
}

bool ignorable_context_error(int error) { return error == EOPNOTSUPP || error == ENODATA; }

int context_of_name(const char* name, char** context) {
  *context = nullptr;
  return checked_context_length(getfilecon(name, context), context);
}

int context_of_link(const char* name, char** context) {
  *context = nullptr;
  return checked_context_length(lgetfilecon(name, context), context);
}

int context_of_fd(int fd, char** context) {
  *context = nullptr;
  return checked_context_length(fgetfilecon(fd, context), context);
}

int set_creation_context_for(selabel_handle* handle, const char* name, mode_t kind) {
  maybe_owned_name absolute;
  if (!absolute_name_of(name, &absolute)) return -1;

  owned_context policy;
  if (!policy_context(handle, absolute.name, kind, &policy)) return -1;

  char* parent_name = parent_directory_of(absolute.name);
  maybe_owned_name parent;
  parent.name = parent.owned = parent_name;

  owned_context process;
  if (getcon(&process.text) < 0) {
    process.text = nullptr;
    return -1;
  }
  owned_context parent_context;
  if (context_of_name(parent.name, &parent_context.text) < 0) return -1;
  security_class_t object_class = mode_to_security_class(kind);
  if (object_class == 0) return -1;

  owned_context computed;
  if (security_compute_create(process.text, parent_context.text, object_class,
                              &computed.text) < 0) {
    computed.text = nullptr;
    return -1;
  }

  parsed_context policy_parsed(policy.text);
  parsed_context computed_parsed(computed.text);
  const char* text = with_policy_type(computed_parsed, policy_parsed);
  if (!text) return -1;
  return setfscreatecon(text);
}

int restore_context_of(selabel_handle* handle, const char* absolute_name) {
  struct stat status;
  unique_fd fd(open(absolute_name, O_RDONLY | O_NOFOLLOW));
  if (!fd) {
    if (errno != ELOOP || lstat(absolute_name, &status) != 0) return -1;
  } else if (fstat(fd.get(), &status) != 0) {
    return -1;
  }

  owned_context policy;
  if (!policy_context(handle, absolute_name, status.st_mode, &policy)) return -1;
  parsed_context policy_parsed(policy.text);
  if (!policy_parsed.context) return -1;

  owned_context current;
  int length = fd ? context_of_fd(fd.get(), &current.text)
                  : context_of_link(absolute_name, &current.text);
  if (length < 0) return -1;
  parsed_context current_parsed(current.text);
  const char* text = with_policy_type(current_parsed, policy_parsed);
  if (!text) return -1;
  return fd ? fsetfilecon(fd.get(), text) : lsetfilecon(absolute_name, text);
}

bool restore_context(selabel_handle* handle, const char* name) {
  maybe_owned_name absolute;
  if (!absolute_name_of(name, &absolute)) return false;
  return restore_context_of(handle, absolute.name) != -1;
}

bool prepare_dest_context(const char* source, const char* dest_full, mode_t source_mode,
                          bool dest_is_new, const copy_options* options) {
  if (!options->preserve_context) {
    if (options->context_handle && dest_is_new &&
        set_creation_context_for(options->context_handle, dest_full, source_mode) != 0 &&
        !ignorable_context_error(errno))
      error(0, errno, _("failed to set default file creation context for %s"),
            quote_styled(shell_escape_always_quoting_style, dest_full));
    return true;
  }

  owned_context context;
  if (context_of_link(source, &context.text) < 0) {
    if (!ignorable_context_error(errno))
      error(0, errno, _("failed to get security context of %s"),
            quote_styled(shell_escape_always_quoting_style, source));
    return true;
  }
  if (setfscreatecon(context.text) < 0 && !ignorable_context_error(errno))
    error(0, errno, _("failed to set default file creation context to %s"),
          quote_locale(context.text));
  return true;
}
