// SPDX-License-Identifier: MIT
#include "src/copy/options.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/support/coverage_flush.h"

namespace {

// Stores a number into an enumeration field, also one outside its values.
template <typename T>
void store(T* field, uint32_t value) {
  static_assert(sizeof(T) == sizeof value);
  memcpy(field, &value, sizeof value);
}

TEST(CopyOptions, InitClearsEverything) {
  copy_options co;
  memset(static_cast<void*>(&co), 0xa5, sizeof co);  // garbage that init must clear
  init_copy_options(&co);
  EXPECT_EQ(co.backup_type, BACKUP_NONE);
  EXPECT_EQ(co.sparse_mode, 0);
  EXPECT_EQ(co.reflink_mode, REFLINK_NEVER);
  EXPECT_FALSE(co.preserve_timestamps);
  EXPECT_FALSE(co.preserve_context);
  EXPECT_FALSE(co.verbose);
  EXPECT_EQ(co.context_handle, nullptr);
}

// A record with valid choices: holes where the source has them, cloning
// where the file system allows it.
copy_options usable_options() {
  copy_options co;
  init_copy_options(&co);
  co.sparse_mode = SPARSE_AUTO;
  co.reflink_mode = REFLINK_AUTO;
  return co;
}

TEST(CopyOptions, CloningAlwaysNeedsAutomaticHoles) {
  copy_options co = usable_options();
  co.reflink_mode = REFLINK_ALWAYS;
  co.sparse_mode = SPARSE_AUTO;
  valid_options(&co);  // does not abort; any other hole handling does (below)
}

TEST(CopyOptionsDeathTest, EachInvariantNamesItself) {
  struct broken {
    void (*spoil)(copy_options*);
    const char* text;
  };
  const broken table[] = {
      {[](copy_options* co) { store(&co->backup_type, 4); },
       "VALID_BACKUP_TYPE \\(co->backup_type\\)"},
      {[](copy_options* co) { co->sparse_mode = (sparse_type)0; },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {[](copy_options* co) { co->sparse_mode = (sparse_type)4; },
       "VALID_SPARSE_MODE \\(co->sparse_mode\\)"},
      {[](copy_options* co) { co->reflink_mode = (reflink_type)3; },
       "VALID_REFLINK_MODE \\(co->reflink_mode\\)"},
      {[](copy_options* co) {
         co->reflink_mode = REFLINK_ALWAYS;
         co->sparse_mode = SPARSE_NEVER;
       },
       "! \\(co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO\\)"},
  };
  for (const broken& b : table) {
    SCOPED_TRACE(b.text);
    copy_options co = usable_options();
    b.spoil(&co);
    EXPECT_DEATH(
        {
          test_support::dump_coverage_on_abort();
          valid_options(&co);
        },
        std::string("src/copy/options.cc:[0-9]+: valid_options: Assertion `") + b.text +
                     "' failed\\.");
  }
  // Order: the first broken invariant is the one reported.
  copy_options co = usable_options();
  store(&co.backup_type, 9);
  co.sparse_mode = (sparse_type)9;
  EXPECT_DEATH(
      {
        test_support::dump_coverage_on_abort();
        valid_options(&co);
      },
      "VALID_BACKUP_TYPE");
}

}  // namespace
