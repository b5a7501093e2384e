// SPDX-License-Identifier: MIT
// Name resolution when memory runs out: every allocation a resolution makes
// is made to fail in turn (an allocation seam of this test program), in a
// forked child. Each run either ends the process with "memory exhausted" or,
// when only the final shrinking of the result failed, still returns the name.
//
// The seams: this program defines malloc, calloc and realloc itself
// (forwarding to the C library's __libc_* entry points); once armed, the
// chosen allocation fails with ENOMEM and every later one succeeds. It also
// defines getcwd and stat64 (forwarding to the C library's through dlsym), to
// fail the next getcwd with ENOMEM, or every stat of one name. The
// AddressSanitizer build owns the allocator, so the tests skip there.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/security/resolve_name.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_cwd.h"

namespace {

// Allocations still to pass before the one that fails; negative: disarmed.
volatile long allocations_before_failure = -1;
volatile bool failure_injected;

[[maybe_unused]] bool fail_this_allocation() {  // unused where ASan owns the allocator
  if (allocations_before_failure < 0) return false;
  if (allocations_before_failure > 0) {
    allocations_before_failure = allocations_before_failure - 1;
    return false;
  }
  allocations_before_failure = -1;
  failure_injected = true;
  errno = ENOMEM;
  return true;
}

// Whether the next getcwd fails with ENOMEM, and the name every stat of
// fails with EACCES (null: none).
volatile bool next_getcwd_fails;
const char* volatile unstattable_name;

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
char* getcwd(char* buffer, size_t size) {
  using getcwd_type = char* (*)(char*, size_t);
  static getcwd_type real = reinterpret_cast<getcwd_type>(dlsym(RTLD_NEXT, "getcwd"));
  if (next_getcwd_fails) {
    next_getcwd_fails = false;
    errno = ENOMEM;
    return nullptr;
  }
  return real(buffer, size);
}
int stat64(const char* name, struct stat64* status) {
  using stat_type = int (*)(const char*, struct stat64*);
  static stat_type real = reinterpret_cast<stat_type>(dlsym(RTLD_NEXT, "stat64"));
  const char* unstattable = unstattable_name;
  if (unstattable && strcmp(name, unstattable) == 0) {
    errno = EACCES;
    return -1;
  }
  return real(name, status);
}

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);

void* malloc(size_t size) { return fail_this_allocation() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return fail_this_allocation() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  return fail_this_allocation() ? nullptr : __libc_realloc(block, size);
}
}
#endif

namespace {

class ResolveNameOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer build owns the allocator";
#endif
    cwd_.enter();
  }
  void TearDown() override { cwd_.leave(); }

  // Fails each allocation of resolve_name(name), run from directory, in
  // turn; checks every outcome and returns how many runs ran out of memory.
  static int exhaust(const std::string& directory, const std::string& name) {
    std::string expected;
    {
      child_process::captured plain = child_process::run([&] {
        if (chdir(directory.c_str()) != 0) return 2;
        char* result = resolve_name(name.c_str());
        if (!result) return 3;
        printf("%s", result);
        return 0;
      });
      EXPECT_EQ(plain.status, 0) << name;
      expected = plain.out;
    }
    int exhausted = 0;
    for (long skip = 0;; ++skip) {
      child_process::captured run = child_process::run([&] {
        if (chdir(directory.c_str()) != 0) return 2;
        failure_injected = false;
        allocations_before_failure = skip;
        char* result = resolve_name(name.c_str());
        allocations_before_failure = -1;
        if (!failure_injected) return 10;  // every allocation was tried
        if (!result) return 3;
        printf("%s", result);
        return 0;
      });
      if (run.status == 10) break;
      SCOPED_TRACE("allocation " + std::to_string(skip) + " of " + name.substr(0, 60));
      if (run.status == 1) {
        EXPECT_EQ(run.err, std::string(program_invocation_name) + ": memory exhausted\n");
        ++exhausted;
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected);
      }
      if (skip > 500) {
        ADD_FAILURE() << "no end to the allocations";
        break;
      }
    }
    return exhausted;
  }

  test_support::scratch_cwd cwd_{"marl-resolve-oom"};
};

TEST_F(ResolveNameOutOfMemory, EveryAllocationOfAResolution) {
  // A working directory longer than the local storage.
  std::string deep = cwd_.path;
  std::string component(200, 'd');
  while (deep.size() <= 1100) {
    deep += "/" + component;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  // Past twice the local storage: the result moves to the heap, then grows
  // there.
  std::string long_name;
  while (long_name.size() < 2500) long_name += "component/";
  ASSERT_EQ(symlink(std::string(1500, 'u').c_str(), "fat"), 0);
  ASSERT_EQ(symlink(std::string(900, 'r').c_str(), "wide"), 0);
  // 40 links in a row, in two directories by turns: the loop-detection set
  // is made, filled past its first size, and holds entries of both.
  ASSERT_EQ(mkdir("p", 0755), 0);
  ASSERT_EQ(mkdir("q", 0755), 0);
  for (int i = 0; i < 40; ++i) {
    std::string here = i % 2 ? "q" : "p", there = i % 2 ? "p" : "q";
    std::string target = i == 39 ? "../end" : "../" + there + "/c" + std::to_string(i + 1);
    ASSERT_EQ(symlink(target.c_str(), (here + "/c" + std::to_string(i)).c_str()), 0);
  }
  struct Case {
    std::string directory, name;
  } cases[] = {
      {cwd_.path, "a/b"},                            // only the result
      {cwd_.path, long_name},                        // the result grows
      {deep, "x"},                                   // the working directory grows
      {cwd_.path, "fat/x"},                          // a long link text
      {cwd_.path, "wide/" + std::string(300, 'a')},  // the rest grows
      {cwd_.path, "p/c0/f"},                         // the loop check
  };
  for (const Case& c : cases) EXPECT_GT(exhaust(c.directory, c.name), 0) << c.name.substr(0, 60);
}

// The directory of a link past the first 20 cannot be examined: the call
// fails with that error. The working directory cannot be read for lack of
// memory: the process ends.
TEST_F(ResolveNameOutOfMemory, ALinksDirectoryUnexaminableOrTheWorkingDirectoryUnreadable) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  for (int i = 0; i < 21; ++i) {
    std::string target = i == 20 ? std::string("end") : std::string("l");
    if (i < 20) target += std::to_string(i + 1);
    std::string link = "d/l";
    link += std::to_string(i);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  }
  std::string directory = cwd_.path + "/d/";
  child_process::captured run = child_process::run([&directory] {
    unstattable_name = directory.c_str();
    char* result = resolve_name("d/l0/f");
    return result ? 1 : errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(run.status, 0) << run.err;
  run = child_process::run([] {
    next_getcwd_fails = true;
    resolve_name("f");
    return 1;
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string(program_invocation_name) + ": memory exhausted\n");
}

}  // namespace
