// SPDX-License-Identifier: MIT
#include "src/install/links.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Letters may come in any order, and a repeated one is harmless: only a different letter of the
// same group conflicts, so "hh" passes and "hs" fails. "ha" gets through the parser's loop and is
// refused by the check after it.
TEST(ParseLinkFlags, LettersAndTheirCombinations) {
  struct {
    const char* flags;
    bool ok;
    link_kind kind;
    link_text_form form;
  } cases[] = {
      {"h", true, LINK_HARD, LINK_TEXT_AS_GIVEN},
      {"s", true, LINK_SYMBOLIC, LINK_TEXT_AS_GIVEN},
      {"m", true, LINK_HARD_ELSE_SYMBOLIC, LINK_TEXT_AS_GIVEN},
      {"a", true, LINK_SYMBOLIC, LINK_TEXT_ABSOLUTE},
      {"r", true, LINK_SYMBOLIC, LINK_TEXT_RELATIVE},
      {"sa", true, LINK_SYMBOLIC, LINK_TEXT_ABSOLUTE},
      {"rs", true, LINK_SYMBOLIC, LINK_TEXT_RELATIVE},
      {"mr", true, LINK_HARD_ELSE_SYMBOLIC, LINK_TEXT_RELATIVE},
      {"am", true, LINK_HARD_ELSE_SYMBOLIC, LINK_TEXT_ABSOLUTE},
      {"hh", true, LINK_HARD, LINK_TEXT_AS_GIVEN},
      {"rr", true, LINK_SYMBOLIC, LINK_TEXT_RELATIVE},
      {"", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"hs", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"ms", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"ar", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"ha", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"rh", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
      {"S", false, LINK_NONE, LINK_TEXT_AS_GIVEN},
  };
  for (const auto& c : cases) {
    link_request request;
    request.kind = LINK_NONE;
    EXPECT_EQ(parse_link_flags(c.flags, &request), c.ok) << c.flags;
    // For refused flags these are the defaults: the parser fills a local request and assigns it
    // only on success, so the hard kind already noted for "hs" never gets out.
    EXPECT_EQ(request.kind, c.kind) << c.flags;
    EXPECT_EQ(request.form, c.form) << c.flags;
  }
}

TEST(LinkText, AsGivenAbsoluteAndRelative) {
  const link_request as_given = {LINK_SYMBOLIC, LINK_TEXT_AS_GIVEN};
  const link_request absolute = {LINK_SYMBOLIC, LINK_TEXT_ABSOLUTE};
  const link_request relative = {LINK_SYMBOLIC, LINK_TEXT_RELATIVE};
  struct {
    // Points at one of the three constants above, which outlive the table.
    const link_request* request;
    const char* source;
    const char* dest;
    const char* text;
  } cases[] = {
      {&as_given, "../x//y", "d/l", "../x//y"},
      {&absolute, "x/./y", "d/l", "/w/x/y"},
      {&absolute, "/a/../b", "d/l", "/b"},
      {&relative, "x", "l", "x"},
      {&relative, "a/b/c", "a/l", "b/c"},
      {&relative, "a/x", "a/b/c/l", "../../x"},
      {&relative, "a/bc", "a/b/l", "../bc"},
      {&relative, "a", "a/b/l", ".."},
      {&relative, "a/b", "a/b/l", "."},
      {&relative, "/x", "/l", "x"},
      {&relative, "/", "/a/b/l", "../.."},
      {&relative, "/w", "l", "."},
      {&relative, "/etc/f", "l", "../etc/f"},
      {&relative, "x", "/other/l", "../w/x"},
  };
  for (const auto& c : cases) {
    // Relative operands start from /w. For a/x at a/b/c/l the target is /w/a/x and the link's
    // directory /w/a/b/c; they share /w/a, and the two components left give "../../x". The common
    // part ends only at a slash, so a/b and a/bc share just /w/a, giving "../bc".
    char* text = link_text(*c.request, c.source, c.dest, "/w");
    EXPECT_STREQ(text, c.text) << c.source << " at " << c.dest;
    // Every form returns a heap block, even the source as given, which is duplicated.
    free(text);
  }
}

}  // namespace
