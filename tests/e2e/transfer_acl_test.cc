// SPDX-License-Identifier: MIT
// Permission bits and access control lists of a new destination, end to
// end: a default ACL of the directory is replaced by exactly the interim
// bits; a file without a list gets its bits without the library; unsupported
// lists fall back to the mode alone; a real failure (a missing library too)
// is reported and fails the copy.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <link.h>
#include <sys/xattr.h>

#include "tests/e2e/transfer_util.h"

namespace {

using transfer::calls;
using transfer::run_driver;
using transfer::status_of;

bool has_access_acl(const std::string& path) {
  return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// A directory with a default ACL that gives a named user and everyone rwx.
struct acl_dir {
  e2e::temp_dir dir;
  std::string path;
  bool ready = false;
  acl_dir() {
    path = dir / "inherit";
    mkdir(path.c_str(), 0755);
    ready = e2e::have_tool("setfacl") &&
            transfer::shell("setfacl -d -m u:nobody:rwx,g::rwx,o::rwx " + path + " 2>/dev/null");
  }
};

TEST(TransferAcl, DefaultAclIsReplacedByInterimBits) {
  acl_dir d;
  if (!d.ready) GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
  e2e::write_file(d.dir / "a", "payload", 0755);
  // A file made there without the copy inherits the extended entries.
  e2e::write_file(d.path + "/plain", "x", 0600);
  ASSERT_TRUE(has_access_acl(d.path + "/plain"));

  transfer::outcome out = run_driver(d.dir.path, {"a", "inherit/b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(d.path + "/b"), "payload");
  EXPECT_EQ(status_of(d.path + "/b").st_mode & 07777, 0600u);
  EXPECT_FALSE(has_access_acl(d.path + "/b"));
  EXPECT_TRUE(calls(out, "fchmod").empty());
}

TEST(TransferAcl, TheLibraryPathOnlyForAFileThatInheritedAList) {
  // Without a default ACL (or with one of three entries, which leaves no list
  // on the file but masks its bits) the file gets its bits by fchmod when
  // they differ, else nothing; the same file either way.
  struct directory {
    const char* default_acl;  // setfacl -d -m argument, or null
    size_t resets;
    size_t fchmods;
  };
  const directory table[] = {
      {nullptr, 0, 0},
      {"u::r,g::-,o::-", 0, 1},
      {"u:nobody:rwx,g::rwx,o::rwx", 1, 0},
  };
  for (const directory& d : table) {
    SCOPED_TRACE(d.default_acl ? d.default_acl : "no default ACL");
    e2e::temp_dir dir;
    mkdir((dir / "inherit").c_str(), 0755);
    if (d.default_acl &&
        !(e2e::have_tool("setfacl") &&
          transfer::shell(std::string("setfacl -d -m ") + d.default_acl + " " +
                          (dir / "inherit") + " 2>/dev/null")))
      GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
    e2e::write_file(dir / "a", "payload", 0755);
    transfer::outcome out = run_driver(dir.path, {"a", "inherit/b"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(calls(out, "acl_from_mode").size(), d.resets);
    EXPECT_EQ(calls(out, "acl_set_fd").size(), d.resets);
    EXPECT_EQ(calls(out, "fchmod").size(), d.fchmods);
    EXPECT_EQ(e2e::read_file(dir / "inherit/b"), "payload");
    EXPECT_EQ(status_of(dir / "inherit/b").st_mode & 07777, 0600u);
    EXPECT_FALSE(has_access_acl(dir / "inherit/b"));
  }
}

TEST(TransferAcl, ListFailures) {
  struct fault {
    const char* faults;
    int status;
    const char* message;
  };
  const fault table[] = {
      // No lists on this file system: the bits alone, silently.
      {"acl_set_fd=EOPNOTSUPP", 0, ""},
      {"acl_set_fd=ENOSYS", 0, ""},
      {"acl_set_fd=EBUSY", 0, ""},
      {"acl_set_fd=EINVAL", 0, ""},
      // The fallback's own failure is reported with its error.
      {"acl_set_fd=EOPNOTSUPP;fchmod=EROFS", 1,
       "transfer_driver: setting permissions for 'inherit/b': Read-only file system\n"},
      // A real failure: reported with the list's error, bits set anyway.
      {"acl_set_fd=EPERM", 1,
       "transfer_driver: setting permissions for 'inherit/b': Operation not permitted\n"},
      {"acl_set_fd=EIO;fchmod=EROFS", 1,
       "transfer_driver: setting permissions for 'inherit/b': Input/output error\n"},
      {"acl_from_mode=ENOMEM", 1,
       "transfer_driver: setting permissions for 'inherit/b': Cannot allocate memory\n"},
  };
  for (const fault& f : table) {
    SCOPED_TRACE(f.faults);
    // Only a file that inherited a list takes the library path.
    acl_dir d;
    if (!d.ready) GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
    e2e::write_file(d.dir / "a", "payload", 0755);
    transfer::outcome out = run_driver(d.dir.path, {"a", "inherit/b"}, f.faults);
    EXPECT_EQ(out.status, f.status);
    EXPECT_EQ(out.err, f.message);
    // The destination stays, with its data, whatever the outcome.
    EXPECT_EQ(e2e::read_file(d.path + "/b"), "payload");
    EXPECT_EQ(status_of(d.path + "/b").st_mode & 07777, 0600u);
    EXPECT_EQ(calls(out, "fchmod").size(), 1u);
  }
}

TEST(TransferAcl, RealFailureKeepsInheritedEntriesOut) {
  // Even when the list cannot be installed, the bits are reset to 0600, so
  // the group and others lose the access the default ACL gave them.
  acl_dir d;
  if (!d.ready) GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
  e2e::write_file(d.dir / "a", "payload");
  transfer::outcome out = run_driver(d.dir.path, {"a", "inherit/b"}, "acl_set_fd=EPERM");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "transfer_driver: setting permissions for 'inherit/b': Operation not permitted\n");
  EXPECT_EQ(status_of(d.path + "/b").st_mode & 077, 0u);
}

// The file libacl.so.1 is loaded from, links resolved; empty when unknown.
std::string acl_library_file() {
  void* library = dlopen("libacl.so.1", RTLD_NOW);
  if (!library) return "";
  link_map* map = nullptr;
  char resolved[PATH_MAX];
  std::string file;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && realpath(map->l_name, resolved))
    file = resolved;
  dlclose(library);
  return file;
}

TEST(TransferAcl, MissingLibraryFailsLikeTheList) {
  // In a mount namespace of its own the driver sees an empty file in the
  // library's place: the list cannot be reset, which is reported as a real
  // failure of the list (the bits are set all the same).
  acl_dir d;
  if (!d.ready) GTEST_SKIP() << "setfacl missing or default ACLs unsupported here";
  if (!e2e::is_root() || !e2e::have_tool("unshare")) GTEST_SKIP() << "needs root and unshare";
  std::string library = acl_library_file();
  if (library.empty()) GTEST_SKIP() << "libacl.so.1 not found";
  e2e::write_file(d.dir / "a", "payload");
  e2e::run_options options;
  options.cwd = d.dir.path;
  e2e::run_result out = e2e::run(
      "/bin/sh",
      {"sh", "-c",
       "exec unshare -m --propagation private bash -c "
       "'mount --bind /dev/null \"$0\" && exec -a transfer_driver \"$@\"' \"$@\"",
       "sh", library, transfer::driver(), "a", "inherit/b"},
      options);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err,
            "transfer_driver: setting permissions for 'inherit/b': Can not access a needed "
            "shared library\n");
  EXPECT_EQ(e2e::read_file(d.path + "/b"), "payload");
  EXPECT_EQ(status_of(d.path + "/b").st_mode & 077, 0u);
  // Without the namespace the same copy resets the list.
  unlink((d.path + "/b").c_str());
  transfer::outcome plain = run_driver(d.dir.path, {"a", "inherit/b"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_FALSE(has_access_acl(d.path + "/b"));
}

}  // namespace
