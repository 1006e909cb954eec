// Shared by the cipher tests: random input bytes, and OpenSSL's legacy
// ciphers (RC2, RC4, DES) for the reference results, loaded for the whole
// program and unloaded at its end.
#pragma once

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvextest {

inline std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (n != 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

class LegacyProvider : public ::testing::Environment {
 public:
  void SetUp() override {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
  }
  void TearDown() override {
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }

 private:
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

[[maybe_unused]] inline ::testing::Environment* const kLegacyProvider =
    ::testing::AddGlobalTestEnvironment(new LegacyProvider);

}  // namespace halvextest
