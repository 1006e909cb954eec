// A fresh system root with the software provider registered by the
// installer's script, and small CryptoAPI helpers for its tests.
#pragma once

#include "registry_fixture.h"
#include "velk/capi.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace softcsptest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kSoftProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";

// Registers the provider into the current VELK_ROOT as the installer does.
inline bool RegisterSoftProvider() {
  // Each path is wrapped in single quotes for the shell. The script gets the registry tool and the
  // provider library as its two arguments.
  const std::string command = std::string("'") + VELK_SOURCE_DIR + "/scripts/register-softcsp' '" +
                              VELKREG_TOOL + "' '" + SOFTCSP_LIBRARY + "'";
  // Success means the script exited with status 0.
  return std::system(command.c_str()) == 0;
}

class SoftProviderTest : public regtest::RegistryTest {
 protected:
  // The registry base prepares the fresh root first, and registration needs it. The verification
  // context verify_ is shared by the tests and opened only after registration.
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(RegisterSoftProvider());
    ASSERT_TRUE(velk_CryptAcquireContextA(&verify_, nullptr, kSoftProvider, PROV_RSA_FULL,
                                          CRYPT_VERIFYCONTEXT));
  }
  // Released before the base tears down the root the provider was registered in.
  void TearDown() override {
    velk_CryptReleaseContext(verify_, 0);
    RegistryTest::TearDown();
  }

  HCRYPTPROV verify_ = 0;
};

// Any output of the two-call rule: length first, then the bytes.
template <typename Call>
Bytes TwoCalls(Call call) {
  // The first call passes no buffer and only reports the length. An empty result means either call
  // failed, or the output itself is empty.
  DWORD length = 0;
  if (!call(nullptr, &length)) return {};
  Bytes out(length);
  if (!call(out.data(), &length)) return {};
  // The second call may report fewer bytes than the first, so the vector is trimmed to the final
  // length.
  out.resize(length);
  return out;
}

inline Bytes Export(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type) {
  return TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptExportKey(key, wrap, type, 0, p, n); });
}

// Appends v least significant byte first, as the CryptoAPI blobs store their 32-bit fields.
inline void Le32(Bytes& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one key number as exactly size bytes, least significant first, padded with zeros at the
// top.
inline void LittleEndian(Bytes& out, const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* value = nullptr;
  EVP_PKEY_get_bn_param(key, name, &value);
  const std::size_t at = out.size();
  out.resize(at + size);
  BN_bn2lebinpad(value, out.data() + at, static_cast<int>(size));
  BN_free(value);
}

// The key blobs of an OpenSSL key, laid out here on their own.
inline Bytes PublicBlob(const EVP_PKEY* key, ALG_ID algorithm) {
  // n is the modulus size in bytes, e.g. 128 for a 1024-bit key.
  const std::size_t n = static_cast<std::size_t>(EVP_PKEY_get_bits(key)) / 8;
  // The bytes are: blob type, version 2, two reserved zero bytes, then the algorithm. After that
  // come a fixed 32-bit word, the bit length and the public exponent, each little-endian, and
  // finally the modulus. Bytes 0 to 19 are the header.
  Bytes blob = {PUBLICKEYBLOB, 2, 0, 0};
  Le32(blob, algorithm);
  Le32(blob, 0x31415352);
  Le32(blob, static_cast<std::uint32_t>(n * 8));
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  Le32(blob, static_cast<std::uint32_t>(BN_get_word(e)));
  BN_free(e);
  LittleEndian(blob, key, OSSL_PKEY_PARAM_RSA_N, n);
  return blob;
}

// Same header as the public blob, with the type changed and the last byte of the fixed word at
// offset 11 changed. Then come the two primes, the two exponents and the coefficient, each n/2
// bytes, and the private exponent of n bytes. The total is 20 + n + 5n/2 + n, so 596 bytes for
// 1024 bits.
inline Bytes PrivateBlob(const EVP_PKEY* key, ALG_ID algorithm) {
  const std::size_t n = static_cast<std::size_t>(EVP_PKEY_get_bits(key)) / 8;
  Bytes blob = PublicBlob(key, algorithm);
  blob[0] = PRIVATEKEYBLOB;
  blob[11] = '2';  // "RSA2"
  for (const char* part : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                           OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                           OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
    LittleEndian(blob, key, part, n / 2);
  LittleEndian(blob, key, OSSL_PKEY_PARAM_RSA_D, n);
  return blob;
}

// Returns nullptr when any step fails. The caller owns the key that is returned.
inline EVP_PKEY* NewRsa(unsigned bits, unsigned exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
    EVP_PKEY_generate(ctx, &key);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

}  // namespace softcsptest
