// SPDX-License-Identifier: MIT
// Failure paths of the copy decision path end to end: an existing
// destination that cannot be removed or is found gone, a failed copy put
// back from its backup with the verbose line saying so, sources whose names
// only resemble the destination's backup, a destination turned into a link
// or a name of another file while it is checked for being the source, a
// check that cannot look again, one on another file system with
// the source's inode number, and (through install with the
// libselinux stand-in) a creation context that cannot be set or restored
// around a copy made after a backup. Each asserts the exact status,
// messages and files left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/copy_util.h"
#include "tests/e2e/transfer_util.h"

namespace {

using copy_e2e::entries;
using copy_e2e::run;
using strings = std::vector<std::string>;

TEST(CopyFaultPaths, DestinationThatCannotBeRemoved) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  copy_e2e::outcome out = run(dir.path, {"a", "b"}, "unlinkat=EPERM");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "copy_driver: cannot remove 'b': Operation not permitted\n");
  EXPECT_EQ(e2e::read_file(dir / "a"), "new\n");
  EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
  EXPECT_EQ(entries(dir.path), (strings{"a", "b"}));
}

TEST(CopyFaultPaths, DestinationFoundGoneIsNoFailureOfItsOwn) {
  // The removal (or the backup's rename) reports the destination gone: the
  // copy goes on to create it, which here meets the file still there.
  struct row {
    strings options;
    const char* faults;
  } rows[] = {
      {{"-v"}, "unlinkat=ENOENT"},
      {{"-v", "--backup=simple"}, "renameat2=ENOENT"},
      {{"-v", "--backup=numbered"}, "renameat2=ENOENT"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "new\n");
    e2e::write_file(dir / "b", "old\n");
    strings args = r.options;
    args.insert(args.end(), {"a", "b"});
    copy_e2e::outcome out = run(dir.path, args, r.faults);
    EXPECT_EQ(out.status, 1);
    std::string announced = r.options.size() == 1 ? "removed 'b'\n'a' -> 'b'\n" : "'a' -> 'b'\n";
    EXPECT_EQ(out.out, announced);
    EXPECT_EQ(out.err, "copy_driver: cannot create regular file 'b': File exists\n");
    EXPECT_EQ(e2e::read_file(dir / "a"), "new\n");
  }
}

TEST(CopyFaultPaths, FailedCopyIsPutBack) {
  struct row {
    strings options;
    const char* out;
  } rows[] = {
      {{"-v", "--backup=simple"}, "'a' -> 'b' (backup: 'b~')\n'b~' -> 'b' (unbackup)\n"},
      {{"--backup=simple"}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.options.size());
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "new\n");
    e2e::write_file(dir / "b", "old\n");
    strings args = r.options;
    args.insert(args.end(), {"a", "b"});
    copy_e2e::outcome out = run(dir.path, args, "copy_file_range=EXDEV;read=EIO");
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, r.out);
    EXPECT_EQ(out.err, "copy_driver: error reading 'a': Input/output error\n");
    EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
    EXPECT_EQ(entries(dir.path), (strings{"a", "b"}));
  }
}

TEST(CopyFaultPaths, SourcesThatOnlyResembleTheBackup) {
  // Only the destination's own simple backup would be destroyed by making
  // it; a name one byte off, another suffix, or the same name in another
  // directory (with no backup beside the destination) is copied.
  struct row {
    const char* source;
  } rows[] = {{"bpp~"}, {"appX"}, {"src/app~"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.source);
    e2e::temp_dir dir;
    mkdir((dir / "src").c_str(), 0755);
    e2e::write_file(dir / r.source, "new\n");
    e2e::write_file(dir / "app", "old\n");
    copy_e2e::outcome out = run(dir.path, {"--backup=simple", r.source, "app"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(e2e::read_file(dir / "app"), "new\n");
    EXPECT_EQ(e2e::read_file(dir / "app~"), "old\n");
    EXPECT_EQ(e2e::read_file(dir / r.source), "new\n");
  }
}

TEST(CopyFaultPaths, DestinationTurnedIntoALinkDuringTheSameFileCheck) {
  // The destination is a second name of the source's file when first
  // looked at, then (made to happen by the shim just after that look) a
  // symbolic link: a link is no second name of the data, so the copy is
  // made, replacing (or backing up) the link.
  struct row {
    strings options;
    bool source_is_link;  // a is a link to t, b a second name of t
    const char* backup;   // what b~ is afterwards: null (none) or "link"
  } rows[] = {
      {{}, false, nullptr},
      {{"--backup=simple"}, false, "link"},
      {{}, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.options.size() << r.source_is_link);
    e2e::temp_dir dir;
    std::string file = r.source_is_link ? "t" : "a";
    e2e::write_file(dir / file, "data\n");
    if (r.source_is_link) {
      ASSERT_EQ(symlink("t", (dir / "a").c_str()), 0);
    }
    ASSERT_EQ(link((dir / file).c_str(), (dir / "b").c_str()), 0);
    e2e::run_options options;
    options.env = {"MARL_SWAPS=fstatat+:b=" + file + "*1"};
    strings args = r.options;
    args.insert(args.end(), {"a", "b"});
    copy_e2e::outcome out = run(dir.path, args, "-", options);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    struct stat st = copy_e2e::status_of(dir / "b");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);  // a new file, no longer a name of the source's
    EXPECT_EQ(e2e::read_file(dir / "b"), "data\n");
    EXPECT_EQ(e2e::read_file(dir / file), "data\n");
    if (r.backup) {
      EXPECT_TRUE(S_ISLNK(copy_e2e::status_of(dir / "b~").st_mode));
    } else {
      EXPECT_FALSE(copy_e2e::exists(dir / "b~"));
    }
  }
}

TEST(CopyFaultPaths, DestinationReplacedByAnotherFileDuringTheSameFileCheck) {
  // b is a second name of the source a when first looked at, then (made to
  // happen by the shim just after that look) a name of another file: no
  // longer the source's, it is replaced by the copy; the other file keeps
  // its data under its own name.
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "data\n");
  e2e::write_file(dir / "other", "other\n");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  e2e::run_options options;
  e2e::temp_dir traces;
  options.env = {"MARL_SWAPS=fstatat+:b=&" + dir / "other" + "*1",
                 "MARL_SWAPS_TRACE=" + traces / "swaps"};
  copy_e2e::outcome out = run(dir.path, {"a", "b"}, "-", options);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_NE(e2e::read_file(traces / "swaps").find("swap:fstatat fd="), std::string::npos);
  struct stat st = copy_e2e::status_of(dir / "b");
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(e2e::read_file(dir / "b"), "data\n");
  EXPECT_EQ(e2e::read_file(dir / "a"), "data\n");
  EXPECT_EQ(e2e::read_file(dir / "other"), "other\n");
  EXPECT_EQ(copy_e2e::status_of(dir / "other").st_nlink, 1u);
}

TEST(CopyFaultPaths, SameFileCheckThatCannotLookAgain) {
  // The source (a link to b) and b are one file; the check's own look at
  // b's entry or at the source's fails: it cannot tell one entry named
  // twice, and the copy is made, b's data read through the source's
  // descriptor into a new file.
  for (const char* faults : {"fstatat:b=EIO@1*1", "lstat:link-to-b=EIO"}) {
    SCOPED_TRACE(faults);
    e2e::temp_dir dir;
    e2e::write_file(dir / "b", "b\n");
    ASSERT_EQ(symlink("b", (dir / "link-to-b").c_str()), 0);
    struct stat before = copy_e2e::status_of(dir / "b");
    copy_e2e::outcome out = run(dir.path, {"link-to-b", "b"}, faults);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(e2e::read_file(dir / "b"), "b\n");
    EXPECT_NE(copy_e2e::status_of(dir / "b").st_ino, before.st_ino);
    EXPECT_TRUE(S_ISLNK(copy_e2e::status_of(dir / "link-to-b").st_mode));
    EXPECT_EQ(entries(dir.path), (strings{"b", "link-to-b"}));
  }
}

TEST(CopyFaultPaths, SameInodeNumberOnAnotherFileSystem) {
  // Fresh tmpfs mounts number their first files alike: the destination is
  // another file all the same, backed up and replaced.
  transfer::tmpfs_mount first("1m"), second("1m");
  if (!first.mounted) GTEST_SKIP() << first.why;
  if (!second.mounted) GTEST_SKIP() << second.why;
  e2e::write_file(first / "f", "new\n");
  e2e::write_file(second / "f", "old\n");
  if (copy_e2e::status_of(first / "f").st_ino != copy_e2e::status_of(second / "f").st_ino)
    GTEST_SKIP() << "the two tmpfs mounts numbered their files differently";
  copy_e2e::outcome out = run(first.path, {"--backup=simple", "f", second / "f"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(second / "f"), "new\n");
  EXPECT_EQ(e2e::read_file(second / "f~"), "old\n");
  EXPECT_EQ(e2e::read_file(first / "f"), "new\n");
}

// install with the fault shim in front of the libselinux stand-in.
e2e::run_result install_with_context_faults(const e2e::temp_dir& dir, const strings& args,
                                            const std::string& faults) {
  e2e::run_options options;
  options.cwd = dir.path;
  options.preload = e2e::fake("fault_shim") + ":" + e2e::fake("selinux_double");
  options.env = {"MARL_FAULTS=" + faults};
  strings argv = {"install"};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run(e2e::bin("install"), argv, options);
}

TEST(CopyFaultPaths, CreationContextAroundACopyAfterABackup) {
  const std::string context = "system_u:object_r:src_t:s0";
  struct row {
    const char* faults;
    int status;
    std::string err;
    const char* dest;    // contents of b afterwards
    const char* backup;  // contents of b~ afterwards, or null when absent
  } rows[] = {
      // The source's context cannot be made the creation context: said, and
      // the copy is made all the same.
      {"setfscreatecon=EACCES*1", 0,
       "install: failed to set default file creation context to '" + context +
           "': Permission denied\n",
       "new\n", "old\n"},
      // The copy fails: the default creation context is restored and the
      // backup put back.
      {"copy_file_range=EXDEV;read=EIO", 1, "install: error reading 'a': Input/output error\n",
       "old\n", nullptr},
      // The copy fails and the default creation context cannot be restored:
      // the run ends there, leaving the backup in place.
      {"setfscreatecon:NULL=EACCES;copy_file_range=EXDEV;read=EIO", 1,
       "install: error reading 'a': Input/output error\n"
       "install: failed to restore the default file creation context: Permission denied\n",
       nullptr, "old\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "new\n");
    e2e::write_file(dir / "b", "old\n");
    ASSERT_EQ(setxattr((dir / "a").c_str(), "user.marl.selinux", context.data(), context.size(), 0),
              0);
    e2e::run_result out =
        install_with_context_faults(dir, {"-b", "--preserve-context", "a", "b"}, r.faults);
    EXPECT_EQ(out.status, r.status);
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(e2e::read_file(dir / "a"), "new\n");
    if (r.dest) {
      EXPECT_EQ(e2e::read_file(dir / "b"), r.dest);
    }
    if (r.backup) {
      EXPECT_EQ(e2e::read_file(dir / "b~"), r.backup);
    } else {
      EXPECT_EQ(access((dir / "b~").c_str(), F_OK), -1);
    }
  }
}

}  // namespace
