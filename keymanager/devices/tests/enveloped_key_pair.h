// The enveloped-key record of GM/T 0016 for an SM2 exchange key pair, as
// an authority makes it for a token's container.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_crypto.h"
#include "sm2_host.h"
#include "testkit.h"

namespace tessmoor::testing {

// The enveloped-key record of GM/T 0016 for an exchange key pair: its
// private key under a fresh SM4 key, that key SM2-enciphered for the
// container's signing key.
inline std::vector<uint8_t> EnvelopedKeyPair(const ECCPUBLICKEYBLOB& signingKey, EVP_PKEY* exchange) {
  namespace h = skftest::sm2;
  skftest::Key16 symmetric{};
  EXPECT_EQ(RAND_bytes(symmetric.data(), 16), 1);
  ECCPRIVATEKEYBLOB pri = h::PrivateBlobOf(exchange);
  const std::vector<uint8_t> enciphered =
      skftest::Sm4(true, symmetric, {}, false, std::vector<uint8_t>(pri.PrivateKey + 32, pri.PrivateKey + 64));
  OPENSSL_cleanse(&pri, sizeof pri);
  const h::Pkey signing = h::KeyOf(signingKey);
  const std::vector<uint8_t> wrapped =
      h::CipherRecord(h::Encrypt(signing.get(), std::vector<uint8_t>(symmetric.begin(), symmetric.end())), 0);
  std::vector<uint8_t> record(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
  auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(record.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  std::copy(enciphered.begin(), enciphered.end(), env->cbEncryptedPriKey + 32);
  env->PubKey = h::PublicBlobOf(exchange);
  std::copy(wrapped.begin(), wrapped.end(), record.begin() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
  return record;
}

}  // namespace tessmoor::testing
