/*
 * Tests loading the platform library by path and looking up its exports, and that a missing
 * library, a missing symbol or a null argument fails with the expected last error.
 */
#include "velk/platform.h"

#include <gtest/gtest.h>

namespace {

TEST(PlatformDynamicLibrary, LoadsByPathAndFindsFunctionsByName) {
  void* lib = velk_library_load(VELK_BUILD_DIR "/lib/libvelkplatform.so");
  ASSERT_NE(lib, nullptr);
  // The same library this test links: the same function, not a copy.
  EXPECT_EQ(velk_library_symbol(lib, "velk_root"), reinterpret_cast<void*>(&velk_root));

  // The error is cleared first, so the expected code can only come from the failed lookup.
  velk_set_last_error(0);
  EXPECT_EQ(velk_library_symbol(lib, "velk_no_such_function"), nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_PROC_NOT_FOUND});
  EXPECT_EQ(velk_library_free(lib), 1);
}

TEST(PlatformDynamicLibrary, MissingLibraryIsAnOrdinaryFailure) {
  velk_set_last_error(0);
  EXPECT_EQ(velk_library_load(VELK_BUILD_DIR "/lib/libvelk-not-there.so"), nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_MOD_NOT_FOUND});

  // A null path is refused with invalid parameter; the null-handle calls after it check only their
  // return values.
  EXPECT_EQ(velk_library_load(nullptr), nullptr);
  EXPECT_EQ(velk_get_last_error(), uint32_t{VELK_ERROR_INVALID_PARAMETER});
  EXPECT_EQ(velk_library_symbol(nullptr, "velk_root"), nullptr);
  EXPECT_EQ(velk_library_free(nullptr), 0);
}

}  // namespace
