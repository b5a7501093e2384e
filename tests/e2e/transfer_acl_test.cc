// Permission bits and access control lists of a new destination, end to
// end: a default ACL of the directory is replaced by exactly the interim
// bits; unsupported lists fall back to the mode alone; a real failure is
// reported and fails the copy.

#include <gtest/gtest.h>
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

}  // namespace
