// SPDX-License-Identifier: MIT
#include "src/install/ids.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include <string>

#include "tests/support/scratch_dir.h"
#include "tests/support/small_files.h"

namespace {

// Prefixes choose the base as in strtoul: "0x10" gives 16, "010" gives 8, and "08" is refused
// since 8 is no octal digit. 4294967295 is the largest value taken; one more is refused, and so is
// any minus sign or trailing text.
TEST(ParseIdNumber, StrictNumbersUpToThirtyTwoBits) {
  struct { const char* text; bool ok; uint32_t id; } cases[] = {
      {"0", true, 0},
      {"4294967295", true, 4294967295u},
      {"0x10", true, 16},
      {"010", true, 8},
      {"+5", true, 5},
      {" 7", true, 7},
      {"4294967296", false, 0},
      {"18446744073709551616", false, 0},
      {"12abc", false, 0},
      {"-1", false, 0},
      {" -1", false, 0},
      {"", false, 0},
      {"1k", false, 0},
      {"08", false, 0},
  };
  for (const auto& c : cases) {
    // A value no row expects, so that a refused text is seen to leave the output alone: after
    // "12abc" id must still be 12345, not 12.
    uint32_t id = 12345;
    EXPECT_EQ(parse_id_number(c.text, &id), c.ok) << c.text;
    EXPECT_EQ(id, c.ok ? c.id : 12345u) << c.text;
  }
}

// Without a database argument the system's accounts are asked, so this relies on root having ID 0
// and on no user being named "1234", as a name would win over the number.
TEST(ResolveIds, NamesFirstThenNumbers) {
  uint32_t id = 99;
  ASSERT_TRUE(resolve_user_id("root", &id));
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(resolve_user_id("1234", &id));
  EXPECT_EQ(id, 1234u);
  EXPECT_FALSE(resolve_user_id("no-such-user-marl", &id));
  EXPECT_FALSE(resolve_user_id("4294967296", &id));

  // Group 0 is called root on some systems and wheel on others, so its name is looked up instead
  // of written here.
  const group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  // Copied at once: getgrgid may return static storage that a later group lookup overwrites.
  std::string name = root_group->gr_name;
  ASSERT_TRUE(resolve_group_id(name.c_str(), &id));
  EXPECT_EQ(id, 0u);
  ASSERT_TRUE(resolve_group_id("0x20", &id));
  EXPECT_EQ(id, 32u);
  EXPECT_FALSE(resolve_group_id("no-such-group-marl", &id));
  EXPECT_FALSE(resolve_group_id("12abc", &id));
}

// Takes over the heap block of a name lookup, so a comparison can be written in one expression
// without a leak. Null becomes "(null)", as a std::string must not be built from a null pointer;
// free accepts null.
std::string take(char* text) {
  std::string copy = text ? text : "(null)";
  free(text);
  return copy;
}

TEST(NamesOfIds, FromTheDatabasesOrNone) {
  char* user = user_name_of(0);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "root");
  free(user);
  const group* root_group = getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  std::string expected = root_group->gr_name;
  char* name = group_name_of(0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(expected, name);
  free(name);
  // 3999999999 fits in 32 bits, so it is a valid ID that no account is expected to have. The
  // answer is null, not the number as text.
  EXPECT_EQ(user_name_of(3999999999u), nullptr);
  EXPECT_EQ(group_name_of(3999999999u), nullptr);
}

// A database directory with the given passwd and group texts (null: the
// file is missing).
struct database_dir : test_support::scratch_dir {
  // The base class has made the directory before this body runs, so the files can be written into
  // it. An empty string still makes a file; only null leaves it out.
  database_dir(const char* passwd, const char* group) : scratch_dir("marl-ids") {
    if (passwd) test_support::write_file(*this / "passwd", passwd);
    if (group) test_support::write_file(*this / "group", group);
  }
};

TEST(IdDatabase, NamesAndNumbersFromTheDirectory) {
  // The blank line is skipped, and the last passwd entry counts although no newline ends it: four
  // users. _svc is user 4711 but group 4712, so a lookup in the wrong table would show.
  database_dir dir("root:x:0:0:root:/root:/bin/sh\n_svc:*:4711:4712::/var/empty:/sbin/nologin\n"
                   "\n"
                   "dup:x:4711:1:::\nlast:x:12:12:::",
                   "wheel:x:0:root\n_svc:x:4712:\n");
  id_database db;
  ASSERT_TRUE(read_id_database(dir.path.c_str(), &db));
  EXPECT_EQ(db.user_count, 4u);
  EXPECT_EQ(db.group_count, 2u);
  uint32_t id = 1;
  EXPECT_TRUE(resolve_user_id("_svc", &id, &db));
  EXPECT_EQ(id, 4711u);
  EXPECT_TRUE(resolve_user_id("last", &id, &db));
  EXPECT_EQ(id, 12u);
  EXPECT_TRUE(resolve_group_id("_svc", &id, &db));
  EXPECT_EQ(id, 4712u);
  EXPECT_TRUE(resolve_group_id("wheel", &id, &db));
  EXPECT_EQ(id, 0u);
  // Numbers as ever; the system's names are not looked at.
  EXPECT_TRUE(resolve_user_id("99", &id, &db));
  EXPECT_EQ(id, 99u);
  // Names have no fallback to the system: root is a user here, but group 0 is called wheel, so the
  // group name root is unknown.
  EXPECT_FALSE(resolve_user_id("nobody", &id, &db));
  EXPECT_FALSE(resolve_group_id("root", &id, &db));
  EXPECT_EQ(take(user_name_of(4711, &db)), "_svc");  // the first with the ID
  EXPECT_EQ(take(user_name_of(0, &db)), "root");
  EXPECT_EQ(take(group_name_of(0, &db)), "wheel");
  EXPECT_EQ(take(group_name_of(4711, &db)), "(null)");
  EXPECT_EQ(take(user_name_of(65534, &db)), "(null)");
  free_id_database(&db);
  EXPECT_EQ(db.user_count, 0u);
}

TEST(IdDatabase, MissingFilesAndMalformedLinesNameFileAndLine) {
  struct {
    const char* passwd;
    const char* group;
    std::string err;  // the message, @ standing for the directory
  } cases[] = {
      {nullptr, "g:x:1:\n", "cannot read '@/passwd': No such file or directory\n"},
      {"u:x:1:1:::\n", nullptr, "cannot read '@/group': No such file or directory\n"},
      {"u:x:1:1::\nv:x:2:2:::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:1:1::::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:1:1:::\n:x:2:2:::\n", "g:x:1:\n", "malformed entry at line 2 of '@/passwd'\n"},
      {"u:x:1:1:::\nv:x:-2:2:::\n", "g:x:1:\n", "malformed entry at line 2 of '@/passwd'\n"},
      {"u:x::1:::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:4294967295:1:::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:99999999999:1:::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:0x10:1:::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
      {"u:x:1:1:::\n", "g:x:1\n", "malformed entry at line 1 of '@/group'\n"},
      {"u:x:1:1:::\n", "\n\ng:x:1a:\n", "malformed entry at line 3 of '@/group'\n"},
      {"+::::::\n", "g:x:1:\n", "malformed entry at line 1 of '@/passwd'\n"},
  };
  for (const auto& c : cases) {
    database_dir dir(c.passwd, c.group);
    id_database db;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_id_database(dir.path.c_str(), &db));
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected = c.err;
    // The directory's name is known only once dir exists, so the table holds @ and each row's
    // message is completed here.
    expected.replace(expected.find('@'), 1, dir.path);
    // Searched for, not compared whole, so text before the message is allowed. As the expected
    // text ends in a newline, the count of one below means that nothing follows it.
    EXPECT_NE(err.find(expected), std::string::npos) << err << " / " << expected;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // Also called after a failed read, so it has to accept whatever such a read leaves in db.
    free_id_database(&db);
  }
}

// A database larger than one read: every entry is read.
TEST(IdDatabase, ManyEntries) {
  std::string passwd;
  for (int i = 0; i < 5000; ++i)
    passwd += "user" + std::to_string(i) + ":x:" + std::to_string(10000 + i) + ":100:a user:/home:/bin/sh\n";
  // Guards the test's own premise: the entries come to about 200 KB, and shortening them could
  // make the text fit in one read.
  ASSERT_GT(passwd.size(), 128u * 1024);
  database_dir dir(passwd.c_str(), "g:x:100:\n");
  id_database db;
  ASSERT_TRUE(read_id_database(dir.path.c_str(), &db));
  EXPECT_EQ(db.user_count, 5000u);
  uint32_t id = 0;
  // The last entry, 10000 + 4999, would be missing if reading stopped early.
  EXPECT_TRUE(resolve_user_id("user4999", &id, &db));
  EXPECT_EQ(id, 14999u);
  free_id_database(&db);
}

// A name of the directory that is not a file cannot be read.
TEST(IdDatabase, ADirectoryInsteadOfTheFile) {
  database_dir dir(nullptr, "g:x:1:\n");
  // The null passwd above left this name free for the directory.
  ASSERT_EQ(mkdir((dir / "passwd").c_str(), 0755), 0);
  id_database db;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_id_database(dir.path.c_str(), &db));
  // On Linux a directory can be opened for reading, and it is read() that fails, with EISDIR; that
  // error's text is expected here.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot read '" + dir / "passwd" + "': Is a directory\n"),
            std::string::npos);
  free_id_database(&db);
}

}  // namespace
