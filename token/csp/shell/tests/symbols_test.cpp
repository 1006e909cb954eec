// The provider chain's libraries export exactly their interface.
#include <gtest/gtest.h>

#include "dynamic_symbols.h"
#include "provider_entry_names.h"

#include <set>
#include <string>

namespace {

using velktest::DynamicSymbols;
using velktest::ProviderEntries;

// The shell may export only the CP-prefixed provider entries plus the two registration functions.
// The whole set is compared, so one extra or missing symbol fails.
TEST(CspSymbolsTest, ShellExportsTheProviderInterfaceOnly) {
  std::set<std::string> expected = ProviderEntries("CP");
  expected.insert({"DllRegisterServer", "DllUnregisterServer"});
  // Guards the expected list itself: a changed entry table fails here, before the export
  // comparison.
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(DynamicSymbols(GRISHOLT_LIBRARY), expected);
}

// The engine's 25 entry points.
TEST(CspSymbolsTest, EngineExportsItsKivFunctionsOnly) {
  const std::set<std::string> expected = ProviderEntries("KivCP");
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(DynamicSymbols(DORNFEL_LIBRARY), expected);
}

}  // namespace
