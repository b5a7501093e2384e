// SPDX-License-Identifier: MIT
// Absolute names for the policy, on the real file system: missing components,
// textual "." and "..", links in the middle and at the end, loops, long link
// texts, a deep working directory, and random names over a web of links.
#include "src/security/resolve_name.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch_cwd.h"

namespace {

// A fresh directory that is the working directory for the test; the old
// working directory comes back afterwards.
class ResolveName : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.enter();
  }
  void TearDown() override { cwd_.leave(); }

  static void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
  }

  // resolve_name(name) as a string; "<null errno=N>" when it fails.
  static std::string resolved(const std::string& name) {
    errno = 0;
    char* result = resolve_name(name.c_str());
    if (!result) return "<null errno=" + std::to_string(errno) + ">";
    std::string text = result;
    free(result);
    return text;
  }

  test_support::scratch_cwd cwd_{"marl-resolve"};
};

TEST_F(ResolveName, TextualCases) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_EQ(mkdir("sub", 0755), 0);
  ASSERT_EQ(mkdir("sub/deeper", 0755), 0);
  link("real", "mid");
  link("sub/deeper", "mid2");
  link("/nonexistent-marl/q", "abs");
  link("../" + cwd_.path.substr(cwd_.path.rfind('/') + 1) + "/real", "up");
  link("nowhere", "dangling");
  link("./sub/../real/", "dotty");
  std::string up_all;
  for (int i = 0; i < 40; ++i) up_all += "../";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"a/b/c", cwd_.path + "/a/b/c"},
      {"x/../y", cwd_.path + "/y"},
      {"x/../../y", cwd_.path.substr(0, cwd_.path.rfind('/')) + "/y"},
      {up_all, "/"},
      {up_all + "..", "/"},
      {up_all + "z/.", "/z"},
      {"d/", cwd_.path + "/d"},
      {"d//", cwd_.path + "/d"},
      {"./a//b/./", cwd_.path + "/a/b"},
      {".", cwd_.path},
      {"./", cwd_.path},
      {"mid", cwd_.path + "/real"},
      {"mid/f", cwd_.path + "/real/f"},
      {"mid/../g", cwd_.path + "/g"},
      {"mid2/f", cwd_.path + "/sub/deeper/f"},
      {"mid2/..", cwd_.path + "/sub"},
      {"abs/f", "/nonexistent-marl/q/f"},
      {"abs/../..", "/"},
      {"up/f", cwd_.path + "/real/f"},
      {"dangling", cwd_.path + "/nowhere"},
      {"dangling/x", cwd_.path + "/nowhere/x"},
      {"dotty/f", cwd_.path + "/real/f"},
      {"/", "/"},
      {"//", "/"},
      {"///a//.//b/..", "/a"},
      {cwd_.path + "/mid/f", cwd_.path + "/real/f"},
      {"", "<null errno=" + std::to_string(ENOENT) + ">"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolved(c.name), c.expected) << "name: " << c.name;
}

TEST_F(ResolveName, DegenerateAndHugeNames) {
  std::string ups;
  for (int i = 0; i < 100000; ++i) ups += "../";
  std::string dots;
  for (int i = 0; i < 300000; ++i) dots += "./";
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "n/";
  std::string expected_many = cwd_.path;
  for (int i = 0; i < 20000; ++i) expected_many += "/n";
  struct Case {
    std::string name, expected;
  } cases[] = {
      {std::string(1 << 20, '/'), "/"},
      {dots, cwd_.path},
      {ups, "/"},
      {ups + "tail", "/tail"},
      {std::string(200000, 'a'), cwd_.path + "/" + std::string(200000, 'a')},
      {many, expected_many},
      {"\x01\xff/\x80", cwd_.path + "/\x01\xff/\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolved(c.name), c.expected) << "name of " << c.name.size() << " bytes";
}

TEST_F(ResolveName, LinksPointingAtEachOtherReturn) {
  link("b", "a");
  link("a", "b");
  link("s", "s");
  // 20 links are followed freely; the 21st (a) and 22nd (b) are recorded and
  // followed; a is then met again with the same rest and stays unexpanded.
  EXPECT_EQ(resolved("a"), cwd_.path + "/a");
  EXPECT_EQ(resolved("b"), cwd_.path + "/b");
  EXPECT_EQ(resolved("a/x/y"), cwd_.path + "/a/x/y");
  EXPECT_EQ(resolved("s/t"), cwd_.path + "/s/t");
}

TEST_F(ResolveName, LongChainsAndCycles) {
  // A chain of 25 distinct links is followed to its end: the loop check from
  // the 21st link on does not stop links that are met only once.
  for (int i = 0; i < 25; ++i) link(i == 24 ? "end" : "c" + std::to_string(i + 1), "c" + std::to_string(i));
  EXPECT_EQ(resolved("c0/f"), cwd_.path + "/end/f");
  // A cycle of 30 links, and links whose text grows the rest on every round:
  // the calls return.
  for (int i = 0; i < 30; ++i) link("l" + std::to_string((i + 1) % 30), "l" + std::to_string(i));
  link("x/x", "x");
  link("./y/.", "y");
  for (const char* name : {"l0", "l7/z", "x", "x/w", "y"}) {
    std::string result = resolved(name);
    EXPECT_EQ(result.rfind(cwd_.path + "/", 0), 0u) << name << " -> " << result;
  }
}

TEST_F(ResolveName, LinkTextsLongerThanTheLocalBuffer) {
  for (size_t length : {1022u, 1023u, 1024u, 1025u, 3001u}) {
    // "r/q/q/.../q" (or "rr/q/...") of exactly length bytes.
    std::string target = length % 2 == 0 ? "rr" : "r";
    while (target.size() < length) target += "/q";
    ASSERT_EQ(target.size(), length);
    std::string name = "long" + std::to_string(length);
    link(target, name);
    EXPECT_EQ(resolved(name + "/tail"), cwd_.path + "/" + target + "/tail") << length;
  }
}

TEST_F(ResolveName, WorkingDirectoryDeeperThan4096Bytes) {
  std::string component(200, 'd');
  std::string expected = cwd_.path;
  int depth = 0;
  while (expected.size() <= 4096 + 600) {
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
    expected += "/" + component;
    ++depth;
  }
  EXPECT_EQ(resolved("x/../y"), expected + "/y");
  EXPECT_EQ(resolved(".."), expected.substr(0, expected.rfind('/')));
  // rm -rf cannot name paths this long from the top; unwind first.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(component.c_str()), 0);
  }
}

TEST_F(ResolveName, RemovedWorkingDirectoryFailsWithTheGetcwdError) {
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir((cwd_.path + "/gone").c_str()), 0);
  EXPECT_EQ(resolved("a"), "<null errno=" + std::to_string(ENOENT) + ">");
  EXPECT_EQ(resolved("/abs/."), "/abs");
}

// Checks the shape of every result: absolute, no empty, "." or ".."
// components, no trailing slash.
void expect_canonical_shape(const std::string& name, const std::string& result) {
  ASSERT_FALSE(result.empty()) << name;
  ASSERT_EQ(result[0], '/') << name;
  if (result == "/") return;
  EXPECT_NE(result.back(), '/') << name;
  size_t start = 1;
  while (start <= result.size()) {
    size_t end = result.find('/', start);
    if (end == std::string::npos) end = result.size();
    std::string component = result.substr(start, end - start);
    EXPECT_TRUE(!component.empty() && component != "." && component != "..")
        << name << " -> " << result;
    start = end + 1;
  }
}

TEST_F(ResolveName, RandomNamesOverAWebOfLinks) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/e", 0755), 0);
  const char* webs[][2] = {
      {"b", "a"},          {"a", "b"},          {"s", "s"},         {"x/x", "x"},
      {"..", "up"},        {"/", "root"},       {"d/e", "de"},      {"../d", "d/back"},
      {"../../a", "d/e/aa"}, {".", "dot"},      {"d/../b", "db"},   {"nowhere/..", "nw"},
  };
  for (auto& entry : webs) link(entry[0], entry[1]);
  link(cwd_.path + "/d", "absd");
  link(cwd_.path + "/a", "absa");
  link(std::string(1500, 'k'), "fat");

  const std::vector<std::string> tokens = {
      "a", "b", "s", "x", "up", "root", "de", "d", "e", "back", "aa", "dot", "db", "nw",
      "absd", "absa", "fat", "missing", ".", "..", "/", "//", "///", std::string(255, 'm'),
      "\xff\x80", "a b", "-"};
  std::mt19937 random(20261231);
  for (int round = 0; round < 1500; ++round) {
    std::string name;
    size_t parts = random() % 40;
    if (round % 50 == 0) parts = 2000 + random() % 2000;  // a few huge names
    if (round % 50 == 1) parts = 200;
    if (random() % 4 == 0) name = "/";
    // Every other round keeps mostly to names that exist, so that the
    // comparison with the C library below has work to do.
    bool existing = round % 2 == 1;
    for (size_t i = 0; i < parts; ++i) {
      std::string next = name + tokens[random() % tokens.size()];
      if (random() % 3) next += "/";
      char* real = existing ? realpath(next.c_str(), nullptr) : nullptr;
      if (!existing || real || random() % 20 == 0) name = next;
      free(real);
    }
    errno = 0;
    char* result = resolve_name(name.c_str());
    if (!result) {
      EXPECT_NE(errno, 0) << name;
      EXPECT_TRUE(name.empty()) << "unexpected failure for " << name;
      continue;
    }
    std::string text = result;
    free(result);
    expect_canonical_shape(name, text);
    // Where the C library can resolve the whole name, both must agree.
    char* real = realpath(name.c_str(), nullptr);
    if (real) {
      EXPECT_EQ(text, real) << name;
      free(real);
    }
  }
}

}  // namespace
