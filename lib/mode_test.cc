// SPDX-License-Identifier: MIT
#include "lib/mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <vector>

namespace {

// Checks the parsing of mode texts and the applying of edits, first together and then the parser
// alone. The table sends each text through parse_mode_text and apply_mode_edits and compares the
// new mode as well as the touched mask. Later tests cover rejected texts, the fields of the parsed
// entries and random input. The parser hands over one allocation per valid text, which the tests
// release with free.
struct mode_case {
  const char* text;
  mode_t old_mode;
  bool is_directory;
  mode_t umask_value;
  mode_t want_mode;
  // The bits that the edits set, cleared or assigned, counted even where the old mode already had
  // that value.
  mode_t want_touched;
};

// In "4755" on a directory with 02000, the four digits name 05777, so the old set-group-ID bit is
// protected: the mode becomes 06755 and touched is 07777 without 02000, or 05777. In "=rw" with
// umask 022, no class is given, so 0666 is cut to 0644, yet all twelve bits count as touched.
const mode_case mode_cases[] = {
    // Octal texts: up to four digits leave unnamed set-ID bits of directories.
    {"755", 0, false, 022, 0755, 07777},
    {"755", 06777, false, 0, 0755, 07777},
    {"755", 02000, true, 0, 02755, 01777},
    {"00755", 02000, true, 0, 0755, 07777},
    {"4755", 02000, true, 0, 06755, 05777},
    {"4755", 02000, false, 0, 04755, 07777},
    {"2755", 04000, true, 0, 06755, 03777},
    {"7777", 0, false, 0, 07777, 07777},
    {"0", 0777, false, 0, 0, 07777},
    {"0000000000644", 07777, true, 0, 0644, 07777},
    // Symbolic texts.
    {"u+x", 0, false, 0, 0100, 0100},
    {"=rw", 0, false, 0, 0666, 07777},
    {"=rw", 0777, false, 022, 0644, 07777},
    {"a=rX", 0, false, 0, 0444, 07777},
    {"a=rX", 0100, false, 0, 0555, 07777},
    {"a=rX", 0, true, 0, 0555, 01777},
    {"a=rX", 06000, true, 0, 06555, 01777},
    {"+X", 0, true, 022, 0111, 0111},
    {"+X", 0644, false, 0, 0644, 0},
    {"u=g", 0050, false, 0, 0550, 04700},
    {"o=u", 0640, false, 0, 0646, 01007},
    {"g=o,o=", 0607, false, 0, 0670, 03077},
    {"=u", 0700, false, 027, 0750, 07777},
    {"u=g+x", 0040, false, 0, 0540, 04700},
    {"g+s", 0, false, 0, 02000, 02000},
    {"g+s", 0, true, 0, 02000, 02000},
    {"+s", 0, false, 0, 06000, 06000},
    {"+s", 0, true, 0, 06000, 06000},
    {"+t", 0, false, 022, 01000, 01000},
    {"+t", 0, false, 01000, 0, 0},
    {"u-s", 06755, false, 0, 02755, 04000},
    {"u-s", 06755, true, 0, 02755, 04000},
    {"go-w", 0777, false, 0, 0755, 0022},
    {"-w", 0777, false, 0200, 0755, 0022},
    {"u+x-w+r", 0200, false, 0, 0500, 0700},
    {"u+r+", 0, false, 0, 0400, 0400},
    {"ug=rw", 07777, false, 0, 01667, 06770},
    {"u=rwx,g=rx,o=", 0, false, 022, 0750, 07777},
    {"u=rwx,g=rx,o=", 06000, true, 022, 06750, 01777},
    {"u+x,a+X", 0, false, 0, 0111, 0111},
    {"a+", 0644, false, 0, 0644, 0},
    {"=", 0777, false, 022, 0, 07777},
    {"=", 02777, true, 022, 02000, 01777},
    // Octal numbers inside symbolic texts name every bit.
    {"=644", 02000, true, 0, 0644, 07777},
    {"=644", 0, false, 0777, 0644, 07777},
    {"=644,u+x", 0, false, 0, 0744, 07777},
    {"u+w,=0", 0777, false, 0, 0, 07777},
};

// The header builds these from the system's S_I macros, while the tables here are written in octal
// digits; the two must agree.
TEST(ModeBits, OneNameForEachSetOfBits) {
  EXPECT_EQ(permission_bits, 0777u);
  EXPECT_EQ(all_mode_bits, 07777u);
}

TEST(ApplyModeEdits, Table) {
  for (const mode_case& c : mode_cases) {
    mode_edit* edits = parse_mode_text(c.text);
    // Stops the test on null, since apply_mode_edits reads the first entry without a check.
    ASSERT_NE(edits, nullptr) << c.text;
    // A start value with bits above 07777 matches no row, so a mask that was never written shows
    // up as a failure.
    mode_t touched = 0123456;
    mode_t got = apply_mode_edits(c.old_mode, c.is_directory, c.umask_value, edits, &touched);
    EXPECT_EQ(got, c.want_mode) << c.text << " on " << std::oct << c.old_mode
                                << (c.is_directory ? " (directory)" : " (file)");
    EXPECT_EQ(touched, c.want_touched) << c.text << " on " << std::oct << c.old_mode
                                       << (c.is_directory ? " (directory)" : " (file)");
    // Leaves out the touched pointer, which is optional, and applies the same list again: applying
    // must not alter it.
    EXPECT_EQ(apply_mode_edits(c.old_mode, c.is_directory, c.umask_value, edits), got);
    free(edits);
  }
}

// "u=644" fails because a number may not follow class letters, and "u=gx" because a copied class
// stands alone after its operator. "077777" fails for its value, not its length: leading zeros are
// allowed.
TEST(ParseModeText, InvalidTexts) {
  const char* invalid[] = {
      "",      "10000", "8",     "9",      "077777", "7778",  "75 5",  "755,",  "u",
      "ux",    "u=gx",  "u=og",  "u+r,,g+w", "u+r,", ",",    ",u+r",  "u+rz",  "uw+x",
      "u=644", "=644x", "=644+x", "a=7",  "u+8",   "=99999", "=10000", "g-u+x,", "+ r",
      "-rwxXstq", "U+x", "u+R",
  };
  for (const char* text : invalid) {
    mode_edit* edits = parse_mode_text(text);
    EXPECT_EQ(edits, nullptr) << '"' << text << '"';
    // Does nothing for the expected null, and releases the list if a text was accepted after all.
    free(edits);
  }
}

// The count of digits includes leading zeros: "06000" has five and names every bit. "2000" has
// four and names 02000 plus the 01777 outside the set-ID bits, which makes 03777.
TEST(ParseModeText, OctalFormIsOneAssignment) {
  struct { const char* text; mode_t perm; mode_t named; } cases[] = {
      {"4755", 04755, 05777}, {"644", 0644, 01777}, {"06000", 06000, 07777},
      {"2000", 02000, 03777}, {"6000", 06000, 07777},
  };
  for (const auto& c : cases) {
    mode_edit* edits = parse_mode_text(c.text);
    ASSERT_NE(edits, nullptr) << c.text;
    EXPECT_EQ(edits[0].op, '=');
    EXPECT_EQ(edits[0].kind, MODE_EDIT_BITS);
    // A nonzero class mask keeps the umask out of octal modes, as edit_value uses the umask only
    // when who_mask is 0.
    EXPECT_EQ(edits[0].who_mask, 07777u);
    EXPECT_EQ(edits[0].perm_bits, c.perm) << c.text;
    EXPECT_EQ(edits[0].named_bits, c.named) << c.text;
    EXPECT_EQ(edits[1].kind, MODE_EDIT_END);
    free(edits);
  }
}

TEST(ParseModeText, SymbolicEntries) {
  mode_edit* edits = parse_mode_text("u+r-w,g=o,+X,=17");
  ASSERT_NE(edits, nullptr);
  // The class letters are read once per clause, so "-w" still applies to u. Its named bits are
  // 0222 & 04700, or 0200. For "g=o" the class to copy, 07, shares no bit with 02070, so nothing
  // is named. X sets only the kind.
  const mode_edit want[] = {
      {'+', MODE_EDIT_BITS, 04700, 0444, 0400},
      {'-', MODE_EDIT_BITS, 04700, 0222, 0200},
      {'=', MODE_EDIT_COPY, 02070, 07, 0},
      {'+', MODE_EDIT_X_BITS, 0, 0, 0},
      {'=', MODE_EDIT_BITS, 07777, 017, 07777},
  };
  for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) {
    EXPECT_EQ(edits[i].op, want[i].op) << i;
    EXPECT_EQ(edits[i].kind, want[i].kind) << i;
    EXPECT_EQ(edits[i].who_mask, want[i].who_mask) << i;
    EXPECT_EQ(edits[i].perm_bits, want[i].perm_bits) << i;
    EXPECT_EQ(edits[i].named_bits, want[i].named_bits) << i;
  }
  // Five operators give five entries, so the end marker is at index 5.
  EXPECT_EQ(edits[5].kind, MODE_EDIT_END);
  free(edits);
}

// Arbitrary bytes never crash or read outside the text; a valid result only
// changes bits inside its touched mask.
TEST(ParseModeText, RandomBytes) {
  std::mt19937 random(20261231);
  const char alphabet[] = "ugoa=+-,rwxXst01234567";
  for (int round = 0; round < 200000; ++round) {
    size_t length = random() % 12;
    // An exact-size heap copy, so that reading past the end is caught.
    std::vector<char> text(length + 1);
    bool mostly_mode_letters = round % 2 == 0;
    for (size_t i = 0; i < length; ++i) {
      // Even rounds draw about seven of eight characters from the mode letters, so that some texts
      // parse. The other bytes run from 1 to 255, since a zero would end the text early.
      text[i] = mostly_mode_letters && random() % 8 != 0
                    ? alphabet[random() % (sizeof alphabet - 1)]
                    : static_cast<char>(random() % 255 + 1);
    }
    text[length] = '\0';
    mode_edit* edits = parse_mode_text(text.data());
    if (!edits) continue;
    mode_t old_mode = random() % 010000;
    bool is_directory = random() % 2;
    mode_t touched;
    mode_t got = apply_mode_edits(old_mode, is_directory, random() % 01000, edits, &touched);
    ASSERT_EQ(got & ~07777u, 0u) << text.data();
    ASSERT_EQ(touched & ~07777u, 0u) << text.data();
    // The exclusive or leaves the bits that differ: from 0644 to 0755 it is 0111, and each of them
    // must be in touched.
    ASSERT_EQ((got ^ old_mode) & ~touched, 0u) << text.data();
    free(edits);
  }
}

}  // namespace
