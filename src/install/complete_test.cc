// SPDX-License-Identifier: MIT
#include "src/install/complete.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// A record parsed from lines, freed at the end.
struct parsed : recorded_entry {
  // The strings come from malloc, and a field the line lacks stays null, which free accepts. Pass
  // a parsed by pointer as parse does: a copy would free the same strings twice.
  ~parsed() {
    free(name);
    free(owner_field);
    free(group_field);
    free(link);
  }
};

// Passes the length along with the bytes. A literal given as line becomes a temporary string that
// is gone once the call's statement ends, so what the tests read from entry afterwards has to be
// its own storage.
bool parse(const std::string& line, parsed* entry) {
  return parse_metalog_line(line.data(), line.size(), entry);
}

TEST(ParseMetalogLine, NamesAreCanonicalAndKeywordsRead) {
  struct {
    const char* line;
    // The name in one spelling: "./" in front, no slash at the end, "." and ".." folded, so
    // ".//x/./y/../z/" gives "./x/z". An escaped blank does not end the name; it comes back as
    // \040.
    const char* name;
    // 0 when the line has no type= at all, '?' when it has one with a word that is not recognised.
    char type;
    int mode;  // -1: none
    // The whole field is kept, keyword included. A name beats a number in either order ("uid=5
    // uname=x" and "uname=y uid=6" both keep uname); between two of the same keyword the last
    // wins, so "uid=6 uid=8" leaves "uid=8".
    const char* owner;
    const char* group;
    // The target stays in its escaped form, "t\040u", not decoded.
    const char* link;
  } cases[] = {
      {"./usr/bin/a type=file uname=root gname=adm mode=4755 size=3", "./usr/bin/a", 'f', 04755, "uname=root", "gname=adm", nullptr},
      {"usr/bin/a type=file uid=5 gid=6 mode=644", "./usr/bin/a", 'f', 0644, "uid=5", "gid=6", nullptr},
      {"./usr/lib/ type=dir uid=5 uname=x gname=y gid=7", "./usr/lib", 'd', -1, "uname=x", "gname=y", nullptr},
      {"\t./a\\040b  type=link  link=t\\040u mode=0777", "./a\\040b", 'l', 0777, nullptr, nullptr, "t\\040u"},
      {"./a\\ b\\\\c type=block mode=99", "./a\\040b\\134c", '?', -1, nullptr, nullptr, nullptr},
      {".//x/./y/../z/ type=dir", "./x/z", 'd', -1, nullptr, nullptr, nullptr},
      {". type=dir mode=0700", ".", 'd', 0700, nullptr, nullptr, nullptr},
      {"./\\303\\251 type=file", "./\\303\\251", 'f', -1, nullptr, nullptr, nullptr},
      {"./tail\\", "./tail\\134", 0, -1, nullptr, nullptr, nullptr},
      // Escapes: three octal digits (the first at most 3), else the byte
      // after the backslash as it is.
      {"./a\\8b\\401\\07x\\1777 type=file", "./a8b40107x\\1777", 'f', -1, nullptr, nullptr, nullptr},
      {"./g gname=x gid=5 uname=y uid=6 mod=1 type=fil", "./g", '?', -1, "uname=y", "gname=x", nullptr},
      {"./h gid=5 uid=6 gid=7 uid=8", "./h", 0, -1, "uid=8", "gid=7", nullptr},
      // Blanks of either kind between fields and after the last; a type
      // word as long as a known one but another; modes that are no octal
      // number of at most six digits.
      {"./i\ttype=lint \t mode=0644\t ", "./i", '?', 0644, nullptr, nullptr, nullptr},
      {"./j type=dirt mode=1234567", "./j", '?', -1, nullptr, nullptr, nullptr},
      {"./k type=fold mode=", "./k", '?', -1, nullptr, nullptr, nullptr},
      {"./m type=dir mode=-1", "./m", 'd', -1, nullptr, nullptr, nullptr},
      {"./n type=link mode=/7", "./n", 'l', -1, nullptr, nullptr, nullptr},
      // Octal escapes need three digits 0-7 (the first 0-3) right after.
      {"./o\\3x7\\38a\\3/7\\0 type=file", "./o3x738a3/70", 'f', -1, nullptr, nullptr, nullptr},
      {"./p\\37!\\37x\\!00 type=file", "./p37!37x!00", 'f', -1, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    parsed entry;
    ASSERT_TRUE(parse(c.line, &entry)) << c.line;
    EXPECT_STREQ(entry.name, c.name) << c.line;
    EXPECT_EQ(entry.type, c.type) << c.line;
    EXPECT_EQ(entry.has_mode, c.mode >= 0) << c.line;
    if (c.mode >= 0) {
      EXPECT_EQ(entry.mode, static_cast<mode_t>(c.mode)) << c.line;
    }
    // EXPECT_STREQ takes null on either side and holds null equal only to null, so an absent field
    // is told from an empty one.
    EXPECT_STREQ(entry.owner_field, c.owner) << c.line;
    EXPECT_STREQ(entry.group_field, c.group) << c.line;
    EXPECT_STREQ(entry.link, c.link) << c.line;
  }
  parsed sized;
  ASSERT_TRUE(parse("./f type=file size=12345 mode=12", &sized));
  EXPECT_TRUE(sized.has_size);
  EXPECT_EQ(sized.size, 12345u);
  // A malformed value does not refuse the line: size and mode then count as not given, while an
  // empty type still counts as given and unknown.
  parsed bad;
  ASSERT_TRUE(parse("./f size=12a mode=0x1 type=", &bad));
  EXPECT_FALSE(bad.has_size);
  EXPECT_FALSE(bad.has_mode);
  EXPECT_EQ(bad.type, '?');
  // Sizes: at most 19 decimal digits, nothing else; a later size=
  // replaces an earlier one.
  struct {
    const char* line;
    bool has_size;
    // Nineteen digits cannot overflow 64 bits (the limit is 18446744073709551615). The
    // twenty-digit case would fit too, but is refused by its length alone.
    uintmax_t size;
  } sizes[] = {
      {"./s size=", false, 0},
      {"./s size=-1", false, 0},
      {"./s size=/1", false, 0},
      {"./s size=12345678901234567890", false, 0},
      {"./s size=1234567890123456789", true, 1234567890123456789u},
      {"./s size=5 size=x", false, 0},
      {"./s size=x size=0", true, 0},
  };
  for (const auto& c : sizes) {
    parsed entry;
    ASSERT_TRUE(parse(c.line, &entry)) << c.line;
    EXPECT_EQ(entry.has_size, c.has_size) << c.line;
    if (c.has_size) {
      EXPECT_EQ(entry.size, c.size) << c.line;
    }
  }
  // Lines that describe no file give false, even a /set line that carries keywords.
  for (const char* skipped : {"", "   ", "#mtree", "# a comment", "/set type=file uname=root"}) {
    parsed none;
    EXPECT_FALSE(parse(skipped, &none)) << skipped;
  }
}

TEST(NeedsNewLine, WhatDiffersOnDisk) {
  parsed file;
  ASSERT_TRUE(parse("./f type=file mode=4755 size=3", &file));
  parsed link;
  ASSERT_TRUE(parse("./l type=link link=a\\040b mode=0777", &link));
  // Records neither type, mode nor size, so there is nothing for a regular file's status to
  // contradict.
  parsed bare;
  ASSERT_TRUE(parse("./b uname=root", &bare));
  auto status = [](mode_t mode, off_t size) {
    struct stat s = {};
    s.st_mode = mode;
    s.st_size = size;
    return s;
  };
  struct {
    const recorded_entry* recorded;
    struct stat status;
    // The target found on disk, escaped as in the record; null when the status is not a link's.
    const char* link;
    // True when there is no record, or when a recorded type, mode (04755 against 0755), size (3
    // against 4) or link target differs. A link whose record holds no target also needs a line.
    bool wanted;
  } cases[] = {
      {nullptr, status(S_IFDIR | 0755, 0), nullptr, true},
      {&file, status(S_IFREG | 04755, 3), nullptr, false},
      {&file, status(S_IFREG | 0755, 3), nullptr, true},
      {&file, status(S_IFREG | 04755, 4), nullptr, true},
      {&file, status(S_IFDIR | 04755, 3), nullptr, true},
      {&link, status(S_IFLNK | 0777, 3), "a\\040b", false},
      {&link, status(S_IFLNK | 0777, 3), "a", true},
      {&link, status(S_IFREG | 0777, 3), nullptr, true},
      {&bare, status(S_IFREG | 0600, 3), nullptr, false},
      {&bare, status(S_IFLNK | 0777, 3), "x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(needs_new_line(c.recorded, c.status, c.link), c.wanted)
        << (c.recorded ? c.recorded->name : "unnamed") << " " << std::oct << c.status.st_mode;
}

}  // namespace
