// SPDX-License-Identifier: MIT
#include "src/install/report.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "lib/diagnostics.h"

namespace {

std::string line_for(const install_outcome& outcome, const char* backup) {
  testing::internal::CaptureStdout();
  print_debug_line("src", "dir/dest", outcome, backup);
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(DebugLine, PhrasesInTheirOrder) {
  record_program_name("install");
  const std::string start = "install: 'src' -> 'dir/dest': ";
  struct {
    install_outcome outcome;
    const char* backup;
    std::string phrases;
  } cases[] = {
      {{.method = COPY_CLONED}, nullptr, "cloned"},
      {{.method = COPY_IN_KERNEL}, nullptr, "copied in the kernel"},
      {{.method = COPY_HOLES}, nullptr, "copied hole by hole"},
      {{.method = COPY_READ_WRITE}, nullptr, "read and written"},
      {{.left_identical = true}, nullptr, "left alone as identical"},
      {{.left_identical = true, .relabeled = true}, nullptr, "left alone as identical, relabeled"},
      // A name that needs quoting is quoted as in diagnostics.
      {{.method = COPY_IN_KERNEL, .backed_up = true}, "dir/dest.~1~",
       "copied in the kernel, backed up to 'dir/dest.~1~'"},
      {{.method = COPY_READ_WRITE, .backed_up = true}, "dir/it's",
       "read and written, backed up to \"dir/it's\""},
      {{.method = COPY_CLONED, .backed_up = true, .stripped = true, .relabeled = true,
        .published = PUBLISHED_BY_RENAME},
       "dir/dest~", "cloned, backed up to 'dir/dest~', stripped, relabeled, published by rename"},
      {{.method = COPY_HOLES, .stripped = true, .published = PUBLISHED_BY_LINK}, nullptr,
       "copied hole by hole, stripped, published by link"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_for(c.outcome, c.backup), start + c.phrases + "\n");
}

}  // namespace
