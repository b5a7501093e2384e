// SPDX-License-Identifier: MIT
// The run-time loading of libacl: this program does not link the library,
// so the first call loads it; the table is resolved once, to the library's
// own functions, which work.
#include "src/copy/acl_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(AclLibrary, LoadsTheLibraryOnceAndResolvesItsFunctions) {
  ASSERT_EQ(dlopen("libacl.so.1", RTLD_NOW | RTLD_NOLOAD), nullptr) << "linked in already";
  const acl_library* functions = acl_library_functions();
  ASSERT_NE(functions, nullptr);
  EXPECT_EQ(acl_library_functions(), functions);
  void* library = dlopen("libacl.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(functions->acl_from_mode), dlsym(library, "acl_from_mode"));
  EXPECT_EQ(reinterpret_cast<void*>(functions->acl_set_fd), dlsym(library, "acl_set_fd"));
  EXPECT_EQ(reinterpret_cast<void*>(functions->acl_free), dlsym(library, "acl_free"));
  dlclose(library);

  acl_t acl = functions->acl_from_mode(0640);
  ASSERT_NE(acl, nullptr);
  EXPECT_EQ(functions->acl_free(acl), 0);
}

}  // namespace
