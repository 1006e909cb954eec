// The software provider exports the provider interface and nothing else.
#include <gtest/gtest.h>

#include "dynamic_symbols.h"
#include "provider_entry_names.h"

TEST(SoftCspSymbols, ExportsTheProviderInterfaceOnly) {
  const auto expected = velktest::ProviderEntries("CP");
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(velktest::DynamicSymbols(SOFTCSP_LIBRARY), expected);
}
