// SPDX-License-Identifier: MIT
// End-to-end: random argument vectors (known and unknown options, missing
// arguments, odd and huge names with control characters and invalid UTF-8,
// modes and owners of any bytes). Every run ends with status 0 or 1 and
// without a crash, and a usage or configuration error leaves every file as
// it was.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/install_fixture.h"

namespace {

using install_e2e::scratch;

// path -> a text of mode, size, inode and modification time.
std::map<std::string, std::string>* snapshot_target = nullptr;

// nftw takes a plain function pointer, so the callback can't capture anything and reaches the map
// through snapshot_target. That pointer refers to a local, so it is valid only during the walk,
// and two walks must not overlap. FTW_PHYS records a symbolic link itself instead of what it leads
// to. With inode and nanosecond time in the text, a file replaced by one of equal size still shows
// up as a difference.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  snapshot_target = &files;
  nftw(root.c_str(), [](const char* path, const struct stat* st, int, FTW*) -> int {
    (*snapshot_target)[path] = std::to_string(st->st_mode) + " " + std::to_string(st->st_size) +
                               " " + std::to_string(st->st_ino) + " " +
                               std::to_string(st->st_mtim.tv_sec) + "." +
                               std::to_string(st->st_mtim.tv_nsec);
    // A nonzero result would end the walk early and leave the map incomplete.
    return 0;
  }, 32, FTW_PHYS);
  return files;
}

// All draws come from one engine, so an added, removed or reordered call to below() changes every
// argument vector after it.
struct generator {
  std::mt19937 random;
  explicit generator(unsigned seed) : random(seed) {}

  // Both bounds of the distribution are inclusive, hence n - 1. n must be at least 1, since 0
  // would wrap to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); }

  // A name that stays inside the working directory: never absolute, never
  // with a ".." component.
  std::string name() {
    static const std::vector<std::string> known = {"a", "b", "dir", "dir/", "sub/a", "new/x",
                                                   "f", ".", "-", "nofile", "dir/a", "x y"};
    if (below(3) == 0) return known[below(known.size())];
    static const char alphabet[] = "abcxyz-_.~ '\"\\$*?\t\n\x01\x1b\x7f";
    // About one name in five takes 250 to 5249 steps, the others 1 to 12. These are steps, not
    // bytes: the two-byte character adds two, and a slash drawn while the text is empty adds none.
    size_t length = below(5) == 0 ? 250 + below(5000) : 1 + below(12);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      switch (below(12)) {
        case 0: text += static_cast<char>(0x80 + below(0x80)); break;  // stray UTF-8 bytes
        case 1: text += "\xc3\xa9"; break;                              // valid UTF-8
        case 2: if (!text.empty()) text += '/'; break;
        // The - 1 keeps the literal's terminating zero byte out of the draw.
        default: text += alphabet[below(sizeof alphabet - 1)];
      }
    }
    while (!text.empty() && text[0] == '/') text.erase(0, 1);
    // Reached, for example, when the length is 1 and the only step drew a slash.
    if (text.empty()) text = "n";
    return text;
  }

  // Any bytes (no zero byte): for modes, owners, suffixes and contexts.
  std::string bytes() {
    static const std::vector<std::string> known = {"644", "u+x", "4755", "a=rX", "root", "0",
                                                   "4294967295", "4294967296", "nobody", "t",
                                                   "numbered", "none", "", "~", "-1", "0x1"};
    if (below(2) == 0) return known[below(known.size())];
    std::string text;
    // Zero is a possible length, so an empty value can come from here as well as from the list.
    size_t length = below(10);
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(1 + below(255));
    return text;
  }

  std::vector<std::string> argv() {
    static const std::vector<std::string> flags = {
        "-b", "-c", "-C", "-s", "-D", "-d", "-p", "-T", "-v", "-Z", "--compare", "--directory",
        "--preserve-timestamps", "--preserve-context", "--strip", "--verbose", "--backup",
        "--context", "--no-target-directory", "-q", "--bogus", "--", "-", "--pre", "-bcCv",
        "--help", "--version"};
    static const std::vector<std::string> with_argument = {
        "-g", "-m", "-o", "-t", "-S", "--group", "--mode", "--owner", "--suffix",
        "--target-directory", "--strip-program"};
    static const std::vector<std::string> glued = {"--backup=", "--context=", "--mode=",
                                                   "--owner=", "--group=", "-m", "-o", "-S"};
    std::vector<std::string> args;
    size_t count = below(9);
    for (size_t i = 0; i < count; ++i) {
      // Draws 3, 4 and 5 fall to the default, so about half of the steps add an operand name.
      switch (below(6)) {
        case 0: args.push_back(flags[below(flags.size())]); break;
        case 1: args.push_back(with_argument[below(with_argument.size())]);
                // One time in four the value is left out, so the option takes whatever follows as
                // its argument, or has none at the end of the vector.
                if (below(4) != 0) args.push_back(below(2) ? bytes() : name());
                break;
        case 2: args.push_back(glued[below(glued.size())] + bytes()); break;
        default: args.push_back(name());
      }
    }
    // Never a name that reaches outside the scratch directory.
    for (auto& a : args) {
      // bytes() can begin with a slash, and its result may follow an option such as -t: "/x"
      // becomes "rel/x".
      if (!a.empty() && a[0] == '/') a = "rel" + a;
      // Each pass removes one dot, so the loop ends: "..." becomes "_.." and then "__.".
      for (size_t at; (at = a.find("..")) != std::string::npos;) a.replace(at, 2, "_.");
      for (size_t at; (at = a.find(std::string(1, '\0'))) != std::string::npos;) a.erase(at, 1);
    }
    return args;
  }
};

// Brackets keep argument borders and empty arguments visible: "-m" and a lone newline print as "
// [-m] [\x0a]".
std::string shown(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    text += " [";
    // Unsigned, so that a byte such as 0x80 prints as two hex digits and not as a sign-extended
    // int.
    for (unsigned char c : a) {
      if (c >= 0x20 && c < 0x7f) text += static_cast<char>(c);
      else { char hex[8]; snprintf(hex, sizeof hex, "\\x%02x", c); text += hex; }
    }
    text += "]";
  }
  return text;
}

// The usage hint counts anywhere in the output, but the listed messages only at its very start,
// where no earlier operand has reported anything. A message that matches neither leaves the run
// without the check for untouched files.
bool is_configuration_error(const std::string& err) {
  static const char* const fatal[] = {
      "install: invalid mode ", "install: invalid user ", "install: invalid group ",
      "install: multiple target directories specified",
      "install: target directory not allowed when installing a directory",
      "install: the strip option may not be used when installing a directory",
      "install: cannot combine --target-directory", "install: failed to access ",
      "install: target ", "install: cannot set target context"};
  if (err.find(install_e2e::try_help) != std::string::npos) return true;
  for (const char* prefix : fatal)
    if (err.compare(0, strlen(prefix), prefix) == 0) return true;
  return false;
}

TEST(InstallRandomInput, AnyArgumentVector) {
  scratch dir(true);
  e2e::run_options options;
  options.env = {"PATH=/nonexistent-marl"};  // no strip program can ever be found
  if (e2e::is_root()) options = install_e2e::as_nobody(options);

  // The fixed seed repeats the same vectors on each execution with the same standard library, so a
  // reported failure can be reproduced.
  generator gen(20261231);
  const int runs = 400;
  for (int i = 0; i < runs; ++i) {
    // The tree is rebuilt at runs 0, 50, ... 350. In between, each run meets what the earlier ones
    // left behind.
    if (i % 50 == 0) {
      // The star stands outside the quotes so that the shell expands it, and -f makes an empty
      // match succeed.
      ASSERT_EQ(system(("rm -rf '" + dir.path + "'/*").c_str()), 0);
      e2e::write_file(dir / "a", "A");
      e2e::write_file(dir / "b", "B");
      e2e::write_file(dir / "f", "F");
      e2e::write_file(dir / "-", "dash");
      mkdir((dir / "dir").c_str(), 0755);
      mkdir((dir / "sub").c_str(), 0755);
      e2e::write_file(dir / "sub/a", "SA");
      if (e2e::is_root()) {
        // The set-up creates these files as root while install runs as nobody, who needs to own
        // the tree to write in it.
        ASSERT_EQ(system(("chown -R nobody:nogroup '" + dir.path + "'").c_str()), 0);
      }
    }
    std::vector<std::string> args = gen.argv();
    auto before = snapshot(dir.path);
    auto r = dir.install(args, options);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << shown(args) << "\n" << r.err;
    // A sanitizer report need not show in the status: AddressSanitizer can exit with 1, and
    // UndefinedBehaviorSanitizer by default prints "runtime error" and carries on.
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << shown(args) << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << shown(args) << "\n" << r.err;
    if (r.status == 1 && r.err.empty()) {
      ADD_FAILURE() << "a failure without a diagnostic:" << shown(args);
    }
    // Other failures are not compared, because operands before the failing one may already have
    // been installed.
    if (is_configuration_error(r.err)) {
      EXPECT_EQ(snapshot(dir.path), before) << "files touched before the error:" << shown(args)
                                            << "\n" << r.err;
    }
  }
}

}  // namespace
