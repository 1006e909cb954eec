// The 25 entry points of a CryptoAPI provider, without their "CP" prefix:
// what a provider library exports and the dispatcher binds.
#ifndef VELK_TESTING_HARNESS_PROVIDER_ENTRY_NAMES_H
#define VELK_TESTING_HARNESS_PROVIDER_ENTRY_NAMES_H

#include <set>
#include <string>

namespace velktest {

inline std::set<std::string> ProviderEntries(const std::string& prefix) {
  static const char* const kEntries[] = {
      "AcquireContext", "CreateHash",    "Decrypt",      "DeriveKey",      "DestroyHash",
      "DestroyKey",     "DuplicateHash", "DuplicateKey", "Encrypt",        "ExportKey",
      "GenKey",         "GenRandom",     "GetHashParam", "GetKeyParam",    "GetProvParam",
      "GetUserKey",     "HashData",      "HashSessionKey", "ImportKey",    "ReleaseContext",
      "SetHashParam",   "SetKeyParam",   "SetProvParam", "SignHash",       "VerifySignature"};
  std::set<std::string> names;
  for (const char* entry : kEntries) names.insert(prefix + entry);
  return names;
}

}  // namespace velktest

#endif
