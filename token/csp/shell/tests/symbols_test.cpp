// The provider chain's libraries export exactly their interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

struct PipeCloser {
  void operator()(FILE* f) const { ::pclose(f); }
};

// The defined symbols of the library's dynamic symbol table.
std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  std::unique_ptr<FILE, PipeCloser> nm(
      ::popen(("nm -D --defined-only '" + library + "' 2>/dev/null").c_str(), "r"));
  if (!nm) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, nm.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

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
