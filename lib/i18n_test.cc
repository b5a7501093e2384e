// SPDX-License-Identifier: MIT
#include "lib/i18n.h"

#include <dlfcn.h>
#include <errno.h>
#include <error.h>
#include <getopt.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/shim_rerun.h"

namespace {

// Runs body in a child that starts as a program does: the setup not yet
// made, in the C locale, with LC_ALL=locale in the environment.
template <typename Body>
child_process::captured in_fresh_program(const char* locale, Body body) {
  // The body's return value becomes the child's exit status, so a distinct number for each check
  // shows which one failed.
  return child_process::run([&]() -> int {
    // The child inherits the parent's flag, which an earlier test may have set; left true, it
    // would make need_locale do nothing.
    locale_ready = false;
    setlocale(LC_ALL, "C");
    // GNU gettext lets LANGUAGE override the locale's own choice of catalogue, so a value from the
    // tester's environment could change the messages.
    unsetenv("LANGUAGE");
    setenv("LC_ALL", locale, 1);
    return body();
  });
}

TEST(LocaleSetup, NeedLocaleReadsTheEnvironmentOnceAndKeepsErrno) {
  // An unknown locale makes setlocale fail and set errno itself.
  for (const char* locale : {"C.UTF-8", "xx_XX.UTF-8"}) {
    auto run = in_fresh_program(locale, [&] {
      // A value the setup has no cause to set, so finding it afterwards shows that errno was
      // restored.
      errno = EDOM;
      need_locale();
      if (errno != EDOM) return 10;
      if (!locale_ready) return 11;
      // When setlocale fails it leaves the locale as it was, so the unknown name is expected to
      // end in "C".
      if (strcmp(setlocale(LC_CTYPE, nullptr), strcmp(locale, "C.UTF-8") == 0 ? "C.UTF-8" : "C"))
        return 12;
      // A null argument only queries the domain. It has to be set for the unknown locale too, as
      // the setup goes on after setlocale fails.
      if (strcmp(textdomain(nullptr), MARL_TEXT_DOMAIN) != 0) return 13;
      // Once only: a later call leaves a locale the program chose alone.
      setlocale(LC_ALL, "C");
      // LC_ALL in the environment still names the tested locale, so with C.UTF-8 a second setup
      // would move LC_CTYPE away from "C" and give status 14.
      need_locale();
      return strcmp(setlocale(LC_CTYPE, nullptr), "C") == 0 ? 0 : 14;
    });
    EXPECT_EQ(run.status, 0) << locale << ": " << run.err;
  }
}

TEST(LocaleSetup, TranslationSetsUpFirst) {
  auto run = in_fresh_program("C.UTF-8", [] {
    const char* text = _("memory exhausted");
    return locale_ready && strcmp(text, "memory exhausted") == 0 ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
}

TEST(LocaleSetup, OnlyBytesOutsideAsciiClassifyInTheLocale) {
  auto run = in_fresh_program("C.UTF-8", [] {
    if (!locale_isblank(' ') || !locale_isblank('\t') || locale_isblank('5')) return 1;
    if (!locale_isspace('\n') || locale_isspace('x')) return 2;
    // The calls so far passed ASCII bytes only, so the setup must not have run yet.
    if (locale_ready) return 3;
    // In UTF-8 the lone byte 0xa0 is no complete character and so no space; what matters is that
    // asking sets the locale up.
    if (locale_isspace(0xa0)) return 4;
    return locale_ready ? 0 : 5;
  });
  EXPECT_EQ(run.status, 0);
  // A new child is needed because the last one ended with the setup made. The classification
  // stands left of &&, so it runs before the flag is read.
  run = in_fresh_program("C.UTF-8", [] { return !locale_isblank(0x85) && locale_ready ? 0 : 1; });
  EXPECT_EQ(run.status, 0);
}

TEST(LocaleSetup, ErrorSetsUpBeforeItPrints) {
  auto run = in_fresh_program("C.UTF-8", [] {
    program_invocation_name = const_cast<char*>("prog");
    defer_locale_setup();
    // Status 0 makes error() return instead of exiting, so the flag can be checked after the
    // message.
    error(0, ENOENT, "%s", "name");
    return locale_ready ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "prog: name: No such file or directory\n");
}

const option long_options[] = {
    {"verbose", no_argument, nullptr, 'v'},
    {"mode", required_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

TEST(LocaleSetup, OptionPassSetsUpOnlyForAComplaintAndLeavesTheVector) {
  struct option_case {
    std::vector<std::string> args;
    bool complains;
  };
  // A vector longer than the pass copies on the stack (40 operands), with
  // and without a complaint at its end.
  std::vector<std::string> many(41, "operand");
  // The program name, 40 operands and the closing null make 42 pointers, more than the 32 that fit
  // in the stack copy.
  many[0] = "prog";
  std::vector<std::string> many_bad = many;
  many_bad.push_back("-x");
  // After "--" the word "-x" is an operand and draws no complaint. "-m" at the end lacks its
  // argument, "--verb" passes as an abbreviation but "--bogus" is unknown, and "--verbose" takes
  // no value.
  const option_case cases[] = {
      {many, false},
      {many_bad, true},
      {{"prog", "a", "-v", "--mode=7", "b"}, false},
      {{"prog", "a", "--", "-x"}, false},
      {{"prog", "a", "-x"}, true},
      {{"prog", "a", "b", "-m"}, true},
      {{"prog", "--verb", "--bogus"}, true},
      {{"prog", "--verbose=1"}, true},
  };
  for (const option_case& c : cases) {
    auto run = in_fresh_program("C.UTF-8", [&] {
      std::vector<char*> argv;
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      // Copied before the null is added, so its size is the argument count.
      std::vector<char*> before = argv;
      argv.push_back(nullptr);
      prepare_option_diagnostics(static_cast<int>(before.size()), argv.data(), "vm:",
                                 long_options);
      // Compares pointers, so a mere change of order shows: getopt_long run on argv itself could
      // move "-v" in front of the operand "a".
      for (size_t i = 0; i < before.size(); ++i)
        if (argv[i] != before[i]) return 1;
      // The pass turns opterr off while it runs; 1 is the C library's initial value, which must be
      // back afterwards.
      if (optind != 0 || opterr != 1) return 2;
      return locale_ready == c.complains ? 0 : 3;
    });
    EXPECT_EQ(run.status, 0) << c.args.back();
    // The pass itself has to stay silent, even for the cases with a complaint.
    EXPECT_EQ(run.err, "") << c.args.back();
  }
}

// With the allocation fake (tests/fakes/alloc_fault.cc): no memory for the
// copy of a vector too long for the stack sets the locale up at once, as a
// complaint would.
class I18nShimChild : public testing::Test {
 protected:
  void SetUp() override {
    if (!shim_rerun::in_shim_child()) GTEST_SKIP() << "run by I18nShim.* with the allocation fake";
    shim_rerun::keep_shim_to_this_process();
  }
};

TEST_F(I18nShimChild, NoMemoryForTheCopySetsTheLocaleUp) {
  // Looked up at run time, so the test program links without the fake; a null result means it was
  // not loaded.
  auto arm = reinterpret_cast<void (*)(const char*, long)>(
      dlsym(RTLD_DEFAULT, "alloc_fault_fail_next"));
  ASSERT_NE(arm, nullptr) << "the allocation fake is not loaded";
  static const option long_options[] = {{"verbose", no_argument, nullptr, 'v'},
                                        {nullptr, 0, nullptr, 0}};
  char prog[] = "prog", operand[] = "a";
  // The 40 words and the zero-filled last slot make 41 pointers, enough to send the copy to
  // malloc.
  char* argv[41] = {prog};
  for (int i = 1; i < 40; ++i) argv[i] = operand;
  // Something earlier in this process may have made the setup, and then the check below would
  // prove nothing.
  locale_ready = false;
  optind = 1;
  // Armed directly before the call, so that no unrelated allocation comes between.
  arm("malloc", 1);
  prepare_option_diagnostics(40, argv, "v", long_options);
  // These arguments hold no option to complain about, so only the failed copy can have set the
  // locale up.
  EXPECT_TRUE(locale_ready);
  EXPECT_EQ(optind, 0);
  EXPECT_EQ(argv[1], operand);
}

TEST(I18nShim, RunningOutOfMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer replaces the allocator that the allocation fake wraps";
#endif
  if (shim_rerun::shim_path("alloc_fault").empty()) GTEST_SKIP() << "the allocation fake is not built";
  // Runs the child tests again with the fake loaded; 0 means that they passed.
  EXPECT_EQ(shim_rerun::run("I18nShimChild.*", "", "alloc_fault"), 0);
}

}  // namespace
