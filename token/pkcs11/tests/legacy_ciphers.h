// Shared by the cipher tests: random input bytes, OpenSSL's result for a
// cipher, and OpenSSL's legacy ciphers (RC2, RC4, DES) for those reference
// results, loaded for the whole program and unloaded at its end.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvextest {

inline std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> b(n);
  if (n != 0) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// OpenSSL's result for the cipher `name` (RC2 with an effective key of
// `rc2Bits`): the reference the module's ciphers are checked against.
inline std::vector<uint8_t> evpCipher(const char* name, const std::vector<uint8_t>& key,
                                      const std::vector<uint8_t>& iv,
                                      const std::vector<uint8_t>& in, bool encrypt, bool pad,
                                      int rc2Bits = 1024) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(cipher, nullptr) << name;
  if (cipher == nullptr) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size()));
  if (std::string(name).rfind("RC2", 0) == 0) {
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2Bits, nullptr);
  }
  EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  std::vector<uint8_t> out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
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
