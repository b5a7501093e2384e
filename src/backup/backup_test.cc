// SPDX-License-Identifier: MIT
#include "src/backup/backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/keyword.h"
#include "tests/support/backup_call.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"

namespace {

// A scratch directory under /tmp, removed with its contents.
struct scratch : test_support::scratch_dir {
  scratch() : scratch_dir("backup_test") {}
};

using test_support::read_file;
using test_support::write_file;

// Uses lstat, so a symbolic link whose target is missing still counts as present. A failure of
// lstat for another reason also reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// readdir gives names in no fixed order, so they are sorted to let a test compare them with a
// literal list. "." and ".." are dropped, so an empty directory gives an empty vector.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears an environment variable for one test.
void set_env(const char* name, const char* value) {
  // The last argument lets setenv replace a value that is already there; with 0, a value inherited
  // from the shell or left by an earlier row would stay in force.
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

using test_support::backup_in;

// The rows fix the order of the sources: a non-empty text wins, then a non-empty VERSION_CONTROL,
// then BACKUP_EXISTING. So "off" with "numbered" in the environment gives BACKUP_NONE, while an
// empty text with the same environment gives BACKUP_NUMBERED. Abbreviations need only be long
// enough to single out a word: "ne" can only be never, "ni" only nil and "nu" only numbered.
TEST(ChooseBackupType, WordsAbbreviationsAndEnvironment) {
  struct row {
    const char* text;
    const char* env;
    backup_type expected;
  } rows[] = {
      {"none", nullptr, BACKUP_NONE},        {"off", "numbered", BACKUP_NONE},
      {"simple", nullptr, BACKUP_SIMPLE},    {"never", nullptr, BACKUP_SIMPLE},
      {"ne", nullptr, BACKUP_SIMPLE},        {"existing", nullptr, BACKUP_EXISTING},
      {"ni", nullptr, BACKUP_EXISTING},      {"numbered", nullptr, BACKUP_NUMBERED},
      {"t", nullptr, BACKUP_NUMBERED},       {"nu", nullptr, BACKUP_NUMBERED},
      {"", "numbered", BACKUP_NUMBERED},     {nullptr, "simple", BACKUP_SIMPLE},
      {nullptr, "nil", BACKUP_EXISTING},     {nullptr, nullptr, BACKUP_EXISTING},
      {"", "", BACKUP_EXISTING},             {nullptr, "", BACKUP_EXISTING},
  };
  for (const row& r : rows) {
    // Set or cleared for every row, because a value left by the row before would decide the rows
    // whose text is null or empty.
    set_env("VERSION_CONTROL", r.env);
    EXPECT_EQ(choose_backup_type("backup type", r.text), r.expected)
        << (r.text ? r.text : "(none)") << " / " << (r.env ? r.env : "(unset)");
  }
  unsetenv("VERSION_CONTROL");
}

// Ends the death-test child with the status that ExitedWithCode(1) looks for. A usage failure
// action must not return, since the caller then has no backup type to go on with.
void exit_one() { exit(1); }

TEST(ChooseBackupTypeDeathTest, BadWordsNameTheirContext) {
  usage_failure_action = exit_one;
  unsetenv("VERSION_CONTROL");
  // "n" begins none, never, nil and numbered, which stand for four different types, so no choice
  // can be made. The list in the message puts the words of one type on one line.
  EXPECT_EXIT(choose_backup_type("backup type", "n"), testing::ExitedWithCode(1),
              "ambiguous argument 'n' for 'backup type'\nValid arguments are:\n"
              "  - 'none', 'off'\n  - 'simple', 'never'\n  - 'existing', 'nil'\n"
              "  - 'numbered', 't'\n");
  // Abbreviation works in one direction only: a word may be shorter than the keyword, but extra
  // characters after a complete keyword make it invalid.
  EXPECT_EXIT(choose_backup_type("backup type", "numbered-x"), testing::ExitedWithCode(1),
              "invalid argument 'numbered-x' for 'backup type'");
  setenv("VERSION_CONTROL", "bogus", 1);
  // With a null text the word comes from the environment, and the message must name that source
  // instead of the context passed in. The expected text is a regular expression, so the dollar
  // sign is escaped to match itself.
  EXPECT_EXIT(choose_backup_type("backup type", nullptr), testing::ExitedWithCode(1),
              "invalid argument 'bogus' for '\\$VERSION_CONTROL'");
  unsetenv("VERSION_CONTROL");
}

// A slash rules a suffix out only when something follows it as a final component, or when nothing
// but slashes is there: "x/y" and "//" give "~", but "old/" is kept because its one slash is
// trailing. Unlike the backup type, an empty text does not fall back to the environment: "" with
// ".bak" set gives "~". A usable text also hides a bad environment value, as ".orig" with "/x"
// shows.
TEST(ChooseBackupSuffix, UnusableSuffixesGiveTilde) {
  struct row {
    const char* text;
    const char* env;
    const char* expected;
  } rows[] = {
      {nullptr, nullptr, "~"},  {nullptr, ".bak", ".bak"}, {nullptr, "/x", "~"},
      {nullptr, "", "~"},       {"", ".bak", "~"},         {"/bak", ".bak", "~"},
      {"x/y", nullptr, "~"},    {".orig", "/x", ".orig"},  {"old/", nullptr, "old/"},
      {"//", nullptr, "~"},
  };
  for (const row& r : rows) {
    set_env("SIMPLE_BACKUP_SUFFIX", r.env);
    choose_backup_suffix(r.text);
    // simple_suffix is not a copy and may point into the environment, so it is compared before the
    // next row changes the variable.
    EXPECT_STREQ(simple_suffix, r.expected)
        << (r.text ? r.text : "(none)") << " / " << (r.env ? r.env : "(unset)");
  }
  unsetenv("SIMPLE_BACKUP_SUFFIX");
}

TEST(RenameToBackup, SimpleReplacesAnExistingBackup) {
  scratch dir;
  choose_backup_suffix(nullptr);
  write_file(dir / "app", "new");
  write_file(dir / "app~", "old");
  EXPECT_EQ(backup_in(dir, "app", BACKUP_SIMPLE), "app~");
  EXPECT_EQ(read_file(dir / "app~"), "new");
  EXPECT_FALSE(exists(dir / "app"));

  // With no numbered backup of app present, BACKUP_EXISTING makes a simple backup, so it must use
  // the chosen suffix too.
  choose_backup_suffix(".orig");
  write_file(dir / "app", "x");
  EXPECT_EQ(backup_in(dir, "app", BACKUP_EXISTING), "app.orig");
  // simple_suffix is shared by the whole process, so the default is put back for the tests that
  // follow.
  choose_backup_suffix(nullptr);
}

// Numbered names: which entries count as numbered backups of app and which
// name each type then chooses.
TEST(RenameToBackup, NumberedNames) {
  // The highest number wins by value and not by text or directory order: among .~10~, .~9~ and
  // .~1~ it is 10, so the next name is .~11~. The increment has to carry, with a new digit in 99
  // to 100 and without one in 199 to 200. A number starting with 0 does not count, so .~09~ beside
  // .~5~ still gives .~6~.
  struct row {
    std::vector<std::string> present;
    std::string existing;  // result for BACKUP_EXISTING
    std::string numbered;  // result for BACKUP_NUMBERED
  } rows[] = {
      {{}, "app~", "app.~1~"},
      {{"app.~1~", "app.~9~", "app.~10~"}, "app.~11~", "app.~11~"},
      {{"app.~10~", "app.~9~", "app.~1~"}, "app.~11~", "app.~11~"},
      {{"app.~9~"}, "app.~10~", "app.~10~"},
      {{"app.~99~", "app.~7~"}, "app.~100~", "app.~100~"},
      {{"app.~199~"}, "app.~200~", "app.~200~"},
      {{"app.~3~", "app.~2~"}, "app.~4~", "app.~4~"},
      {{"app.~09~", "app.~0~", "app.~12~x", "app.~12", "app.~~", "app.~1a~", "xapp.~5~",
        "ap.~5~", "app~", "app.~-1~"},
       "app~",
       "app.~1~"},
      {{"app.~09~", "app.~5~"}, "app.~6~", "app.~6~"},
      // More digits than any integer type holds: counted as text.
      {{"app.~99999999999999999999999~"}, "app.~100000000000000000000000~",
       "app.~100000000000000000000000~"},
      {{"app.~123456789012345678901234567899~", "app.~99~"},
       "app.~123456789012345678901234567900~",
       "app.~123456789012345678901234567900~"},
  };
  choose_backup_suffix(nullptr);
  for (backup_type type : {BACKUP_EXISTING, BACKUP_NUMBERED}) {
    for (const row& r : rows) {
      // A new directory for each row and type, since the backup made by one run would be counted
      // by the next.
      scratch dir;
      for (const std::string& name : r.present) write_file(dir / name, name);
      write_file(dir / "app", "current");
      std::string expected = type == BACKUP_EXISTING ? r.existing : r.numbered;
      EXPECT_EQ(backup_in(dir, "app", type), expected)
          << "type " << type << ", first present: " << (r.present.empty() ? "-" : r.present[0]);
      EXPECT_EQ(read_file(dir / expected), "current");
      EXPECT_FALSE(exists(dir / "app"));
      for (const std::string& name : r.present) {
        // The expected name may itself be among the files present: where app~ is listed,
        // BACKUP_EXISTING replaces it, so it no longer holds its own name. The other files must be
        // untouched.
        if (name != expected) {
          EXPECT_EQ(read_file(dir / name), name);
        }
      }
    }
  }
}

TEST(RenameToBackup, KeepsTheDirectoryPartForEveryType) {
  choose_backup_suffix(nullptr);
  struct row {
    backup_type type;
    const char* present;
    const char* expected;
  } rows[] = {
      {BACKUP_SIMPLE, nullptr, "sub/app~"},
      {BACKUP_EXISTING, nullptr, "sub/app~"},
      {BACKUP_EXISTING, "app.~4~", "sub/app.~5~"},
      {BACKUP_NUMBERED, nullptr, "sub/app.~1~"},
  };
  for (const row& r : rows) {
    scratch dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    write_file(dir / "sub/app", "current");
    // A decoy beside sub: if the scan read this directory instead of the one holding app, a
    // numbered backup would come out as .~8~.
    write_file(dir / "app.~7~", "not in sub");
    if (r.present) write_file(dir / "sub" + "/" + r.present, "x");
    EXPECT_EQ(backup_in(dir, "sub/app", r.type), r.expected);
    EXPECT_EQ(read_file(dir / r.expected), "current");
    // Relative to the working directory as well.
    std::string full = dir / "sub/app";
    // The first backup moved app away, so it has to be written again before the second one.
    write_file(full, "again");
    char* name = rename_to_backup(AT_FDCWD, full.c_str(), BACKUP_NUMBERED);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(read_file(name), "again");
    // Only the start of the name is checked because the number depends on the row: .~1~ after a
    // simple backup, .~6~ where .~4~ was present and .~5~ has just been made, .~2~ after the
    // numbered row.
    EXPECT_EQ(std::string(name).rfind(dir.path + "/sub/app.~", 0), 0u) << name;
    free(name);
  }
}

TEST(RenameToBackup, FailuresLeaveTheDestinationInPlace) {
  scratch dir;
  choose_backup_suffix(nullptr);
  EXPECT_EQ(backup_in(dir, "missing", BACKUP_NUMBERED), "errno:" + std::to_string(ENOENT));
  EXPECT_EQ(backup_in(dir, "missing", BACKUP_SIMPLE), "errno:" + std::to_string(ENOENT));
  // A simple name too long for the file system is not shortened.
  std::string long_name(255, 'a');
  write_file(dir / long_name, "x");
  // 255 bytes plus "~" makes 256, one more than a name may have. The error is passed on and the
  // file stays where it was.
  EXPECT_EQ(backup_in(dir, long_name, BACKUP_SIMPLE), "errno:" + std::to_string(ENAMETOOLONG));
  EXPECT_TRUE(exists(dir / long_name));
}

// The fit against the name limit of ext4 (255, so backup names of at most
// 254 bytes) for destinations with long final components.
TEST(RenameToBackup, LongNamesFitTheDirectoryLimit) {
  scratch dir;
  ASSERT_EQ(pathconf(dir.path.c_str(), _PC_NAME_MAX), 255) << "needs a 255-byte name limit";
  choose_backup_suffix(nullptr);
  // Worked against the 254-byte bound: 250 + 4 for .~1~ is 254 and fits; 251 + 4 is 255, so the
  // number is given up and "~" makes 252. With 254 bytes even "~" is one too many, so the name is
  // cut to 253. The bound does not apply when the new number is as long as one already there
  // (.~10~ to .~11~, 255 bytes), nor to BACKUP_SIMPLE.
  struct row {
    size_t length;
    backup_type type;
    const char* present;  // a numbered backup already there (suffix only)
    std::string expected_suffix;
    size_t kept;  // bytes of the name kept before the suffix
  } rows[] = {
      {250, BACKUP_NUMBERED, nullptr, ".~1~", 250},
      {251, BACKUP_NUMBERED, nullptr, "~", 251},
      {254, BACKUP_NUMBERED, nullptr, "~", 253},
      {250, BACKUP_NUMBERED, ".~9~", "~", 250},       // .~10~ would need 255 bytes
      {249, BACKUP_NUMBERED, ".~9~", ".~10~", 249},
      {250, BACKUP_NUMBERED, ".~10~", ".~11~", 250},  // same length: never shortened
      {253, BACKUP_EXISTING, nullptr, "~", 253},
      {254, BACKUP_EXISTING, nullptr, "~", 253},
      {254, BACKUP_SIMPLE, nullptr, "~", 254},        // tried as a 255-byte name
  };
  for (const row& r : rows) {
    scratch d;
    std::string name(r.length, 'n');
    write_file(d / name, "current");
    if (r.present) write_file(d / (name + r.present), "older");
    std::string expected = name.substr(0, r.kept) + r.expected_suffix;
    EXPECT_EQ(backup_in(d, name, r.type), expected)
        << r.length << " bytes, type " << r.type << (r.present ? r.present : "");
    EXPECT_EQ(read_file(d / expected), "current");
  }
}

TEST(RenameToBackup, ShortenedNameThatExistsFailsWithEexist) {
  scratch dir;
  choose_backup_suffix(nullptr);
  std::string name(251, 'n');
  write_file(dir / name, "current");
  write_file(dir / (name + "~"), "taken");
  // 251 + 4 bytes is over the bound, so the only candidate is the name with "~". A numbered backup
  // must not replace a file even under this shortened name, so the call fails and both files keep
  // their contents.
  EXPECT_EQ(backup_in(dir, name, BACKUP_NUMBERED), "errno:" + std::to_string(EEXIST));
  EXPECT_EQ(read_file(dir / name), "current");
  EXPECT_EQ(read_file(dir / (name + "~")), "taken");
}

TEST(RenameWithFlags, NoReplaceAndPlainRename) {
  scratch dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(rename_with_flags(fd, "a", fd, "b", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "b"), "b");
  // Without RENAME_NOREPLACE the same pair of names succeeds, and b is replaced by a.
  EXPECT_EQ(rename_with_flags(fd, "a", fd, "b", 0), 0);
  EXPECT_EQ(read_file(dir / "b"), "a");
  EXPECT_EQ(rename_with_flags(fd, "b", fd, "c", RENAME_NOREPLACE), 0);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"c"});
  // Flags the kernel rejects with EINVAL reach the by-hand path, which knows
  // only RENAME_NOREPLACE.
  EXPECT_EQ(rename_with_flags(fd, "c", fd, "d", RENAME_NOREPLACE | RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"c"});
  close(fd);
}

// The by-hand rename, reached when renameat2 fails with EINVAL: this test
// runs the FallbackChild tests again in a child with the fault shim loaded.
TEST(RenameWithFlags, ByHandWhenRenameat2IsMissing) {
  std::string shim = std::string(MARL_FAKES_DIR) + "/libfault_shim.so";
  if (access(shim.c_str(), R_OK) != 0) GTEST_SKIP() << "fault shim not built: " << shim;
  // LD_PRELOAD is read only when a program starts, so the child must exec to get the shim. The
  // variables are set after the fork, which leaves the parent's own environment and its renameat2
  // as they were.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("MARL_FAULTS", "renameat2=EINVAL", 1);
    // AddressSanitizer stops a program whose runtime is not loaded first, and a preloaded library
    // comes before it; this turns that check off.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    setenv("MARL_FALLBACK_CHILD", "1", 1);
    // The filter keeps the child to the FallbackChild tests. Without it the child would reach this
    // test again and start a child of its own.
    execl("/proc/self/exe", "backup_test", "--gtest_filter=FallbackChild.*", nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers copied from
    // the parent, and 127 makes the parent's status check fail.
    _exit(127);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the by-hand rename tests failed in the child";
}

// In an ordinary run these tests skip themselves; the variable set by the parent test lets them
// through. SetUp then confirms that the shim is really in force, since otherwise the kernel's own
// rename would be tested and the by-hand one never reached.
class FallbackChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("MARL_FALLBACK_CHILD")) GTEST_SKIP() << "run by ByHandWhenRenameat2IsMissing";
    // The shim is active: renameat2 itself always fails.
    ASSERT_EQ(renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", 0), -1);
    ASSERT_EQ(errno, EINVAL);
    write_file(dir / "file", "file");
    write_file(dir / "other", "other");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when fd may still be -1.
    if (fd >= 0) close(fd);
  }
  // Folds the result into one value, 0 for success or else the error number. errno is cleared
  // first so that a value left by an earlier call cannot pass for this one's.
  int rename_error(const char* from, const char* to, unsigned flags) {
    errno = 0;
    return rename_with_flags(fd, from, fd, to, flags) == 0 ? 0 : errno;
  }
  scratch dir;
  int fd = -1;
};

// The rows all fail, so they can share one set of files, and the contents of file are checked
// after each. The successful renames come last because they build on one another: file becomes
// new, then new replaces other, which is why other ends up holding "file".
TEST_F(FallbackChild, Rules) {
  struct row {
    const char* from;
    const char* to;
    unsigned flags;
    int error;
  } rows[] = {
      {"file", "other", RENAME_NOREPLACE, EEXIST},
      {"file", "dangling", RENAME_NOREPLACE, EEXIST},  // a link counts, not its target
      {"file", "d", RENAME_NOREPLACE, EEXIST},
      {"file", "other", RENAME_NOREPLACE | RENAME_EXCHANGE, EOPNOTSUPP},
      {"file", "absent/x", RENAME_NOREPLACE, ENOENT},
      {"file", "new/", RENAME_NOREPLACE, ENOENT},      // a file cannot become a directory
      {"file", "d/", 0, EISDIR},
      {"file", "other/", 0, ENOTDIR},
      {"file/", "new", 0, ENOTDIR},
      {"missing", "new", RENAME_NOREPLACE, ENOENT},
  };
  for (const row& r : rows) {
    EXPECT_EQ(rename_error(r.from, r.to, r.flags), r.error) << r.from << " -> " << r.to;
    EXPECT_EQ(read_file(dir / "file"), "file");
  }
  EXPECT_EQ(rename_error("file", "new", RENAME_NOREPLACE), 0);
  EXPECT_EQ(read_file(dir / "new"), "file");
  EXPECT_EQ(rename_error("new", "other", 0), 0);
  EXPECT_EQ(read_file(dir / "other"), "file");
  // A trailing slash on a new name is accepted when a directory is moved, in contrast to the row
  // that moves file to "new/".
  EXPECT_EQ(rename_error("d", "e/", RENAME_NOREPLACE), 0);
  EXPECT_TRUE(exists(dir / "e"));
}

TEST_F(FallbackChild, NumberedBackupsStillNeverReplace) {
  choose_backup_suffix(nullptr);
  write_file(dir / "app", "current");
  write_file(dir / "app.~1~", "first");
  // The scan sees number 1 and chooses 2, and the by-hand rename has to complete the move while
  // leaving the first backup alone.
  EXPECT_EQ(backup_in(dir, "app", BACKUP_NUMBERED), "app.~2~");
  EXPECT_EQ(read_file(dir / "app.~1~"), "first");
  EXPECT_EQ(read_file(dir / "app.~2~"), "current");
}

}  // namespace

namespace {

// The inode number of path (0 when missing).
ino_t inode_of(const std::string& path) {
  // lstat gives the inode of a symbolic link itself, not that of its target.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Equal inode numbers show that the destination and its backup are two links to one file and not
// copies. The file is linked into the spare directory first and that link is then renamed to the
// backup name, so app never loses its name on the way.
TEST(LinkToBackup, TheNameKeepsTheFileAndTheBackupIsASecondLink) {
  choose_backup_suffix(nullptr);
  struct row {
    backup_type type;
    std::vector<std::string> present;
    std::string expected;
  } rows[] = {
      {BACKUP_SIMPLE, {"app~"}, "app~"},  // replaces the older backup
      {BACKUP_EXISTING, {}, "app~"},
      {BACKUP_EXISTING, {"app.~4~"}, "app.~5~"},
      {BACKUP_NUMBERED, {"app.~1~"}, "app.~2~"},
  };
  for (const row& r : rows) {
    scratch dir;
    // The spare directory lies inside the scratch directory because a hard link cannot cross file
    // systems.
    ASSERT_EQ(mkdir((dir / "spare").c_str(), 0700), 0);
    for (const std::string& name : r.present) write_file(dir / name, "older");
    write_file(dir / "app", "current");
    ino_t ino = inode_of(dir / "app");
    int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    int spare = open((dir / "spare").c_str(), O_RDONLY | O_DIRECTORY);
    char* name = link_to_backup(fd, "app", r.type, spare, "link");
    ASSERT_NE(name, nullptr) << r.expected;
    EXPECT_EQ(std::string(name), r.expected);
    free(name);
    close(fd);
    close(spare);
    EXPECT_EQ(inode_of(dir / "app"), ino) << r.expected;
    EXPECT_EQ(inode_of(dir / r.expected), ino) << r.expected;
    // The spare link is moved, not copied, so nothing may be left behind after success.
    EXPECT_TRUE(entries(dir / "spare").empty()) << r.expected;
  }
}

TEST(LinkToBackup, FailuresLeaveNoSpareLink) {
  choose_backup_suffix(nullptr);
  scratch dir;
  ASSERT_EQ(mkdir((dir / "spare").c_str(), 0700), 0);
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  int spare = open((dir / "spare").c_str(), O_RDONLY | O_DIRECTORY);
  errno = 0;
  // Fails at the first step, as there is no file to link.
  EXPECT_EQ(link_to_backup(fd, "missing", BACKUP_SIMPLE, spare, "link"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // The backup name is taken by a directory: the rename fails, the spare
  // link goes, the destination stays.
  write_file(dir / "app", "current");
  // A file cannot be renamed onto a directory, so linking app succeeds and only the second step
  // fails.
  ASSERT_EQ(mkdir((dir / "app~").c_str(), 0755), 0);
  write_file(dir / "app~/x", "x");
  EXPECT_EQ(link_to_backup(fd, "app", BACKUP_SIMPLE, spare, "link"), nullptr);
  EXPECT_NE(errno, 0);
  // The spare link had been made by then, so an empty directory shows that the failure path
  // removed it.
  EXPECT_TRUE(entries(dir / "spare").empty());
  EXPECT_EQ(read_file(dir / "app"), "current");
  close(fd);
  close(spare);
}

}  // namespace
