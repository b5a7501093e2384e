// SPDX-License-Identifier: MIT
// Backups made by the copy decision path end to end, through the copy
// driver: the backup type and suffix from options and environment, the
// verbose lines, the backup put back when the copy fails, and the rename
// without renameat2 support.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/e2e/copy_util.h"

namespace {

using copy_e2e::bind_socket;
using copy_e2e::calls;
using copy_e2e::entries;
using copy_e2e::exists;
using copy_e2e::run;
using copy_e2e::status_of;
using strings = std::vector<std::string>;

// Runs "copy_driver args... a b" in dir with env, a holding "new" and b "old".
copy_e2e::outcome copy_new_over_old(const e2e::temp_dir& dir, strings args, const strings& env) {
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  args.insert(args.end(), {"a", "b"});
  e2e::run_options options;
  options.env = env;
  return run(dir.path, args, "", options);
}

TEST(CopyBackup, TypeAndSuffixFromOptionsAndEnvironment) {
  struct row {
    strings args;
    strings env;
    strings left;  // names in the directory afterwards besides a and b
  } rows[] = {
      {{"-b"}, {}, {"b~"}},
      {{"-b"}, {"VERSION_CONTROL=numbered"}, {"b.~1~"}},
      {{"-b"}, {"VERSION_CONTROL=t"}, {"b.~1~"}},
      {{"--backup="}, {"VERSION_CONTROL=numbered"}, {"b.~1~"}},
      {{"--backup=simple"}, {"VERSION_CONTROL=numbered"}, {"b~"}},
      {{"--backup=off"}, {"VERSION_CONTROL=numbered"}, {}},
      {{"-b"}, {"VERSION_CONTROL=none"}, {}},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {"b.bak"}},
      {{"-b"}, {"SIMPLE_BACKUP_SUFFIX=/x"}, {"b~"}},
      {{"-S", ".orig"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {"b.orig"}},
      {{"-S", "x/y"}, {"SIMPLE_BACKUP_SUFFIX=.bak"}, {"b~"}},
      {{"-S", ""}, {}, {"b~"}},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    copy_e2e::outcome out = copy_new_over_old(dir, r.args, r.env);
    EXPECT_EQ(out.status, 0) << out.err;
    strings expected{"a", "b"};
    expected.insert(expected.end(), r.left.begin(), r.left.end());
    EXPECT_EQ(entries(dir.path), expected) << r.args[0] << " " << (r.env.empty() ? "" : r.env[0]);
    EXPECT_EQ(e2e::read_file(dir / "b"), "new\n");
    if (!r.left.empty()) {
      EXPECT_EQ(e2e::read_file(dir / r.left[0]), "old\n");
    }
  }
}

TEST(CopyBackup, BadBackupWordsEndTheRun) {
  struct row {
    strings args;
    strings env;
    std::string first_line;
  } rows[] = {
      {{"--backup=n"}, {}, "copy_driver: ambiguous argument 'n' for 'backup type'\n"},
      {{"--backup=numbered-x"}, {}, "copy_driver: invalid argument 'numbered-x' for 'backup type'\n"},
      {{"-b"}, {"VERSION_CONTROL=bogus"},
       "copy_driver: invalid argument 'bogus' for '$VERSION_CONTROL'\n"},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    copy_e2e::outcome out = copy_new_over_old(dir, r.args, r.env);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err.substr(0, out.err.find('\n') + 1), r.first_line);
    EXPECT_NE(out.err.find("Valid arguments are:\n  - 'none', 'off'\n"), std::string::npos);
    EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
    EXPECT_EQ(entries(dir.path), (strings{"a", "b"}));
  }
}

TEST(CopyBackup, VerboseLinesNameTheBackup) {
  e2e::temp_dir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  e2e::write_file(dir / "t/a", "old\n");
  copy_e2e::outcome out = run(dir.path, {"-v", "--backup=numbered", "a", "b"});
  EXPECT_EQ(out.out, "'a' -> 'b' (backup: 'b.~1~')\n");
  out = run(dir.path, {"-v", "-b", "a", "b"});
  EXPECT_EQ(out.out, "'a' -> 'b' (backup: 'b.~2~')\n");  // existing numbered backups
  out = run(dir.path, {"-v", "-b", "-t", "t", "a"});
  EXPECT_EQ(out.out, "'a' -> 't/a' (backup: 't/a~')\n");
  EXPECT_EQ(e2e::read_file(dir / "t/a~"), "old\n");
  EXPECT_EQ(out.status, 0) << out.err;
}

TEST(CopyBackup, UnopenableSourcePutsTheBackupBack) {
  for (const char* type : {"simple", "numbered"}) {
    e2e::temp_dir dir;
    int fd = bind_socket(dir / "sock");
    ASSERT_GE(fd, 0);
    e2e::write_file(dir / "b", "old\n");
    copy_e2e::outcome out = run(dir.path, {"-v", std::string("--backup=") + type, "sock", "b"});
    close(fd);
    std::string backup = std::string(type) == "simple" ? "'b~'" : "'b.~1~'";
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "'sock' -> 'b' (backup: " + backup + ")\n" + backup + " -> 'b' (unbackup)\n");
    EXPECT_EQ(out.err, "copy_driver: cannot open 'sock' for reading: No such device or address\n");
    EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
    EXPECT_EQ(entries(dir.path), (strings{"b", "sock"}));
  }
}

// Every failure of the copy after the backup was made leaves the old
// destination back under its name and nothing else behind.
TEST(CopyBackup, FailedCopiesRestoreTheOldDestination) {
  struct row {
    std::string faults;
    std::string err;
  } rows[] = {
      {"copy_file_range=EIO", "copy_driver: error copying 'a' to 'b': Input/output error\n"},
      {"copy_file_range=EXDEV;read=EIO", "copy_driver: error reading 'a': Input/output error\n"},
      {"copy_file_range=EXDEV;write=ENOSPC",
       "copy_driver: error writing 'b': No space left on device\n"},
      {"close:b=EIO*1", "copy_driver: failed to close 'b': Input/output error\n"},
      {"close:a=EIO*1", "copy_driver: failed to close 'a': Input/output error\n"},
  };
  for (const char* type : {"simple", "numbered"}) {
    for (const row& r : rows) {
      e2e::temp_dir dir;
      e2e::write_file(dir / "a", std::string(300000, 'n'));
      e2e::write_file(dir / "b", "old\n");
      ASSERT_EQ(link((dir / "b").c_str(), (dir / "b-link").c_str()), 0);
      copy_e2e::outcome out =
          run(dir.path, {"-v", std::string("--backup=") + type, "a", "b"}, r.faults);
      std::string backup = std::string(type) == "simple" ? "'b~'" : "'b.~1~'";
      EXPECT_EQ(out.status, 1) << r.faults;
      EXPECT_EQ(out.err, r.err) << r.faults;
      EXPECT_EQ(out.out, "'a' -> 'b' (backup: " + backup + ")\n" + backup + " -> 'b' (unbackup)\n")
          << r.faults;
      EXPECT_EQ(e2e::read_file(dir / "b"), "old\n") << r.faults;
      EXPECT_EQ(status_of(dir / "b").st_ino, status_of(dir / "b-link").st_ino);
      EXPECT_EQ(entries(dir.path), (strings{"a", "b", "b-link"})) << r.faults;
    }
  }
}

// When the backup cannot be put back, that is reported and both files stay:
// the backup under its name and what the copy made under the destination's.
TEST(CopyBackup, FailedUnbackupLeavesTheBackupAside) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", std::string(300000, 'n'));
  e2e::write_file(dir / "b", "old\n");
  copy_e2e::outcome out =
      run(dir.path, {"-v", "-b", "a", "b"}, "renameat=EIO;copy_file_range=EXDEV;read=EIO");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, "'a' -> 'b' (backup: 'b~')\n");
  EXPECT_EQ(out.err,
            "copy_driver: error reading 'a': Input/output error\n"
            "copy_driver: cannot un-backup 'b': Input/output error\n");
  EXPECT_EQ(entries(dir.path), (strings{"a", "b", "b~"}));
  EXPECT_EQ(e2e::read_file(dir / "b~"), "old\n");
  EXPECT_EQ(status_of(dir / "b").st_size, 0);
}

// Without a backup the old destination was removed before the copy; a failed
// copy removes the partial file it made as well, so that nothing stands in
// for the file. Only when the new file's status is unknown does it stay.
TEST(CopyBackup, FailedCopyWithoutBackupRemovesWhatItCreated) {
  struct row {
    std::string faults;
    std::string err;
    strings left;
  } rows[] = {
      {"copy_file_range=EIO", "copy_driver: error copying 'a' to 'b': Input/output error\n",
       {"a"}},
      {"copy_file_range=EXDEV;read:a=EIO@1",
       "copy_driver: error reading 'a': Input/output error\n", {"a"}},
      {"copy_file_range=EXDEV;write:b=EIO@1",
       "copy_driver: error writing 'b': Input/output error\n", {"a"}},
      {"copy_file_range=EXDEV;write:b=ENOSPC@1",
       "copy_driver: error writing 'b': No space left on device\n", {"a"}},
      {"close:b=EIO*1", "copy_driver: failed to close 'b': Input/output error\n", {"a"}},
      {"close:a=EIO*1", "copy_driver: failed to close 'a': Input/output error\n", {"a"}},
      {"fstat:b=EIO", "copy_driver: cannot fstat 'b': Input/output error\n", {"a", "b"}},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", std::string(300000, 'n'));
    e2e::write_file(dir / "b", "old\n");
    copy_e2e::outcome out = run(dir.path, {"-v", "a", "b"}, r.faults);
    EXPECT_EQ(out.status, 1) << r.faults;
    EXPECT_EQ(out.err, r.err) << r.faults;
    EXPECT_EQ(out.out, "removed 'b'\n'a' -> 'b'\n") << r.faults;
    EXPECT_EQ(entries(dir.path), r.left) << r.faults;
    EXPECT_EQ(e2e::read_file(dir / "a"), std::string(300000, 'n'));
    if (r.left.size() == 2) {
      EXPECT_EQ(status_of(dir / "b").st_size, 0);
      EXPECT_EQ(status_of(dir / "b").st_mode & 07777, 0600u);
    }
  }
}

TEST(CopyBackup, RenameWithoutRenameat2IsDoneByHand) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  e2e::write_file(dir / "b.~1~", "first\n");
  copy_e2e::outcome out = run(dir.path, {"--backup=numbered", "a", "b"}, "renameat2=EINVAL");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(entries(dir.path), (strings{"a", "b", "b.~1~", "b.~2~"}));
  EXPECT_EQ(e2e::read_file(dir / "b.~1~"), "first\n");
  EXPECT_EQ(e2e::read_file(dir / "b.~2~"), "old\n");
  EXPECT_EQ(calls(out, "renameat2").size(), 1u);
  // The rename goes through the descriptor of the scanned directory.
  strings renames = calls(out, "renameat");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(renames[0].find("fd=-100"), std::string::npos) << renames[0];
  EXPECT_EQ(renames[0].substr(renames[0].size() - 2), " 0") << renames[0];

  // Simple backups replace an older backup by hand as well.
  e2e::write_file(dir / "b.s", "stale\n");
  out = run(dir.path, {"--backup=simple", "-S", ".s", "a", "b"}, "renameat2=ENOSYS");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(e2e::read_file(dir / "b.s"), "new\n");
  EXPECT_EQ(calls(out, "renameat"), strings{"renameat fd=-100 0"});
}

TEST(CopyBackup, NumberedNameTakenMeanwhileIsScannedAgain) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  copy_e2e::outcome out = run(dir.path, {"--backup=numbered", "a", "b"}, "renameat2=EEXIST*2");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(calls(out, "renameat2").size(), 3u);
  EXPECT_EQ(entries(dir.path), (strings{"a", "b", "b.~1~"}));
  EXPECT_EQ(e2e::read_file(dir / "b.~1~"), "old\n");
}

// A name that stays taken although no scan can see it (as in a directory
// that ignores case) is not tried for ever: after 100 attempts the backup
// fails.
TEST(CopyBackup, NumberedNameTakenButNeverSeenFails) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  copy_e2e::outcome out =
      run(dir.path, {"-v", "--backup=numbered", "a", "b"}, "renameat2=EEXIST*150");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "copy_driver: cannot backup 'b': File exists\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(calls(out, "renameat2").size(), 100u);
  EXPECT_EQ(entries(dir.path), (strings{"a", "b"}));
  EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
}

// Without read permission on the directory no numbered backup can be seen:
// existing falls back to a simple backup, numbered tries .~1~ and, when that
// name is taken, fails rather than retrying the same name.
TEST(CopyBackup, UnreadableDirectoryHasNoNumberedBackups) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to give the fixture to nobody";
  struct row {
    std::string type;
    bool first_present;
    int status;
    std::string err;
    strings left;
  } rows[] = {
      {"existing", true, 0, "", {"b", "b.~1~", "b~"}},
      {"numbered", false, 0, "", {"b", "b.~1~"}},
      {"numbered", true, 1, "copy_driver: cannot backup 'w/b': File exists\n", {"b", "b.~1~"}},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    std::string w = dir / "w";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    e2e::write_file(dir / "a", "new\n", 0644);
    e2e::write_file(w + "/b", "old\n");
    if (r.first_present) e2e::write_file(w + "/b.~1~", "first\n");
    for (const std::string& name : entries(w))
      ASSERT_EQ(chown((w + "/" + name).c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    ASSERT_EQ(chown(w.c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
    ASSERT_EQ(chmod(w.c_str(), 0300), 0);
    e2e::run_options options;
    options.uid = e2e::nobody_uid();
    options.gid = e2e::nobody_gid();
    copy_e2e::outcome out = run(dir.path, {"--backup=" + r.type, "a", "w/b"}, "", options);
    ASSERT_EQ(chmod(w.c_str(), 0755), 0);
    EXPECT_EQ(out.status, r.status) << r.type << ": " << out.err;
    EXPECT_EQ(out.err, r.err) << r.type;
    EXPECT_EQ(entries(w), r.left) << r.type;
    EXPECT_EQ(e2e::read_file(w + "/b"), r.status == 0 ? "new\n" : "old\n");
    if (r.first_present) {
      EXPECT_EQ(e2e::read_file(w + "/b.~1~"), "first\n");
    }
  }
}

}  // namespace
