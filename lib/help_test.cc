// SPDX-License-Identifier: MIT
#include "lib/help.h"
#include "lib/help_internal.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/build_settings.h"
#include "lib/diagnostics.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using child_process::captured;
using child_process::read_all;

// The version block printed into a string.
std::string version_text(const std::function<void(FILE*)>& print) {
  // The stream allocates and grows this buffer itself; the caller owns it afterwards and has to
  // free it.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  print(stream);
  // Closing flushes the stream and brings buffer and size up to date, so neither may be read
  // earlier.
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// The last, empty line is printed even when no authors line follows, so it belongs to the notices
// and not to the authors.
const char notices[] =
    "Copyright (C) 2026 the marlstone developers.\n"
    "Licence: the MIT licence <https://opensource.org/license/mit>.\n"
    "You may change and pass on this program under its terms.\n"
    "It comes with no warranty, as far as the law allows.\n"
    "\n";

// The package name and addresses are the build's settings (CMake cache
// variables), so the expected texts are made from them.
const std::string translation_line =
    std::string("Report any translation bugs to <") + translation_team_address + ">\n";

// Builds the untranslated block for the program name "install", with or without the one line that
// depends on the locale.
std::string ancillary_text(bool with_translation_line) {
  return std::string("\n") + package_name + " online help: <" + package_home_page + ">\n" +
         (with_translation_line ? translation_line : "") + "Full documentation <" +
         package_home_page + "install>\n"
         "or available locally via: info '(marlstone) install invocation'\n";
}

TEST(HelpTest, TryHelpLineNamesTheProgramAsInvoked) {
  captured run = child_process::run([] {
    // Recorded inside the child, so the name does not carry over into other tests.
    record_program_name("./install");
    print_try_help_line();
  });
  EXPECT_EQ(run.err, "Try './install --help' for more information.\n");
  EXPECT_EQ(run.out, "");
}

TEST(HelpTest, VersionBlockOfAProgramOfTheSuite) {
  captured run = child_process::run([] { print_suite_version("install"); });
  EXPECT_EQ(run.out, std::string("install (") + package_name + ") " + package_version + "\n" +
                         notices + "Written by the marlstone developers.\n");
}

// A text marked with a context is, untranslated, the text itself.
TEST(HelpTest, ContextMarkedTextsUntranslated) {
  EXPECT_STREQ(gettext_in_context(NP_("author", "the marlstone developers")),
               "the marlstone developers");
  EXPECT_STREQ(gettext_in_context(package_author), "the marlstone developers");
}

TEST(HelpTest, VersionBlockWithoutACommandName) {
  // The first nullptr leaves out the command name and its parentheses; the last one ends an empty
  // author list, so nothing follows the notices.
  std::string text = version_text(
      [](FILE* stream) { print_version_block(stream, nullptr, "Pkg", "2.0", nullptr); });
  EXPECT_EQ(text, std::string("Pkg 2.0\n") + notices);
}

TEST(HelpTest, AuthorsLineForEachNumberOfNames) {
  const char* const names[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", nullptr};
  // Indexed by the number of names given. Entries 10 and 11 are equal because reading stops at ten
  // names.
  const char* const lines[] = {
      "",
      "Written by A.\n",
      "Written by A and B.\n",
      "Written by A, B, and C.\n",
      "Written by A, B, C,\nand D.\n",
      "Written by A, B, C,\nD, and E.\n",
      "Written by A, B, C,\nD, E, and F.\n",
      "Written by A, B, C,\nD, E, F, and G.\n",
      "Written by A, B, C,\nD, E, F, G,\nand H.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, and I.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n",
      "Written by A, B, C,\nD, E, F, G,\nH, I, and others.\n",
  };
  for (size_t count = 0; count <= 11; count++) {
    // Room for eleven names and the closing null, the longest list the loop builds.
    const char* list[12];
    for (size_t i = 0; i < count; i++) list[i] = names[i];
    list[count] = nullptr;
    std::string text = version_text(
        [&](FILE* stream) { print_version_block_list(stream, "x", "P", "1", list); });
    EXPECT_EQ(text, std::string("x (P) 1\n") + notices + lines[count]) << count;
  }
  // The variadic form has a limit of its own while it gathers names, so the eleven-name case is
  // run through it as well.
  std::string eleven = version_text([&](FILE* stream) {
    print_version_block(stream, "x", "P", "1", "A", "B", "C", "D", "E", "F", "G", "H", "I",
                        "J", "K", nullptr);
  });
  EXPECT_EQ(eleven, std::string("x (P) 1\n") + notices + lines[11]);
}

TEST(HelpTest, VersionComesFromTheProjectVersion) {
  FILE* file = fopen(MARL_SOURCE_DIR "/CMakeLists.txt", "r");
  ASSERT_NE(file, nullptr);
  std::string text = read_all(file);
  const std::string marker = "project(marlstone VERSION ";
  size_t start = text.find(marker);
  ASSERT_NE(start, std::string::npos);
  start += marker.size();
  // The version runs from the marker to the next space or closing parenthesis: "VERSION 1.2.3)"
  // and "VERSION 1.2.3 LANGUAGES" both give "1.2.3".
  std::string version = text.substr(start, text.find_first_of(" )", start) - start);
  EXPECT_EQ(std::string(package_version), version);
}

// Prints the ancillary block for install with LC_MESSAGES set to locale.
captured ancillary_in(const char* locale, const char* locpath) {
  return child_process::run([=] {
    // The C library looks in LOCPATH when a locale is loaded, so it has to be set before setlocale
    // is called.
    if (locpath) setenv("LOCPATH", locpath, 1);
    if (!setlocale(LC_MESSAGES, locale)) {
      fprintf(stderr, "cannot select locale %s\n", locale);
      // Status 9 tells a missing locale from a wrong text: the C.UTF-8 test skips on it, while the
      // tests that require status 0 fail and show the message.
      _exit(9);
    }
    print_ancillary_info("install");
  });
}

TEST(HelpTest, AncillaryInfoInThePosixLocaleHasTheTranslationLine) {
  captured run = ancillary_in("C", nullptr);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ancillary_text(true));
}

TEST(HelpTest, AncillaryInfoInANonEnglishLocaleHasTheTranslationLine) {
  captured run = ancillary_in("C.UTF-8", nullptr);
  if (run.status == 9) GTEST_SKIP() << "the C.UTF-8 locale is not installed";
  EXPECT_EQ(run.out, ancillary_text(true));
}

// An en_US.UTF-8 locale built with localedef into a temporary directory.
struct english_locale {
  // Members are initialised before the constructor body runs, so the directory's path is there
  // when the command is put together.
  test_support::scratch_dir scratch{"marl-locale"};
  std::string dir;
  // Empty when the locale was built; otherwise the reason, which the test gives for skipping.
  std::string why_not;
  english_locale() {
    if (access("/usr/share/i18n/locales/en_US", R_OK) != 0) {
      why_not = "the en_US locale source is missing (package locales)";
      return;
    }
    // Set only once the locale source is known to be there; the test hands it to the child as
    // LOCPATH.
    dir = scratch.path;
    // The output directory carries the name later given to setlocale, since LOCPATH is searched
    // for a directory of that name.
    std::string command = "localedef -i en_US -f UTF-8 " + dir + "/en_US.UTF-8 >/dev/null 2>&1";
    int status = system(command.c_str());
    struct stat st;
    // Success is judged by the built files and not by the status: localedef can exit with a
    // non-zero status after mere warnings and still write the locale.
    if (stat((dir + "/en_US.UTF-8/LC_MESSAGES").c_str(), &st) != 0) {
      why_not = "localedef could not build en_US.UTF-8 (status " + std::to_string(status) + ")";
    }
  }
};

TEST(HelpTest, AncillaryInfoInAnEnglishLocaleHasNoTranslationLine) {
  english_locale locale;
  if (!locale.why_not.empty()) GTEST_SKIP() << locale.why_not;
  // The locale object stays in scope until the child has finished, so its directory is still held
  // while the child loads from it.
  captured run = ancillary_in("en_US.UTF-8", locale.dir.c_str());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, ancillary_text(false));
}

}  // namespace
