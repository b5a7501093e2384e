// SPDX-License-Identifier: MIT
// A locale made with localedef for tests, into a directory of the build tree
// the first time a test needs it, to be used through LOCPATH: for behaviour
// that differs from the POSIX locale's, such as a collation order that is
// not the order of the bytes.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace test_support {

// What made_locale found: the directory to put in LOCPATH, or why there is
// none (the test then skips with that reason).
struct locale_place {
  std::string dir;
  std::string why_not;
};

// The locale source (as "de_DE") with the character set charset (as
// "UTF-8"), made as SOURCE.CHARSET under MARL_TEST_BIN_DIR/locales. Test
// programs running at once each make their own copy and the first one in
// place is kept.
inline locale_place made_locale(const std::string& source, const std::string& charset) {
  locale_place place;
  place.dir = std::string(MARL_TEST_BIN_DIR) + "/locales";
  std::string target = place.dir + "/" + source + "." + charset;
  struct stat st;
  if (stat((target + "/LC_COLLATE").c_str(), &st) == 0) return place;
  if (access(("/usr/share/i18n/locales/" + source).c_str(), R_OK) != 0) {
    place.why_not = "the " + source + " locale source is missing (package locales)";
    return place;
  }
  mkdir(place.dir.c_str(), 0755);
  std::string fresh = target + ".new" + std::to_string(getpid());
  std::string command = "localedef -i " + source + " -f " + charset + " " + fresh +
                        " >/dev/null 2>&1";
  int status = system(command.c_str());
  if (stat((fresh + "/LC_COLLATE").c_str(), &st) == 0 && rename(fresh.c_str(), target.c_str()) == 0)
    return place;
  (void)!system(("rm -rf '" + fresh + "'").c_str());
  if (stat((target + "/LC_COLLATE").c_str(), &st) != 0)
    place.why_not = "localedef could not make " + source + "." + charset + " (status " +
                    std::to_string(status) + ")";
  return place;
}

}  // namespace test_support
