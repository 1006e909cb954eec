// The provider chain's libraries export exactly their interface.
#include <gtest/gtest.h>

#include "dynamic_symbols.h"

#include <set>
#include <string>

namespace {

using velktest::DynamicSymbols;

const std::set<std::string> kEntries = {
    "AcquireContext", "CreateHash",   "Decrypt",       "DeriveKey",       "DestroyHash",
    "DestroyKey",     "DuplicateHash", "DuplicateKey", "Encrypt",         "ExportKey",
    "GenKey",         "GenRandom",    "GetHashParam",  "GetKeyParam",     "GetProvParam",
    "GetUserKey",     "HashData",     "HashSessionKey", "ImportKey",      "ReleaseContext",
    "SetHashParam",   "SetKeyParam",  "SetProvParam",  "SignHash",        "VerifySignature"};

TEST(CspSymbolsTest, ShellExportsTheProviderInterfaceOnly) {
  std::set<std::string> expected = {"DllRegisterServer", "DllUnregisterServer"};
  for (const std::string& entry : kEntries) expected.insert("CP" + entry);
  ASSERT_EQ(expected.size(), 27u);
  EXPECT_EQ(DynamicSymbols(GRISHOLT_LIBRARY), expected);
}

// The engine's 25 entry points.
TEST(CspSymbolsTest, EngineExportsItsKivFunctionsOnly) {
  const std::set<std::string> expected = {
      "KivCPAcquireContext", "KivCPReleaseContext", "KivCPGetProvParam", "KivCPSetProvParam",
      "KivCPCreateHash",     "KivCPDestroyHash",    "KivCPHashData",     "KivCPSetHashParam",
      "KivCPGetHashParam",   "KivCPDuplicateHash",  "KivCPGenKey",       "KivCPGetUserKey",
      "KivCPDestroyKey",     "KivCPDuplicateKey",   "KivCPGenRandom",    "KivCPExportKey",
      "KivCPImportKey",      "KivCPDeriveKey",      "KivCPHashSessionKey", "KivCPSetKeyParam",
      "KivCPGetKeyParam",    "KivCPSignHash",       "KivCPVerifySignature", "KivCPEncrypt",
      "KivCPDecrypt"};
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(DynamicSymbols(DORNFEL_LIBRARY), expected);
}

}  // namespace
