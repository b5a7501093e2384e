// SPDX-License-Identifier: MIT
// The run-time loading of libselinux, with the SELinux stand-in of
// tests/fakes linked into this program (and exported): every function is
// taken from the process before the loaded library, the table is resolved
// once, and the selinuxfs check agrees with the library's own answer.
#include "src/security/selinux_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// The kernel's list of file systems, read from a descriptor through a
// buffer of 4096 bytes: the name after the last tab, or the whole line, is
// compared; a line is found across the buffer's end, at the end without a
// newline, and a line longer than the buffer is skipped whole.
TEST(SelinuxLibrary, ListOfFileSystemsNamesSelinuxfs) {
  const std::string filler = "nodev\tsysfs\n";
  std::string to_boundary(4096 - 7, 'x');  // "nodev\tselinuxfs" crosses byte 4096
  to_boundary.back() = '\n';
  std::string long_line = std::string(5000, 'y') + "\tselinuxfs\n";
  struct Case {
    const char* what;
    std::string text;
    bool names;
  } cases[] = {
      {"empty", "", false},
      {"a usual list", filler + "\text4\nnodev\tselinuxfs\nnodev\tproc\n", true},
      {"no tab", "selinuxfs\n", true},
      {"last line without its newline", filler + "nodev\tselinuxfs", true},
      {"another name", filler + "nodev\tselinuxfs2\nnodev\txselinuxfs\nselinux\n", false},
      {"a prefix only", "nodev\tselinuxf", false},
      {"across the buffer's end", to_boundary + "nodev\tselinuxfs\n" + filler, true},
      {"in a line longer than the buffer", long_line + filler, false},
      {"after a line longer than the buffer", long_line + "nodev\tselinuxfs\n", true},
      {"a long line that ends the list", filler + std::string(9000, 'z'), false},
  };
  for (const Case& c : cases) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(c.text.data(), 1, c.text.size(), file), c.text.size());
    ASSERT_EQ(fflush(file), 0);
    ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
    EXPECT_EQ(lists_selinuxfs(fileno(file)), c.names) << c.what;
    fclose(file);
  }
}

TEST(SelinuxLibrary, TakesEveryFunctionFromTheProcessFirstAndLoadsOnce) {
  const selinux_library* functions = selinux_library_functions();
  ASSERT_NE(functions, nullptr);
  EXPECT_EQ(selinux_library_functions(), functions);
  EXPECT_EQ(&selinux(), functions);
  // The stand-in's definitions (this program's) and, for the text
  // operations it leaves alone, the real library's: the same addresses this
  // program calls.
  EXPECT_EQ(functions->is_selinux_enabled, &::is_selinux_enabled);
  EXPECT_EQ(functions->freecon, &::freecon);
  EXPECT_EQ(functions->getcon, &::getcon);
  EXPECT_EQ(functions->getfilecon, &::getfilecon);
  EXPECT_EQ(functions->lgetfilecon, &::lgetfilecon);
  EXPECT_EQ(functions->fgetfilecon, &::fgetfilecon);
  EXPECT_EQ(functions->lsetfilecon, &::lsetfilecon);
  EXPECT_EQ(functions->fsetfilecon, &::fsetfilecon);
  EXPECT_EQ(functions->setfscreatecon, &::setfscreatecon);
  EXPECT_EQ(functions->mode_to_security_class, &::mode_to_security_class);
  EXPECT_EQ(functions->security_compute_create, &::security_compute_create);
  EXPECT_EQ(functions->selabel_open, &::selabel_open);
  EXPECT_EQ(functions->selabel_lookup, &::selabel_lookup);
  EXPECT_EQ(functions->context_new, &::context_new);
  EXPECT_EQ(functions->context_str, &::context_str);
  EXPECT_EQ(functions->context_type_get, &::context_type_get);
  EXPECT_EQ(functions->context_type_set, &::context_type_set);
  EXPECT_EQ(functions->context_free, &::context_free);
  // The stand-in is not the library's copy.
  void* library = dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_NE(reinterpret_cast<void*>(functions->is_selinux_enabled),
            dlsym(library, "is_selinux_enabled"));
  dlclose(library);
}

TEST(SelinuxLibrary, EnabledFollowsTheStandInsAnswer) {
  unsetenv("MARL_SELINUX_ENABLED");
  EXPECT_TRUE(selinux_enabled());
  setenv("MARL_SELINUX_ENABLED", "0", 1);
  EXPECT_FALSE(selinux_enabled());
  EXPECT_NE(selinux_library_functions(), nullptr) << "the functions stay usable";
  unsetenv("MARL_SELINUX_ENABLED");
}

// The library answers "enabled" only with a selinuxfs mounted, so the check
// may never say "none" then.
TEST(SelinuxLibrary, SelinuxfsCheckHoldsWheneverTheLibrarySaysEnabled) {
  void* library = dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  auto real_enabled = reinterpret_cast<int (*)()>(dlsym(library, "is_selinux_enabled"));
  ASSERT_NE(real_enabled, nullptr);
  bool enabled = real_enabled() > 0;
  dlclose(library);
  if (enabled) EXPECT_TRUE(selinuxfs_mounted());
  else if (selinuxfs_mounted()) GTEST_SKIP() << "a selinuxfs is mounted but SELinux is off";
}

}  // namespace
