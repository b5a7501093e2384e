// SPDX-License-Identifier: MIT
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
#include "lib/scoped.h"
#include "lib/unique_fd.h"
#include "src/security/resolve_name.h"
#include "src/security/selinux_library.h"

namespace {

selabel_handle* label_handle;
bool label_handle_tried;

// A context text owned by the library, released with freecon.
using owned_context = scoped<char*, release_context_text>;
// A parsed context, released with context_free.
using parsed_context = scoped<context_t, release_parsed_context>;

// Parses text; errno is EINVAL when parsing fails without the library naming
// an error.
context_t parse_context(const char* text) {
  errno = EINVAL;
  return selinux().context_new(text);
}

// A name that is freed on scope exit when it was allocated.
struct maybe_owned_name {
  const char* name = nullptr;
  scoped<char*, [](char* text) { free(text); }> owned;
};

// Points out->name at name, made absolute when it is relative; false with
// errno when that fails.
bool absolute_name_of(const char* name, maybe_owned_name* out) {
  if (name[0] == '/') {
    out->name = name;
    return true;
  }
  out->owned.value = resolve_name(name);
  out->name = out->owned.value;
  return out->name != nullptr;
}

// The policy context for name and mode; ENOENT (no entry) becomes ENODATA.
bool policy_context(selabel_handle* handle, const char* name, mode_t mode,
                    owned_context* out) {
  if (selinux().selabel_lookup(handle, &out->value, name, static_cast<int>(mode)) == 0)
    return true;
  if (errno == ENOENT) errno = ENODATA;
  out->value = nullptr;
  return false;
}

// The context text of a file the policy never labeled.
constexpr char unlabeled_context[] = "unlabeled";

// Applies the file-context conventions to a get*filecon result (whose
// length counts the terminating null byte).
int checked_context_length(int length, char** context) {
  if (length == 0) {
    // Unreached null: no library answers 0 without a text; this only guards freecon.
    if (*context) selinux().freecon(*context);
    *context = nullptr;
    errno = EOPNOTSUPP;
    return -1;
  }
  // Unreached null: a length is never returned without a text.
  if (length == sizeof unlabeled_context && *context &&
      strcmp(*context, unlabeled_context) == 0) {
    selinux().freecon(*context);
    *context = nullptr;
    errno = ENODATA;
    return -1;
  }
  return length;
}

// *context with its type replaced by the type of policy (a parsed context),
// as a text that belongs to context; null on failure.
const char* with_policy_type(parsed_context& context, parsed_context& policy) {
  if (!context.value) return nullptr;
  errno = EINVAL;
  const char* type = selinux().context_type_get(policy.value);
  if (!type || selinux().context_type_set(context.value, type) != 0) return nullptr;
  return selinux().context_str(context.value);
}

}  // namespace

selabel_handle* shared_label_handle() {
  if (!label_handle_tried) {
    label_handle_tried = true;
    label_handle = selinux().selabel_open(SELABEL_CTX_FILE, nullptr, 0);
    if (!label_handle) error(0, errno, "%s", _("warning: security labeling handle failed"));
  }
  return label_handle;
}

bool ignorable_context_error(int error) { return error == EOPNOTSUPP || error == ENODATA; }

int context_of_name(const char* name, char** context) {
  *context = nullptr;
  return checked_context_length(selinux().getfilecon(name, context), context);
}

int context_of_link(const char* name, char** context) {
  *context = nullptr;
  return checked_context_length(selinux().lgetfilecon(name, context), context);
}

int context_of_fd(int fd, char** context) {
  *context = nullptr;
  return checked_context_length(selinux().fgetfilecon(fd, context), context);
}

int set_creation_context_for(selabel_handle* handle, const char* name, mode_t kind) {
  maybe_owned_name absolute;
  if (!absolute_name_of(name, &absolute)) return -1;

  owned_context policy;
  if (!policy_context(handle, absolute.name, kind, &policy)) return -1;

  maybe_owned_name parent;
  parent.name = parent.owned.value = directory_part(absolute.name);

  owned_context process;
  if (selinux().getcon(&process.value) < 0) {
    process.value = nullptr;
    return -1;
  }
  owned_context parent_context;
  if (context_of_name(parent.name, &parent_context.value) < 0) return -1;
  security_class_t object_class = selinux().mode_to_security_class(kind);
  if (object_class == 0) return -1;

  owned_context computed;
  if (selinux().security_compute_create(process.value, parent_context.value, object_class,
                                        &computed.value) < 0) {
    computed.value = nullptr;
    return -1;
  }

  // The policy's parse error is returned before a successful parse of the
  // computed context can clear errno.
  parsed_context policy_parsed(parse_context(policy.value));
  if (!policy_parsed.value) return -1;
  parsed_context computed_parsed(parse_context(computed.value));
  const char* text = with_policy_type(computed_parsed, policy_parsed);
  if (!text) return -1;
  return selinux().setfscreatecon(text);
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
  parsed_context policy_parsed(parse_context(policy.value));
  if (!policy_parsed.value) return -1;

  owned_context current;
  int length = fd ? context_of_fd(fd.get(), &current.value)
                  : context_of_link(absolute_name, &current.value);
  if (length < 0) return -1;
  parsed_context current_parsed(parse_context(current.value));
  const char* text = with_policy_type(current_parsed, policy_parsed);
  if (!text) return -1;
  return fd ? selinux().fsetfilecon(fd.get(), text) : selinux().lsetfilecon(absolute_name, text);
}

bool restore_context(selabel_handle* handle, const char* name) {
  maybe_owned_name absolute;
  if (!absolute_name_of(name, &absolute)) return false;
  return restore_context_of(handle, absolute.name) != -1;
}

void prepare_dest_context(const char* source, const char* dest_full, mode_t source_mode,
                          selabel_handle* handle, bool preserve_context, reporter* to) {
  if (!preserve_context) {
    if (handle && set_creation_context_for(handle, dest_full, source_mode) != 0 &&
        !ignorable_context_error(errno))
      report_error(to, errno, N_("failed to set default file creation context for %s"),
                   dest_full, nullptr, QUOTE_SHELL_ALWAYS);
    return;
  }

  owned_context context;
  if (context_of_link(source, &context.value) < 0) {
    if (!ignorable_context_error(errno))
      report_error(to, errno, N_("failed to get security context of %s"), source, nullptr,
                   QUOTE_SHELL_ALWAYS);
    return;
  }
  if (selinux().setfscreatecon(context.value) < 0 && !ignorable_context_error(errno)) {
    int saved = errno;
    report_error_owning(to, saved, N_("failed to set default file creation context to %s"),
                        duplicate_string(context.value), QUOTE_LOCALE);
  }
}
