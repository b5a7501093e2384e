// SPDX-License-Identifier: MIT
#include "lib/keyword.h"
#include "lib/keyword_internal.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/diagnostics.h"
#include "tests/support/child_process.h"

namespace {

// The backup-method words and their values.
const char* const backup_words[] = {
    "none", "off", "simple", "never", "existing", "nil", "numbered", "t", nullptr,
};
// Words with the same value are synonyms, so 'none' and 'off' (both 0) share a line in the printed
// list. The entries pair with the words by index, and the closing null of backup_words has no
// value here.
const int32_t backup_values[] = {0, 0, 1, 1, 2, 2, 3, 3};

// Eight words give four lines because backup_values holds four different values. Several tests
// compare standard error with this text, so a change to the words or values must be carried over
// here.
const char backup_list[] =
    "Valid arguments are:\n"
    "  - 'none', 'off'\n"
    "  - 'simple', 'never'\n"
    "  - 'existing', 'nil'\n"
    "  - 'numbered', 't'\n";

using child_process::captured;

// Runs body in a forked child named "install" (C locale) with its standard
// output and error captured; a body that returns exits with status 0.
captured run_in_child(const std::function<void()>& body) {
  // The name is recorded inside the child, so the expected reports begin with "install: " while
  // the test process keeps its own state. The captures are by reference, which works because run
  // has finished before this function returns.
  return child_process::run([&] {
    record_program_name("install");
    body();
  });
}

// The result is an index and not a value: "of" gives 1 for 'off', although 'none' at index 0 has
// the same value.
ptrdiff_t match_backup(const char* argument) {
  return match_keyword(argument, backup_words, backup_values, sizeof backup_values[0]);
}

// "ne" begins only 'never', so it gives 3. "n" begins 'none', 'never', 'nil' and 'numbered', whose
// values 0, 1, 2 and 3 differ, so it gives -2, as does the empty text, which begins every word.
// "numbered-x" is longer than the word it resembles and gives -1.
TEST(KeywordTest, BackupWordsAndTheirAbbreviations) {
  struct {
    const char* argument;
    ptrdiff_t index;
  } cases[] = {
      {"ni", 5},  {"ne", 3},   {"n", -2},       {"t", 7},          {"numbered-x", -1},
      {"no", 0},  {"of", 1},   {"s", 2},        {"e", 4},          {"nu", 6},
      {"", -2},   {"none", 0}, {"numbered", 6}, {"existingx", -1}, {"x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(match_backup(c.argument), c.index) << c.argument;
}

TEST(KeywordTest, SynonymsAreNotAmbiguousAndExactMatchesWin) {
  const char* const words[] = {"alpha", "alphabet", "beta", "betamax", "bet", nullptr};
  const int32_t values[] = {1, 1, 2, 3, 4};
  struct {
    const char* argument;
    // False passes a null table, so no two words count as synonyms.
    bool with_values;
    ptrdiff_t index;
  } cases[] = {
      {"alp", true, 0},      // only synonyms: the first of them
      {"alphab", true, 1},   // only one word
      {"alp", false, -2},    // without values every pair differs
      {"bet", true, 4},      // exact, though two earlier words begin with it
      {"bet", false, 4},
      {"beta", true, 2},
      {"betam", true, 3},
      {"b", true, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_keyword(c.argument, words, c.with_values ? values : nullptr, sizeof values[0]),
              c.index)
        << c.argument << " " << c.with_values;
  }
}

TEST(KeywordTest, ListGroupsSynonymsOnOneLine) {
  captured run = run_in_child(
      [] { list_valid_keywords(backup_words, backup_values, sizeof backup_values[0]); });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, backup_list);
  // The list belongs on standard error alone; standard output must stay empty for a program's real
  // results.
  EXPECT_EQ(run.out, "");
}

// A quote inside a word is printed with a backslash before it. The doubled backslash in the
// expected literal stands for that single one.
TEST(KeywordTest, ListWithoutValuesPutsEveryWordOnItsOwnLine) {
  const char* const words[] = {"a", "it's", nullptr};
  captured run = run_in_child([&] { list_valid_keywords(words, nullptr, 0); });
  EXPECT_EQ(run.err, "Valid arguments are:\n  - 'a'\n  - 'it\\'s'\n");
}

TEST(KeywordTest, ReportsQuoteArgumentAndContext) {
  captured run = run_in_child([] {
    // Problem -2 selects the "ambiguous" wording and -1 on the next line the "invalid" one.
    report_bad_keyword("backup type", "n", -2);
    report_bad_keyword("$VERSION_CONTROL", "a b", -1);
  });
  EXPECT_EQ(run.err,
            "install: ambiguous argument 'n' for 'backup type'\n"
            "install: invalid argument 'a b' for '$VERSION_CONTROL'\n");
}

// Leaves a mark on standard error and a status of 1, so a test can tell both that the action ran
// and that it ran after the list.
void usage_exit() {
  fputs("usage hint\n", stderr);
  exit(1);
}
// Comes back to match_keyword_or_die, which then has to return -1 itself.
void returning_action() {}

TEST(KeywordTest, OrDieReportsListsAndRunsTheFailureAction) {
  captured run = run_in_child([] {
    match_keyword_or_die("backup type", "numbered-x", backup_words, backup_values,
                         sizeof backup_values[0], usage_exit);
    // Had the action returned, this line would end up in run.err and break the exact comparison
    // below.
    fputs("not reached\n", stderr);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("install: invalid argument 'numbered-x' for 'backup type'\n") +
                         backup_list + "usage hint\n");
}

TEST(KeywordTest, OrDieReturnsTheIndexOrMinusOneAfterAReturningAction) {
  captured run = run_in_child([] {
    ptrdiff_t good = match_keyword_or_die("backup type", "ni", backup_words, backup_values,
                                          sizeof backup_values[0], usage_exit);
    // match_keyword reports "n" as -2, but the caller sees -1 for either kind of failure.
    ptrdiff_t bad = match_keyword_or_die("backup type", "n", backup_words, backup_values,
                                         sizeof backup_values[0], returning_action);
    printf("%td %td\n", good, bad);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "5 -1\n");
  EXPECT_EQ(run.err, std::string("install: ambiguous argument 'n' for 'backup type'\n") +
                         backup_list);
}

TEST(KeywordTest, DefaultFailureActionExitsWithTheFailureStatus) {
  captured run = run_in_child([] {
    // Set in the child only, so the other tests keep the default status.
    failure_status = 3;
    match_keyword_or_die("backup type", "q", backup_words, backup_values,
                         sizeof backup_values[0], usage_failure_action);
  });
  EXPECT_EQ(run.status, 3);
}

// A word in a heap block of exactly its size, so over-reads are caught.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  // The extra byte copies the terminator that c_str() supplies.
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// The seed is fixed, so a failing round comes back on the next run. Few letters and short words
// make duplicates and shared beginnings frequent.
TEST(KeywordTest, RandomTablesAndArgumentsAgreeWithTheMatchingRule) {
  std::mt19937 random(20261231);
  // The bytes 0x80 and 0xff are negative where plain char is signed, which exercises comparisons
  // of such characters.
  const char alphabet[] = "ab\x80\xff-";
  auto random_word = [&](size_t max_length) {
    std::string word(random() % (max_length + 1), 'a');
    // The subtraction leaves out the terminator of alphabet, so no word contains an embedded zero
    // byte.
    for (char& c : word) c = alphabet[random() % (sizeof alphabet - 1)];
    return word;
  };
  for (int round = 0; round < 20000; round++) {
    size_t count = 1 + random() % 6;
    // Owns the blocks that words points into. Growing the vector moves the owners but not the
    // blocks, so the raw pointers stay valid.
    std::vector<std::unique_ptr<char[]>> owned;
    std::vector<const char*> words;
    std::vector<uint8_t> values;
    for (size_t i = 0; i < count; i++) {
      owned.push_back(exact_copy(random_word(4)));
      words.push_back(owned.back().get());
      values.push_back(static_cast<uint8_t>(random() % 3));
    }
    words.push_back(nullptr);
    std::string argument = random_word(5);
    // About half of the rounds take up to three leading characters of a listed word; purely random
    // arguments would seldom match. A word of three characters or fewer can be taken whole, giving
    // an exact match.
    if (random() % 2) argument = std::string(words[random() % count]).substr(0, random() % 4);
    auto arg = exact_copy(argument);
    bool use_values = random() % 4 != 0;
    ptrdiff_t result = match_keyword(arg.get(), words.data(), use_values ? values.data() : nullptr,
                                     1);

    // The rule: an exact word wins; else one word, or words of one value,
    // that begin with the argument; else ambiguous or no match.
    std::vector<size_t> prefixed;
    ptrdiff_t exact = -1;
    for (size_t i = 0; i < count; i++) {
      std::string word = words[i];
      if (word.compare(0, argument.size(), argument) != 0 || word.size() < argument.size())
        continue;
      // A random table can hold the same word twice; the lowest index is the expected one.
      if (word == argument && exact < 0) exact = static_cast<ptrdiff_t>(i);
      prefixed.push_back(i);
    }
    SCOPED_TRACE(argument);
    if (exact >= 0) {
      EXPECT_EQ(result, exact);
    } else if (prefixed.empty()) {
      EXPECT_EQ(result, -1);
    } else {
      // Without values this starts as false, so two or more candidates are ambiguous even when
      // they are spelled alike.
      bool one_value = use_values;
      for (size_t i : prefixed) one_value = one_value && values[i] == values[prefixed[0]];
      if (prefixed.size() == 1 || one_value) {
        EXPECT_EQ(result, static_cast<ptrdiff_t>(prefixed[0]));
      } else {
        EXPECT_EQ(result, -2);
      }
    }
  }
}

}  // namespace
