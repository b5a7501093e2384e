// SPDX-License-Identifier: MIT
// Locales made with localedef into a directory of the build tree the first
// time a test needs them, so that tests need not find them installed; a
// test selects one with LOCPATH set to made_locale_dir().
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace test_support {

// The directory that holds the made locales.
inline std::string made_locale_dir() { return std::string(MARL_TEST_BIN_DIR) + "/made-locales"; }

// Makes the locale name from the locale source and the character map
// charset unless it is there; false when it cannot be made (localedef or
// its sources are missing). Test programs running at once may make the
// same locale: each builds under its own name and moves it into place.
inline bool make_locale(const char* name, const char* source, const char* charset) {
  std::string dir = made_locale_dir();
  std::string target = dir + "/" + name;
  struct stat st;
  if (stat((target + "/LC_CTYPE").c_str(), &st) == 0) return true;
  mkdir(dir.c_str(), 0755);
  std::string building = target + ".new" + std::to_string(getpid());
  std::string make = "rm -rf '" + building + "'; localedef -i " + source + " -f " + charset +
                     " -c '" + building + "' >/dev/null 2>&1";
  if (system(make.c_str()) == -1) return false;
  // localedef may end with a warning status and still have made the locale.
  if (stat((building + "/LC_CTYPE").c_str(), &st) == 0) rename(building.c_str(), target.c_str());
  if (system(("rm -rf '" + building + "'").c_str()) == -1) return false;
  return stat((target + "/LC_CTYPE").c_str(), &st) == 0;
}

}  // namespace test_support
