// SPDX-License-Identifier: MIT
// Heap use of name resolution, counted by an allocation seam of this test
// program: names up to about 1 KB allocate nothing but the result, and the
// loop-detection set costs nothing for the first 20 links of a call.
//
// The seam: in a plain build this program defines malloc, calloc, realloc and
// free itself (forwarding to the C library's __libc_* entry points), so every
// allocation of the process passes through it; in the AddressSanitizer build
// it installs the sanitizer's allocation hooks instead. Only allocations made
// between start_counting() and stop_counting() are counted.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/security/resolve_name.h"
#include "tests/support/scratch_dir.h"

namespace {

volatile bool counting;
volatile size_t allocations;

void count_allocation() {
  if (counting) allocations = allocations + 1;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, size_t) { count_allocation(); }
void on_free(const volatile void*) {}
void install_seam() {
  static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  ASSERT_TRUE(installed);
}
}  // namespace
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) {
  count_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  count_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  count_allocation();
  return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace {
void install_seam() {}
}  // namespace
#endif

namespace {

class ResolveNameHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    install_seam();
    saved_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(saved_cwd_, 0);
    w_ = scratch_.path;
    ASSERT_EQ(chdir(w_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(fchdir(saved_cwd_), 0);
    close(saved_cwd_);
  }

  // The number of heap allocations made by one resolve_name(name), which
  // must succeed.
  static size_t allocations_for(const std::string& name) {
    allocations = 0;
    counting = true;
    char* result = resolve_name(name.c_str());
    counting = false;
    EXPECT_NE(result, nullptr) << name;
    free(result);
    return allocations;
  }

  // A chain of n links c0 -> c1 -> ... -> c<n-1> -> end in the working
  // directory, with the given prefix.
  static void make_chain(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      std::string target = i + 1 == n ? "end" : prefix + std::to_string(i + 1);
      ASSERT_EQ(symlink(target.c_str(), (prefix + std::to_string(i)).c_str()), 0);
    }
  }

  test_support::scratch_dir scratch_{"marl-heap"};
  int saved_cwd_ = -1;
  std::string w_;
};

TEST_F(ResolveNameHeap, NamesOfAboutOneKilobyteAllocateOnlyTheResult) {
  // Working directory plus name stay just below the 1024 bytes of the result.
  std::string name;
  while (w_.size() + name.size() + 12 < 1020) name += "component/";
  EXPECT_EQ(allocations_for(name), 1u);
  EXPECT_EQ(allocations_for("x/../" + name), 1u);
  // A link with a text of 1000 bytes, and a rest after it: all three
  // buffers in use, none on the heap.
  std::string target(1000 - w_.size(), 't');
  ASSERT_EQ(symlink(target.c_str(), "fat"), 0);
  EXPECT_EQ(allocations_for("fat/a"), 1u);
  // Past the local storage the buffers move to the heap (the seam sees it).
  EXPECT_GT(allocations_for(name + name), 1u);
  std::string long_target(1500, 'u');
  ASSERT_EQ(symlink(long_target.c_str(), "fatter"), 0);
  EXPECT_GT(allocations_for("fatter"), 1u);
}

TEST_F(ResolveNameHeap, TheFirstTwentyLinksCostNoLoopCheck) {
  make_chain("c", 20);
  EXPECT_EQ(allocations_for("c0/f"), 1u);
  // The 21st link creates the loop-detection set and records an entry.
  make_chain("k", 21);
  EXPECT_GT(allocations_for("k0/f"), 1u);
}

}  // namespace
