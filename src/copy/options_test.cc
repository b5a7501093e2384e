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
  // Copying the bytes avoids converting an out-of-range number to the enumeration, which is
  // undefined for a type with no fixed underlying type.
  memcpy(field, &value, sizeof value);
}

TEST(CopyOptions, AValueStartsCleared) {
  const copy_options co;
  EXPECT_EQ(co.backup_type, BACKUP_NONE);
  EXPECT_FALSE(co.preserve_timestamps);
  EXPECT_FALSE(co.preserve_context);
  EXPECT_FALSE(co.verbose);
  EXPECT_EQ(co.context_handle, nullptr);
  valid_options(&co);  // does not abort
}

TEST(CopyOptionsDeathTest, ABackupTypeOutsideTheEnumerationNamesItself) {
  struct broken {
    void (*spoil)(copy_options*);
    // Part of a regular expression, hence the escaped parentheses; the space before them matches
    // the spelling in valid_options.
    const char* text;
  };
  // UINT32_MAX would pass an upper bound as -1 if compared signed; stored_value keeps it unsigned,
  // so it fails like 4.
  const broken table[] = {
      {[](copy_options* co) { store(&co->backup_type, 4); },
       "VALID_BACKUP_TYPE \\(co->backup_type\\)"},
      {[](copy_options* co) { store(&co->backup_type, UINT32_MAX); },
       "VALID_BACKUP_TYPE \\(co->backup_type\\)"},
  };
  for (const broken& b : table) {
    SCOPED_TRACE(b.text);
    copy_options co;
    b.spoil(&co);
    // The statement runs in a child process, so the abort ends only that child and the loop goes
    // on.
    EXPECT_DEATH(
        {
          test_support::dump_coverage_on_abort();
          valid_options(&co);
        },
        std::string("src/copy/options.cc:[0-9]+: valid_options: Assertion `") + b.text +
                     "' failed\\.");
  }
}

}  // namespace
