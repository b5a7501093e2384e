// SPDX-License-Identifier: MIT
// The copy decision path end to end, through the copy driver: what happens to
// an existing destination, the same-file and directory refusals, the set of
// files created in one run, and the kinds of source that can be copied.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/copy_util.h"

namespace {

using copy_e2e::bind_socket;
using copy_e2e::entries;
using copy_e2e::exists;
using copy_e2e::run;
using copy_e2e::status_of;
using strings = std::vector<std::string>;

TEST(CopyDecision, NewDestinationHasOnlyTheArrowLine) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "data\n", 0755);
  copy_e2e::outcome out = run(dir.path, {"-v", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "'a' -> 'b'\n");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(e2e::read_file(dir / "b"), "data\n");
  // The source was written with mode 0755, so 0600 here shows that its permission bits are not
  // carried over to the new file.
  EXPECT_EQ(status_of(dir / "b").st_mode & 07777, 0600u);
}

TEST(CopyDecision, ExistingDestinationIsRemovedNotWrittenThrough) {
  e2e::temp_dir dir;
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "old\n");
  // The second hard link keeps the old inode reachable. Truncating b and writing into it would
  // show up as "new\n" under other-name as well.
  ASSERT_EQ(link((dir / "b").c_str(), (dir / "other-name").c_str()), 0);
  e2e::write_file(dir / "target", "target\n");
  ASSERT_EQ(symlink("target", (dir / "l").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  copy_e2e::outcome out = run(dir.path, {"-v", "a", "b"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "removed 'b'\n'a' -> 'b'\n");
  EXPECT_EQ(e2e::read_file(dir / "b"), "new\n");
  EXPECT_EQ(e2e::read_file(dir / "other-name"), "old\n");  // a new inode
  // The inode numbers can be compared reliably because other-name still holds the old inode, so
  // its number cannot have been reused for the new b.
  EXPECT_NE(status_of(dir / "b").st_ino, status_of(dir / "other-name").st_ino);

  // One link leads to an existing file and the other to nothing. Opening either for writing would
  // follow it and change target or create nowhere, which the two checks after the loop rule out.
  for (const char* link_name : {"l", "dangling"}) {
    out = run(dir.path, {"a", link_name});
    EXPECT_EQ(out.status, 0) << out.err;
    // status_of has to report on the entry itself for this to mean anything; a link left in place
    // would then fail S_ISREG.
    EXPECT_TRUE(S_ISREG(status_of(dir / link_name).st_mode)) << link_name;
    EXPECT_EQ(e2e::read_file(dir / link_name), "new\n");
  }
  EXPECT_EQ(e2e::read_file(dir / "target"), "target\n");
  EXPECT_FALSE(exists(dir / "nowhere"));
}

// The rows reach one file through different spellings of an entry or through a symbolic link to
// the destination. Asking for a backup does not lift the refusal: renaming b to b~ would leave
// link-to-b pointing at a name that no longer exists.
TEST(CopyDecision, SameFileRefusals) {
  struct row {
    strings args;
    std::string err;  // empty: the copy is allowed
  } rows[] = {
      {{"a", "./a"}, "copy_driver: 'a' and './a' are the same file\n"},
      {{"--backup=numbered", "a", "./a"}, "copy_driver: 'a' and './a' are the same file\n"},
      {{"./a", "a"}, "copy_driver: './a' and 'a' are the same file\n"},
      {{"link-to-b", "b"}, "copy_driver: 'link-to-b' and 'b' are the same file\n"},
      {{"-b", "link-to-b", "b"}, "copy_driver: 'link-to-b' and 'b' are the same file\n"},
      {{"--backup=numbered", "link-to-b", "b"},
       "copy_driver: 'link-to-b' and 'b' are the same file\n"},
      {{"d/../a", "a"}, "copy_driver: 'd/../a' and 'a' are the same file\n"},
      // One entry that is a symbolic link: its status is its target's.
      {{"link-to-b", "link-to-b"}, "copy_driver: 'link-to-b' and 'link-to-b' are the same file\n"},
      {{"-b", "./link-to-b", "link-to-b"},
       "copy_driver: './link-to-b' and 'link-to-b' are the same file\n"},
      {{"d/../link-to-b", "link-to-b"},
       "copy_driver: 'd/../link-to-b' and 'link-to-b' are the same file\n"},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    // The directory d has to exist for d/../a to resolve; without it the run would stop at a
    // failed lookup and never compare the files.
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    e2e::write_file(dir / "a", "a\n");
    e2e::write_file(dir / "b", "b\n");
    ASSERT_EQ(symlink("b", (dir / "link-to-b").c_str()), 0);
    // The listing taken before the run is compared afterwards, so a removed entry or a stray
    // backup such as b~ fails the row even if the message is right.
    strings before = entries(dir.path);
    copy_e2e::outcome out = run(dir.path, r.args);
    EXPECT_EQ(out.status, 1) << r.args.back();
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(entries(dir.path), before);
    EXPECT_EQ(e2e::read_file(dir / "a"), "a\n");
    EXPECT_EQ(e2e::read_file(dir / "b"), "b\n");
    EXPECT_TRUE(S_ISLNK(status_of(dir / "link-to-b").st_mode));
  }
}

// Unlike the pairs in SameFileRefusals, two hard links are separate directory entries: removing or
// renaming h leaves the data reachable through a, so the copy is allowed.
TEST(CopyDecision, HardLinkPairBecomesIndependentCopies) {
  for (const strings& options : {strings{}, strings{"-b"}}) {
    e2e::temp_dir dir;
    e2e::write_file(dir / "a", "shared\n");
    ASSERT_EQ(link((dir / "a").c_str(), (dir / "h").c_str()), 0);
    strings args = options;
    args.insert(args.end(), {"a", "h"});
    copy_e2e::outcome out = run(dir.path, args);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(status_of(dir / "a").st_ino, status_of(dir / "h").st_ino);
    // Without a backup the entry h is removed and a is the inode's last name, giving 1. With -b
    // the old entry lives on as h~, so a and h~ share the inode, giving 2.
    EXPECT_EQ(status_of(dir / "a").st_nlink, options.empty() ? 1u : 2u);
    EXPECT_EQ(e2e::read_file(dir / "h"), "shared\n");
    if (!options.empty()) {
      EXPECT_EQ(status_of(dir / "h~").st_ino, status_of(dir / "a").st_ino);
    }
  }
}

// All rows share one directory, because each run must be refused and leave it as it was; the
// listings checked after each row keep a change from leaking into the next. The f/x row shows that
// a destination lookup failing with "Not a directory" is reported, whereas a merely absent name
// means a new file.
TEST(CopyDecision, DirectoriesAndUnreadableStatuses) {
  e2e::temp_dir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  e2e::write_file(dir / "d/inside", "x");
  e2e::write_file(dir / "f", "f\n");
  struct row {
    strings args;
    std::string err;
  } rows[] = {
      {{"d", "e"}, "copy_driver: omitting directory 'd'\n"},
      {{"-v", "f", "d"}, "copy_driver: cannot overwrite directory 'd' with non-directory\n"},
      {{"-b", "f", "d"}, "copy_driver: cannot overwrite directory 'd' with non-directory\n"},
      {{"missing", "e"}, "copy_driver: cannot stat 'missing': No such file or directory\n"},
      {{"f", "f/x"}, "copy_driver: cannot stat 'f/x': Not a directory\n"},
  };
  for (const row& r : rows) {
    copy_e2e::outcome out = run(dir.path, r.args);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, r.err);
    // Holds for the -v row too: the refusal comes before any "removed" or arrow line is printed.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(entries(dir.path), (strings{"d", "f"}));
    EXPECT_EQ(entries(dir / "d"), strings{"inside"});
  }
}

// x/a and y/a both map to t/a, so the second copy meets the file the first one made. A simple
// backup does not make that acceptable, and "existing" gives the same result here since t holds no
// numbered backup. Only "numbered" lets the second copy through, keeping the first as a.~1~.
TEST(CopyDecision, JustCreatedDestinationsAreNotOverwritten) {
  struct row {
    strings options;
    int status;
    std::string err;
    strings left;
    std::string final_a;
  } rows[] = {
      {{}, 1, "copy_driver: will not overwrite just-created 't/a' with 'y/a'\n", {"a"}, "x\n"},
      {{"--backup=simple"}, 1, "copy_driver: will not overwrite just-created 't/a' with 'y/a'\n",
       {"a"}, "x\n"},
      {{"--backup=existing"}, 1,
       "copy_driver: will not overwrite just-created 't/a' with 'y/a'\n", {"a"}, "x\n"},
      {{"--backup=numbered"}, 0, "", {"a", "a.~1~"}, "y\n"},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    for (const char* sub : {"x", "y", "t"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    e2e::write_file(dir / "x/a", "x\n");
    e2e::write_file(dir / "y/a", "y\n");
    strings args = r.options;
    args.insert(args.end(), {"-t", "t", "x/a", "y/a"});
    copy_e2e::outcome out = run(dir.path, args);
    // One refused operand makes the status of the whole run 1, although x/a was copied.
    EXPECT_EQ(out.status, r.status);
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(entries(dir / "t"), r.left);
    EXPECT_EQ(e2e::read_file(dir / "t/a"), r.final_a);
    if (r.status == 0) {
      EXPECT_EQ(e2e::read_file(dir / "t/a.~1~"), "x\n");
    }
  }
}

// The created-files set records each new file from its descriptor's status:
// a free name is not looked at (the new file is made at once), and a name
// that reaches another file after the close is not taken for the file made.
TEST(CopyDecision, CreatedFilesAreRecordedWithoutANameLookup) {
  struct row {
    std::string swaps;  // MARL_SWAPS
    int status;
    std::string err;
    std::string final_a;
  } rows[] = {
      {"", 1, "copy_driver: will not overwrite just-created 't/a' with 'y/a'\n", "x\n"},
      // t/a becomes a link just before the next status of it by name.
      {"fstatat:t/a=elsewhere*1", 0, "", "y\n"},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    for (const char* sub : {"x", "y", "t"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    e2e::write_file(dir / "x/a", "x\n");
    e2e::write_file(dir / "x/b", "b\n");
    e2e::write_file(dir / "y/a", "y\n");
    e2e::run_options options;
    options.preload = e2e::fake("fault_shim");
    // The / operator binds tighter than +, so dir / "trace" is built first and then appended to
    // the variable's name. The trace lies outside t and so does not touch the directory under
    // test.
    options.env = {"MARL_SWAPS=" + r.swaps, "MARL_SWAPS_TRACE=" + dir / "trace"};
    // x/b stands between the colliding operands to give the run a second free name, which the
    // trace must show was not looked up either.
    copy_e2e::outcome out = run(dir.path, {"-t", "t", "x/a", "x/b", "y/a"}, "", options);
    EXPECT_EQ(out.status, r.status) << r.swaps;
    // In the swap row t/a no longer reaches the inode recorded when the file was made, so it does
    // not count as just created and y/a replaces it without a message.
    EXPECT_EQ(out.err, r.err) << r.swaps;
    EXPECT_EQ(e2e::read_file(dir / "t/a"), r.final_a) << r.swaps;
    EXPECT_EQ(e2e::read_file(dir / "t/b"), "b\n") << r.swaps;
    // The expected trace belongs to the run that ends in the refusal; the swap row takes another
    // path.
    if (!r.swaps.empty()) continue;
    // Status calls on names in the destination directory (not relative to
    // the working directory, fd=-100): none for the two new names, nothing
    // after a copy; for the refused operand the probe, then the set compares
    // the directory parts of its two names ("." in the target).
    strings on_target;
    // The prefix "fstatat " is 8 characters long, so the search from index 8 finds the space after
    // the fd field. A line "fstatat fd=5 0" is thus reduced to "0".
    for (const std::string& line : driver_e2e::lines_of(e2e::read_file(dir / "trace")))
      if (line.rfind("fstatat ", 0) == 0 && line.rfind("fstatat fd=-100 ", 0) != 0)
        on_target.push_back(line.substr(line.find(' ', 8) + 1));
    // A lookup of either free name, or one after a copy, would add an entry and break the match.
    EXPECT_EQ(on_target, (strings{"0", "0", "0"}));
  }
}

// The created-files set compares names within the target directory, not
// relative to the working directory, which here cannot be searched.
TEST(CopyDecision, JustCreatedCheckDoesNotNeedTheWorkingDirectory) {
  if (!e2e::is_root()) GTEST_SKIP() << "needs root to give the fixture to nobody";
  e2e::temp_dir dir;
  for (const char* sub : {"x", "y", "t", "locked"}) ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
  // The run creates files in t as nobody, so nobody has to own it.
  ASSERT_EQ(chown((dir / "t").c_str(), e2e::nobody_uid(), e2e::nobody_gid()), 0);
  // With mode 0 nobody cannot search the working directory, so a lookup relative to it would fail.
  // The operands are therefore given as full paths.
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
  e2e::write_file(dir / "x/a", "x\n");
  e2e::write_file(dir / "x/b", "b\n");
  e2e::write_file(dir / "y/a", "y\n");
  e2e::run_options options;
  options.uid = e2e::nobody_uid();
  options.gid = e2e::nobody_gid();
  copy_e2e::outcome out =
      run(dir / "locked", {"-t", dir / "t", dir / "x/a", dir / "y/a", dir / "x/b"}, "", options);
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "copy_driver: will not overwrite just-created '" + dir / "t/a" + "' with '" +
                         dir / "y/a" + "'\n");
  // b comes from the operand after the refused one, so the refusal must not end the run.
  EXPECT_EQ(entries(dir / "t"), (strings{"a", "b"}));
  EXPECT_EQ(e2e::read_file(dir / "t/a"), "x\n");
  EXPECT_EQ(e2e::read_file(dir / "t/b"), "b\n");
}

// Being in the target directory is not enough for a refusal: t/a was there before the run and is
// not among the files it created, so it is replaced even without a backup.
TEST(CopyDecision, FilesPresentBeforeTheRunAreReplacedInTargetDirectories) {
  e2e::temp_dir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  e2e::write_file(dir / "t/a", "before\n");
  e2e::write_file(dir / "a", "new\n");
  e2e::write_file(dir / "b", "b\n");
  copy_e2e::outcome out = run(dir.path, {"-v", "-t", "t", "a", "b"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "removed 't/a'\n'a' -> 't/a'\n'b' -> 't/b'\n");
  EXPECT_EQ(e2e::read_file(dir / "t/a"), "new\n");
}

// A simple backup renames app onto app~, which would destroy the source before it is copied. The
// refusal must follow the file rather than the spelling, as sub/../app~ shows, and must use the
// suffix in force, as -S .orig shows.
TEST(CopyDecision, BackingUpOntoTheSourceIsRefused) {
  struct row {
    strings args;
    std::string err;  // empty: allowed
  } rows[] = {
      {{"--backup=simple", "app~", "app"},
       "copy_driver: backing up 'app' might destroy source;  'app~' not copied\n"},
      {{"-b", "app~", "app"},
       "copy_driver: backing up 'app' might destroy source;  'app~' not copied\n"},
      {{"--backup=simple", "-S", ".orig", "app.orig", "app"},
       "copy_driver: backing up 'app' might destroy source;  'app.orig' not copied\n"},
      {{"--backup=simple", "sub/../app~", "app"},
       "copy_driver: backing up 'app' might destroy source;  'sub/../app~' not copied\n"},
      // Numbered backups never replace app~.
      {{"--backup=numbered", "app~", "app"}, ""},
      // Another file of that name is no backup of app.
      {{"--backup=simple", "sub/app~", "app"}, ""},
  };
  for (const row& r : rows) {
    e2e::temp_dir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    e2e::write_file(dir / "app", "current\n");
    e2e::write_file(dir / "app~", "backup\n");
    e2e::write_file(dir / "app.orig", "backup\n");
    e2e::write_file(dir / "sub/app~", "elsewhere\n");
    copy_e2e::outcome out = run(dir.path, r.args);
    EXPECT_EQ(out.err, r.err);
    EXPECT_EQ(out.status, r.err.empty() ? 0 : 1);
    if (r.err.empty()) {
      // The source is the next to last argument in every row, so for {"--backup=numbered", "app~",
      // "app"} this reads index 1, app~. Reading it after the run also shows that the source
      // survived.
      EXPECT_EQ(e2e::read_file(dir / "app"), e2e::read_file(dir / r.args[r.args.size() - 2]));
    } else {
      EXPECT_EQ(e2e::read_file(dir / "app"), "current\n");
      EXPECT_EQ(e2e::read_file(dir / "app~"), "backup\n");
    }
  }
}

TEST(CopyDecision, SpecialAndEmptySources) {
  e2e::temp_dir dir;
  // A fifo is read until its writer closes it.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string fifo_path = dir / "fifo";
  // Opening a fifo for writing blocks until a reader opens it, so the writer needs a thread of its
  // own while the driver runs.
  std::thread writer([&] {
    int fd = open(fifo_path.c_str(), O_WRONLY);
    if (fd < 0) return;
    // More than a Linux pipe holds by default (64 KiB), so the data cannot arrive in one read and
    // the copy has to keep reading.
    std::string data(200000, 'f');
    (void)!write(fd, data.data(), data.size());
    // Closing the last writing end gives the reader its end of file; without it the copy would
    // wait for more data.
    close(fd);
  });
  copy_e2e::outcome out = run(dir.path, {"fifo", "from-fifo"});
  writer.join();
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(e2e::read_file(dir / "from-fifo"), std::string(200000, 'f'));
  EXPECT_TRUE(S_ISREG(status_of(dir / "from-fifo").st_mode));

  // A proc file reports size 0 but has contents.
  out = run(dir.path, {"/proc/version", "version"});
  EXPECT_EQ(out.status, 0) << out.err;
  // Comparing the two texts alone would also pass if both came out empty, which is what trusting
  // the reported size would give.
  EXPECT_FALSE(e2e::read_file(dir / "version").empty());
  EXPECT_EQ(e2e::read_file(dir / "version"), e2e::read_file("/proc/version"));

  e2e::write_file(dir / "empty", "");
  e2e::write_file(dir / "old", "old contents\n");
  out = run(dir.path, {"empty", "old"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(status_of(dir / "old").st_size, 0);
}

// Opening a socket by name fails, which gives a source that can be looked up but not opened. With
// no backup to restore from, b survives only if the source is opened before the old destination is
// removed.
TEST(CopyDecision, AnUnopenableSourceLeavesTheOldDestination) {
  e2e::temp_dir dir;
  int fd = bind_socket(dir / "sock");
  ASSERT_GE(fd, 0);
  e2e::write_file(dir / "b", "old\n");
  copy_e2e::outcome out = run(dir.path, {"-v", "sock", "b"});
  close(fd);
  EXPECT_EQ(out.status, 1);
  // Despite -v there is no "removed 'b'" line, which confirms that the failure came before the
  // removal.
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "copy_driver: cannot open 'sock' for reading: No such device or address\n");
  EXPECT_EQ(e2e::read_file(dir / "b"), "old\n");
}

}  // namespace
