// SPDX-License-Identifier: MIT
// match_keyword_or_die without a failure action: the report and the list of
// valid words are printed and -1 comes back.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include "lib/diagnostics.h"
#include "lib/keyword.h"
#include "tests/support/child_process.h"

namespace {

const char* const answer_words[] = {"yes", "always", "no", nullptr};
const int32_t answer_values[] = {1, 1, 0};

TEST(KeywordFault, NoFailureActionReturnsMinusOneAfterTheReport) {
  child_process::captured run = child_process::run([] {
    record_program_name("prog");
    ptrdiff_t result = match_keyword_or_die("answer", "maybe", answer_words, answer_values,
                                            sizeof answer_values[0], nullptr);
    printf("%td\n", result);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "-1\n");
  EXPECT_EQ(run.err,
            "prog: invalid argument 'maybe' for 'answer'\n"
            "Valid arguments are:\n"
            "  - 'yes', 'always'\n"
            "  - 'no'\n");
}

}  // namespace
