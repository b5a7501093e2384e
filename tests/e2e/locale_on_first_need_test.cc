// SPDX-License-Identifier: MIT
// The locale and the message catalogue are set up only when a program first
// needs them: everything a run prints or answers is the same as when they
// are set up before main (the eager_locale double), in the C, C.UTF-8,
// de_DE.UTF-8 and de_DE.ISO-8859-1 locales; a run that neither prints nor
// compares by collation opens no locale file; invisible format characters
// in names reach the terminal escaped.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/made_locale.h"

namespace {

// The directory of the locales made for tests (LOCPATH).
std::string locale_dir() { return std::string(MARL_TEST_BIN_DIR) + "/locales"; }

// The names in dir, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory with a source file f, a directory d and a file whose
// name holds a byte outside ASCII.
struct fixture : e2e::temp_dir {
  fixture() {
    e2e::write_file(*this / "f", "data\n");
    e2e::write_file(*this / "caf\xe9", "data\n");
    mkdir((*this / "d").c_str(), 0755);
  }
};

e2e::run_result run_in(const std::string& dir, const std::string& locale,
                       const std::vector<std::string>& argv, bool eager,
                       const std::string& stdout_path = "") {
  e2e::run_options options;
  options.cwd = dir;
  options.env = {"LC_ALL=" + locale, "LOCPATH=" + locale_dir()};
  options.stdout_path = stdout_path;
  if (eager) options.preload = e2e::fake("eager_locale");
  const std::string program = argv[0] == "install" ? "install" : argv[0] == "[" ? "[" : "test";
  return e2e::run(e2e::bin(program), argv, options);
}

struct compared_case {
  std::vector<std::string> argv;
  std::string stdout_path;  // e.g. /dev/full, for the closing check's report
};

const compared_case compared_cases[] = {
    {{"install", "--bogus", "f", "g"}, ""},
    {{"install", "f", "g", "-m"}, ""},
    {{"install", "-x"}, ""},
    {{"install", "nosuch", "g"}, ""},
    {{"install", "-v", "f", "d/g"}, ""},
    {{"install", "-v", "caf\xe9", "d"}, ""},
    {{"install", "-v", "f", "a\xe2\x80\xae" "b"}, ""},
    {{"install", "-m", "bogus", "f", "g"}, ""},
    {{"install", "--backup=bogus", "f", "g"}, ""},
    {{"install", "-o", "\xa0" "0", "f", "g"}, ""},
    {{"install", "-d", "-v", "d/n\xc3\xa9/x"}, ""},
    {{"install", "f", "g"}, ""},
    {{"install", "-v", "f", "h"}, "/dev/full"},
    {{"install", "--help"}, ""},
    {{"install", "--version"}, ""},
    {{"test", "1", "-lt", "x"}, ""},
    {{"test", "\xa0" "5", "-eq", "5"}, ""},
    {{"test", "5\xa0", "-eq", "5"}, ""},
    {{"test", "\xc2\xa0" "5", "-eq", "5"}, ""},
    {{"test", " 5\t", "-eq", "5"}, ""},
    {{"test", "a", "-a"}, ""},
    {{"test", "-t", "x\xe9"}, ""},
    {{"test", "-f", "f"}, ""},
    {{"test", "caf\xe9", "=", "caf\xe9"}, ""},
    {{"test", "a", "<", "B"}, ""},
    {{"test", "\xc3\xa9", ">", "f"}, ""},
    {{"test", "\xe9", "<", "f"}, ""},
    {{"[", "x"}, ""},
    {{"[", "--help"}, ""},
    {{"[", "--version"}, "/dev/full"},
};

// Runs every case in locale with the setup on first need and with the
// setup before main, and compares the runs.
void expect_runs_match_in(const std::string& locale) {
  for (const compared_case& c : compared_cases) {
    fixture lazy_dir, eager_dir;
    e2e::run_result lazy = run_in(lazy_dir.path, locale, c.argv, false, c.stdout_path);
    e2e::run_result eager = run_in(eager_dir.path, locale, c.argv, true, c.stdout_path);
    std::string what = locale + ": " + c.argv[0] + " " + c.argv[1];
    EXPECT_EQ(lazy.status, eager.status) << what;
    EXPECT_EQ(lazy.out, eager.out) << what;
    EXPECT_EQ(lazy.err, eager.err) << what;
    EXPECT_EQ(names_in(lazy_dir.path), names_in(eager_dir.path)) << what;
  }
}

TEST(LocaleOnFirstNeed, EveryRunMatchesTheSetupBeforeMain) {
  for (const char* locale : {"C", "C.UTF-8"}) expect_runs_match_in(locale);
}

// The German texts of the C library's own catalogue, the German collation
// order, and a single-byte character set.
TEST(LocaleOnFirstNeed, EveryRunMatchesTheSetupBeforeMainInGermanLocales) {
  for (const char* charset : {"UTF-8", "ISO-8859-1"}) {
    test_support::locale_place place = test_support::made_locale("de_DE", charset);
    if (!place.why_not.empty()) GTEST_SKIP() << place.why_not;
    expect_runs_match_in(std::string("de_DE.") + charset);
  }
}

// The C library's own German texts (option and system error messages) show
// that the comparison runs in a locale that changes what is printed.
TEST(LocaleOnFirstNeed, TheCLibraryTextsFollowTheLocale) {
  test_support::locale_place place = test_support::made_locale("de_DE", "UTF-8");
  if (!place.why_not.empty()) GTEST_SKIP() << place.why_not;
  fixture dir;
  e2e::run_result english = run_in(dir.path, "C", {"install", "nosuch", "g"}, false);
  e2e::run_result german = run_in(dir.path, "de_DE.UTF-8", {"install", "nosuch", "g"}, false);
  EXPECT_EQ(english.err, "install: cannot stat 'nosuch': No such file or directory\n");
  EXPECT_NE(german.err.find("'nosuch': "), std::string::npos) << german.err;
  EXPECT_EQ(german.err.find("No such file"), std::string::npos) << german.err;
}

// An invisible format character in a name is shown as its bytes in the -v
// line and in a diagnostic, in every locale.
TEST(LocaleOnFirstNeed, InvisibleFormatCharactersAreEscapedInMessages) {
  std::vector<std::string> locales = {"C", "C.UTF-8"};
  test_support::locale_place place = test_support::made_locale("de_DE", "UTF-8");
  if (place.why_not.empty()) locales.push_back("de_DE.UTF-8");
  for (const std::string& locale : locales) {
    fixture dir;
    e2e::run_result r =
        run_in(dir.path, locale, {"install", "-v", "f", "a\xe2\x80\xae" "b\xef\xbb\xbf"}, false);
    EXPECT_EQ(r.status, 0) << locale;
    EXPECT_EQ(r.out, "'f' -> 'a'$'\\342\\200\\256''b'$'\\357\\273\\277'\n") << locale;
    r = run_in(dir.path, locale, {"install", "\xe2\x81\xa6" "x", "g"}, false);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_NE(r.err.find(" ''$'\\342\\201\\246''x': "), std::string::npos) << locale << r.err;
  }
  if (!place.why_not.empty()) GTEST_SKIP() << "not in de_DE.UTF-8: " << place.why_not;
}

// The names of the files a traced run opened.
std::vector<std::string> opened_names(const std::string& trace) {
  std::vector<std::string> names;
  for (size_t at = trace.find('"'); at != std::string::npos; at = trace.find('"', at)) {
    size_t end = trace.find('"', at + 1);
    if (end == std::string::npos) break;
    names.push_back(trace.substr(at + 1, end - at - 1));
    at = trace.find('\n', end);
  }
  return names;
}

// Whether a name is one of the locale's files or a message catalogue.
bool is_locale_file(const std::string& name) {
  return name.find("/usr/lib/locale") == 0 || name.find(locale_dir()) == 0 ||
         name.find(".mo") != std::string::npos || name.find("gconv") != std::string::npos;
}

TEST(LocaleOnFirstNeed, ARunThatPrintsNothingOpensNoLocaleFile) {
  if (!e2e::have_tool("strace")) GTEST_SKIP() << "strace is missing (package strace)";
  std::vector<std::string> locales = {"C.UTF-8"};
  if (test_support::made_locale("de_DE", "UTF-8").why_not.empty()) locales.push_back("de_DE.UTF-8");
  // Whether the run needs the locale: it prints, or compares by collation.
  struct traced_case {
    std::vector<std::string> argv;
    bool needs_locale;
  };
  const traced_case cases[] = {
      {{"test", "-f", "f"}, false},
      {{"[", "5", "-eq", " 5", "]"}, false},
      {{"install", "f", "g"}, false},
      {{"install", "-m", "644", "-t", "d", "f"}, false},
      {{"test", "\xa0" "5", "-eq", "5"}, true},
      {{"install", "-v", "f", "h"}, true},
      {{"install", "nosuch", "g"}, true},
      {{"test", "a", "<", "b"}, true},
  };
  for (const std::string& locale : locales) {
    for (const traced_case& c : cases) {
      fixture dir;
      std::string trace = dir / "trace";
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2",
                                       "-o", trace, "--", e2e::bin(c.argv[0])};
      argv.insert(argv.end(), c.argv.begin() + 1, c.argv.end());
      e2e::run_options options;
      options.cwd = dir.path;
      options.env = {"LC_ALL=" + locale, "LOCPATH=" + locale_dir()};
      e2e::run_result r = e2e::run("/usr/bin/strace", argv, options);
      std::string text = e2e::read_file(trace);
      if (text.empty()) GTEST_SKIP() << "strace cannot trace here: " << r.err;
      std::vector<std::string> names = opened_names(text);
      bool opened = std::any_of(names.begin(), names.end(), is_locale_file);
      EXPECT_EQ(opened, c.needs_locale) << locale << ": " << c.argv[0] << " " << c.argv[1] << "\n"
                                  << text;
    }
  }
}

}  // namespace
