/*
 * Holds the issuer public keys, in hex, that chain checks accept, in one table shared by the whole
 * process behind a mutex. The table starts empty of any value. The first IsTrustedIssuerKey loads
 * the built-in lists unless SetTrustedIssuerKeys already replaced them. Matching ignores case and
 * searches both lists.
 */
#include "foundation/certificate/trusted_issuer_keys.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace tessmoor {
namespace {

// Generated from trusted_issuer_keys.txt: kBuiltInCaKeys, kBuiltInRootKeys.
#include "trusted_issuer_keys.inc"

struct KeyTable {
  std::mutex lock;
  std::optional<TrustedIssuerKeys> keys;
};

KeyTable& Table() {
  static KeyTable table;
  return table;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

TrustedIssuerKeys BuiltInTrustedIssuerKeys() {
  TrustedIssuerKeys keys;
  for (const char* key : kBuiltInCaKeys) {
    // Empty entries in the generated tables are skipped.
    if (key[0] != '\0') keys.caKeys.emplace_back(key);
  }
  for (const char* key : kBuiltInRootKeys) {
    if (key[0] != '\0') keys.rootKeys.emplace_back(key);
  }
  return keys;
}

void SetTrustedIssuerKeys(TrustedIssuerKeys keys) {
  std::lock_guard guard(Table().lock);
  Table().keys = std::move(keys);
}

bool IsTrustedIssuerKey(std::string_view hexKey) {
  std::lock_guard guard(Table().lock);
  // An empty set passed to SetTrustedIssuerKeys still counts as set, so it is kept and the
  // built-ins are not loaded.
  if (!Table().keys) Table().keys = BuiltInTrustedIssuerKeys();
  const auto matches = [&](const std::string& key) { return EqualsNoCase(key, hexKey); };
  return std::any_of(Table().keys->caKeys.begin(), Table().keys->caKeys.end(), matches) ||
         std::any_of(Table().keys->rootKeys.begin(), Table().keys->rootKeys.end(), matches);
}

}  // namespace tessmoor
