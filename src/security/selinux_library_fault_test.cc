// SPDX-License-Identifier: MIT
// The run-time loading of libselinux when it cannot be completed: the library
// missing, any one of its functions missing; loading it because a selinuxfs is
// mounted; and the selinuxfs check over substitute /proc files. The SELinux
// stand-in of tests/fakes is linked into this program (and exported) but
// libselinux is not, so the text operations come from the loaded library.
//
// The seam: this program defines dlsym, dlopen and statfs64 itself, forwarding
// to the C library's; a test makes dlsym answer null for one name (everywhere,
// or only when asked for the process's own copy), dlopen fail, or statfs
// report one directory as a selinuxfs (after failing with EINTR a few times). The
// AddressSanitizer build resolves its own interceptors through dlsym, so the
// tests skip there. Each case runs in a forked child: the loader's state is
// filled once per process.
#include "src/security/selinux_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

// The name dlsym answers null for (null: none), the name it answers null
// for with RTLD_DEFAULT only, and whether dlopen fails.
const char* volatile hidden_name;
const char* volatile hidden_in_process;
volatile bool dlopen_fails;
// The directory statfs reports as a selinuxfs, and the EINTR failures of
// statfs still to come.
const char* volatile selinuxfs_directory;
volatile int statfs_interruptions;

using dlsym_type = void* (*)(void*, const char*);
using dlopen_type = void* (*)(const char*, int);

template <typename F>
F real_function(const char* name) {
  void* address = dlvsym(RTLD_NEXT, name, "GLIBC_2.34");
  if (!address) address = dlvsym(RTLD_NEXT, name, "GLIBC_2.2.5");
  return reinterpret_cast<F>(address);
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* dlsym(void* handle, const char* name) {
  static dlsym_type real = real_function<dlsym_type>("dlsym");
  const char* hidden = hidden_name;
  if (hidden && strcmp(hidden, name) == 0) return nullptr;
  hidden = hidden_in_process;
  if (handle == RTLD_DEFAULT && hidden && strcmp(hidden, name) == 0) return nullptr;
  return real(handle, name);
}
int statfs64(const char* path, struct statfs64* status) {
  using statfs_type = int (*)(const char*, struct statfs64*);
  static statfs_type real = reinterpret_cast<statfs_type>(dlsym(RTLD_NEXT, "statfs64"));
  if (statfs_interruptions > 0) {
    statfs_interruptions = statfs_interruptions - 1;
    errno = EINTR;
    return -1;
  }
  const char* directory = selinuxfs_directory;
  if (directory && strcmp(directory, path) == 0) {
    memset(status, 0, sizeof *status);
    status->f_type = SELINUX_MAGIC;
    return 0;
  }
  return real(path, status);
}
void* dlopen(const char* file, int mode) {
  static dlopen_type real = real_function<dlopen_type>("dlopen");
  if (dlopen_fails) return nullptr;
  return real(file, mode);
}
}
#endif

#ifdef MARL_COVERAGE
extern "C" void __gcov_dump(void);
#endif

namespace {

// Writes the coverage counts of a child that aborts, then lets it abort.
void dump_and_abort(int) {
#ifdef MARL_COVERAGE
  __gcov_dump();
#endif
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

const char* const every_function[] = {
    "is_selinux_enabled", "freecon",          "getcon",
    "getfilecon",         "lgetfilecon",      "fgetfilecon",
    "lsetfilecon",        "fsetfilecon",      "setfscreatecon",
    "mode_to_security_class", "security_compute_create", "selabel_open",
    "selabel_lookup",     "context_new",      "context_str",
    "context_type_get",   "context_type_set", "context_free",
};

class SelinuxLibraryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer build resolves its interceptors through dlsym";
#endif
    unsetenv("MARL_SELINUX_ENABLED");
  }
};

TEST_F(SelinuxLibraryFaults, WithEverythingThereTheLibraryGivesTheTextOperations) {
  child_process::captured run = child_process::run([] {
    const selinux_library* functions = selinux_library_functions();
    if (!functions || !selinux_enabled()) return 1;
    void* library = dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!library) return 2;
    bool from_library =
        reinterpret_cast<void*>(functions->context_new) == dlsym(library, "context_new") &&
        reinterpret_cast<void*>(functions->freecon) == dlsym(library, "freecon");
    dlclose(library);
    return from_library ? 0 : 3;
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(SelinuxLibraryFaults, AnyFunctionMissingLeavesSelinuxOff) {
  for (const char* name : every_function) {
    child_process::captured run = child_process::run([name] {
      hidden_name = name;
      const selinux_library* functions = selinux_library_functions();
      bool off = !functions && !selinux_enabled() && !selinux_library_functions();
      // A library loaded for nothing is closed again.
      hidden_name = nullptr;
      void* library = dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (library) dlclose(library);
      return !off ? 1 : library ? 2 : 0;
    });
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  }
}

TEST_F(SelinuxLibraryFaults, WithoutTheLibrarySelinuxIsOffAndItsFunctionsAreAnError) {
  child_process::captured run = child_process::run([] {
    dlopen_fails = true;
    return !selinux_library_functions() && !selinux_enabled() ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  run = child_process::run([] {
    dlopen_fails = true;
    signal(SIGABRT, dump_and_abort);
    selinux();
    return 0;
  });
  EXPECT_EQ(run.status, 128 + SIGABRT);
  EXPECT_NE(run.err.find("Assertion `functions != nullptr' failed."), std::string::npos)
      << run.err;
}

// A mounted selinuxfs (at either of the usual places) makes the loader take
// every function from the library when the process has no copy of
// is_selinux_enabled; an interrupted statfs is retried.
TEST_F(SelinuxLibraryFaults, AMountedSelinuxfsLoadsTheLibrary) {
  for (const char* directory : {"/sys/fs/selinux", "/selinux"}) {
    child_process::captured run = child_process::run([directory] {
      selinuxfs_directory = directory;
      statfs_interruptions = 2;
      if (!selinuxfs_mounted() || statfs_interruptions != 0) return 1;
      hidden_in_process = "is_selinux_enabled";
      const selinux_library* functions = selinux_library_functions();
      if (!functions) return 2;
      void* library = dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD);
      if (!library) return 3;
      bool from_library = reinterpret_cast<void*>(functions->is_selinux_enabled) ==
                          dlsym(library, "is_selinux_enabled");
      dlclose(library);
      return from_library ? 0 : 4;
    });
    EXPECT_EQ(run.status, 0) << directory << ": " << run.err;
  }
  // Without a selinuxfs, and no copy in the process, nothing is loaded.
  if (selinuxfs_mounted()) GTEST_SKIP() << "a selinuxfs is mounted here";
  child_process::captured run = child_process::run([] {
    hidden_in_process = "is_selinux_enabled";
    if (selinux_library_functions()) return 1;
    return dlopen("libselinux.so.1", RTLD_NOW | RTLD_NOLOAD) ? 2 : 0;
  });
  EXPECT_EQ(run.status, 0) << run.err;
}

// The selinuxfs check with /proc replaced (a private mount namespace, root
// only): missing files, the kernel's list with or without selinuxfs, and a
// mount-table entry that statfs does or does not confirm.
TEST_F(SelinuxLibraryFaults, SelinuxfsCheckOverSubstituteProcFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "replacing /proc needs root";
  test_support::scratch_dir scratch("marl-selinuxfs");
  std::string fake_mount = scratch / "selinux";
  ASSERT_EQ(mkdir(fake_mount.c_str(), 0755), 0);
  std::string entry = "selinuxfs " + fake_mount + " selinuxfs rw,relatime 0 0\n";
  struct Case {
    const char* what;
    const char* filesystems;  // null: no /proc/filesystems
    std::string mounts;       // empty: no /proc/mounts
    bool confirmed = false;   // statfs calls the entry's directory a selinuxfs
    bool mounted = false;     // the expected answer
  } cases[] = {
      {"nothing readable", nullptr, ""},
      {"listed, no table", "nodev\tsysfs\nnodev\tselinuxfs\n", ""},
      {"listed without a tab, an unconfirmed entry", "nodev\tproc\nselinuxfs", entry},
      {"listed, an unconfirmed entry", "nodev\tselinuxfs\n",
       "proc /proc proc rw 0 0\n" + entry},
      {"not listed", "nodev\tsysfs\n\text4\n", entry},
      {"listed, a confirmed entry", "nodev\tselinuxfs\n", entry, true, true},
  };
  for (const Case& c : cases) {
    child_process::captured run = child_process::run([&c, &fake_mount] {
      if (unshare(CLONE_NEWNS) != 0) return 20;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
      if (mount("marl-proc", "/proc", "tmpfs", 0, nullptr) != 0) return 22;
      auto write = [](const char* path, const std::string& text) {
        FILE* file = fopen(path, "w");
        return file && fputs(text.c_str(), file) >= 0 && fclose(file) == 0;
      };
      if (c.filesystems && !write("/proc/filesystems", c.filesystems)) return 23;
      if (!c.mounts.empty() && !write("/proc/mounts", c.mounts)) return 24;
      if (c.confirmed) selinuxfs_directory = fake_mount.c_str();
      return selinuxfs_mounted() == c.mounted ? 0 : 1;
    });
    if (run.status >= 20 && run.status <= 22) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
  }
}

}  // namespace
