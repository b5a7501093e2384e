// SPDX-License-Identifier: MIT
// End-to-end: test on bad and random input. Operand lists are generated from
// a fixed seed (override with MARL_RANDOM_SEED) out of the grammar's tokens
// and odd strings; every run must end with status 0, 1 or 2 and at most one
// diagnostic line, never a crash, and nothing on standard output.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

const char* const tokens[] = {
    "!", "(", ")", "-a", "-o", "-l", "=", "==", "!=", "-nt", "-ot", "-ef", "-eq", "-ne", "-lt",
    "-le", "-gt", "-ge", "-b", "-c", "-d", "-e", "-f", "-g", "-G", "-h", "-L", "-k", "-n", "-N",
    "-O", "-p", "-r", "-s", "-S", "-t", "-u", "-w", "-x", "-z", "-q", "-A", "-", "--", "---",
    "", "x", "0", "1", "-1", "+7", " 12 ", "1.5", "99999999999999999999999", "/", "/dev/null",
    "/nonexistent", "/dev/tty", ".", "\xc3", "\xff\xfe", "\xe2\x80\x99", "a\nb", "\t", "\x1b[31m",
    "it's", "\\",
};

unsigned seed() {
  const char* text = getenv("MARL_RANDOM_SEED");
  return text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 20261231u;
}

// Any bytes but the zero byte, which no operand can hold.
std::string random_bytes(std::mt19937& rng, size_t length) {
  std::uniform_int_distribution<int> byte(1, 255);
  std::string s;
  for (size_t i = 0; i < length; ++i) s.push_back(static_cast<char>(byte(rng)));
  return s;
}

std::string random_operand(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 9);
  switch (kind(rng)) {
    case 0:
      return random_bytes(rng, std::uniform_int_distribution<size_t>(0, 12)(rng));
    case 1: {
      std::string digits = std::uniform_int_distribution<int>(0, 1)(rng) ? "-" : "";
      size_t n = std::uniform_int_distribution<size_t>(1, 60)(rng);
      for (size_t i = 0; i < n; ++i) digits.push_back(static_cast<char>('0' + rng() % 10));
      return digits;
    }
    default:
      return tokens[rng() % (sizeof tokens / sizeof tokens[0])];
  }
}

std::string describe(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 1; i < argv.size() && s.size() < 400; ++i) {
    s += "[";
    for (unsigned char c : argv[i]) {
      if (c >= 0x20 && c < 0x7f) s.push_back(static_cast<char>(c));
      else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        s += hex;
      }
    }
    s += "] ";
  }
  return s;
}

// The outcome rules every run must satisfy.
void expect_sound_outcome(const std::vector<std::string>& argv, const e2e::run_result& r) {
  ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
      << "status " << r.status << " for " << describe(argv) << "\n" << r.err;
  EXPECT_EQ(r.out, "") << describe(argv);
  if (r.status == 2) {
    ASSERT_FALSE(r.err.empty()) << describe(argv);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << describe(argv) << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("test: ", 0), 0u) << r.err;
  } else {
    EXPECT_EQ(r.err, "") << describe(argv);
  }
}

e2e::run_result run_test(const std::vector<std::string>& argv) {
  return e2e::run(e2e::bin("test"), argv);
}

TEST(TestRandomInput, GeneratedOperandListsEndSoundly) {
  std::mt19937 rng(seed());
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> argv = {"test"};
    size_t count = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t i = 0; i < count; ++i) argv.push_back(random_operand(rng));
    e2e::run_result r = run_test(argv);
    expect_sound_outcome(argv, r);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(TestRandomInput, HundredThousandRandomOperands) {
  std::mt19937 rng(seed() + 1);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> argv = {"test"};
    for (int i = 0; i < 100000; ++i) argv.push_back(tokens[rng() % 8]);  // grammar tokens only
    expect_sound_outcome(argv, run_test(argv));
  }
}

// Long chains and deep nesting evaluate to the right value without running
// out of stack.
TEST(TestRandomInput, LongChainsAndDeepNesting) {
  struct big_case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  std::vector<big_case> cases;
  {
    big_case c{{"test", "x"}, 0, ""};
    while (c.argv.size() < 100000) c.argv.insert(c.argv.end(), {"-a", "x"});
    cases.push_back(c);
    c.argv.back() = "";
    c.status = 1;
    cases.push_back(c);
  }
  {
    big_case c{{"test"}, 0, ""};
    const int depth = 49990;
    c.argv.insert(c.argv.end(), depth, "(");
    c.argv.insert(c.argv.end(), {"x", "-a", "y"});
    c.argv.insert(c.argv.end(), depth, ")");
    cases.push_back(c);
    c.argv[depth + 3] = "";  // y becomes empty
    c.status = 1;
    cases.push_back(c);
  }
  {
    big_case c{{"test"}, 0, ""};
    for (int i = 0; i < 33000; ++i) c.argv.insert(c.argv.end(), {"!", "("});
    c.argv.insert(c.argv.end(), {"x", "-o", ""});
    c.argv.insert(c.argv.end(), 33000, ")");
    cases.push_back(c);  // an even number of negations of a true value
  }
  // The innermost groups are read by the three-operand rule: "( ( (".
  cases.push_back({std::vector<std::string>(100001, "("), 2, "test: '(': binary operator expected\n"});
  cases.push_back({std::vector<std::string>(100001, "!"), 2, "test: missing argument after '!'\n"});
  cases.push_back({std::vector<std::string>(100001, ")"), 2, "test: extra argument ')'\n"});
  {
    big_case c{std::vector<std::string>(100000, "!"), 1, ""};
    c.argv.push_back("x");  // 99999 negations of a true value
    cases.push_back(c);
  }
  for (auto& c : cases) {
    c.argv[0] = "test";
    e2e::run_result r = run_test(c.argv);
    EXPECT_EQ(r.status, c.status) << describe(c.argv);
    EXPECT_EQ(r.err, c.err);
  }
}

// Operands near the kernel's limit for one argument (128 KiB), of random
// bytes, quoted into one diagnostic line.
TEST(TestRandomInput, LargeOperands) {
  std::mt19937 rng(seed() + 2);
  std::string big = random_bytes(rng, 120 * 1024);
  std::vector<std::vector<std::string>> lists = {
      {"test", big}, {"test", "-n", big}, {"test", big, "=", big}, {"test", "x", big},
      {"test", big, "-eq", "1"}, {"test", "-e", big}, {"test", big, big, big},
      {"test", "-l", big, "-eq", "122880"},
  };
  for (const auto& argv : lists) expect_sound_outcome(argv, run_test(argv));
  EXPECT_EQ(run_test({"test", big, "=", big}).status, 0);
  EXPECT_EQ(run_test({"test", "-l", big, "-eq", "122880"}).status, 0);
}

}  // namespace
