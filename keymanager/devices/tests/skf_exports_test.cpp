// Every SKF function the key manager binds is exported by libpemberx.so.
#include "devices/skf_entry_points.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <iterator>
#include <set>
#include <string>

namespace {

// Checks that the name list has exactly 69 entries with no duplicates, then resolves each one in
// the library opened with RTLD_NOW; a missing export fails with its name in the message.
TEST(SkfExports, PemberxExportsEveryBoundName) {
  static_assert(std::size(tessmoor::kSkfEntryPointNames) == 69);
  const std::set<std::string> unique(std::begin(tessmoor::kSkfEntryPointNames),
                                     std::end(tessmoor::kSkfEntryPointNames));
  EXPECT_EQ(unique.size(), 69u);

  void* library = dlopen(PEMBERX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : tessmoor::kSkfEntryPointNames) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  dlclose(library);
}

}  // namespace
