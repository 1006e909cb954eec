/*
 * Checks the algorithm tables against OpenSSL itself. It covers which digest and key type a flag
 * word selects when several are set, and whether each digest flag names an OpenSSL digest of the
 * right size. It also checks that the symmetric table's key lengths and modes match the ciphers
 * OpenSSL fetches, and how a message handler type splits into an operation and a format.
 * InitializeOpenSsl is asserted before any fetch.
 */
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_owners.h"
#include "foundation/crypto/sm2_policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tessmoor {
namespace {

// Each case sets two or more flags, or none, and expects the one the selection order picks; 0
// means no handler. The SHA-384/512 row shows that its key type is still chosen even when no
// digest is.
TEST(AlgorithmFlags, DigestAndKeySelectionOrder) {
  struct Case {
    AlgorithmFlags flags, digest, key;
  };
  const Case cases[] = {
      {0x0C01, ALG_DIGEST_SHA1, ALG_KEY_RSA},    // SHA-1 before SHA-256
      {0x4802, ALG_DIGEST_SHA256, ALG_KEY_SM2},  // SHA-256 before SM3
      {0x4201, ALG_DIGEST_MD5, ALG_KEY_RSA},     // MD5 before SM3
      {0x4002, ALG_DIGEST_SM3, ALG_KEY_SM2},
      {0x4403, ALG_DIGEST_SHA1, ALG_KEY_RSA},    // RSA before SM2
      {0x3001, 0, ALG_KEY_RSA},                  // SHA-384/512 have no handler
      {0x0000, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectDigest(c.flags), c.digest) << std::hex << c.flags;
    EXPECT_EQ(SelectKeyType(c.flags), c.key) << std::hex << c.flags;
  }
}

TEST(AlgorithmFlags, DigestNamesAreOpenSslDigests) {
  ASSERT_TRUE(InitializeOpenSsl());
  const std::pair<AlgorithmFlags, int> digests[] = {
      {ALG_DIGEST_MD5, 16},    {ALG_DIGEST_SHA1, 20},   {ALG_DIGEST_SHA256, 32},
      {ALG_DIGEST_SHA384, 48}, {ALG_DIGEST_SHA512, 64}, {ALG_DIGEST_SM3, 32},
  };
  // The sizes are the standard output lengths, so a name that maps to a different but fetchable
  // digest still fails here.
  for (const auto& [flag, size] : digests) {
    const char* name = DigestName(flag);
    ASSERT_NE(name, nullptr);
    EvpMdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
    ASSERT_TRUE(md) << name;
    EXPECT_EQ(EVP_MD_get_size(md.get()), size) << name;
  }
  // A value that mixes a digest flag with a key flag is not looked up as the digest alone and gets
  // no name.
  EXPECT_EQ(DigestName(ALG_DIGEST_SHA1 | ALG_KEY_RSA), nullptr);
}

// Every identifier that OpenSSL offers names a cipher of the key length and
// mode the table gives; single DES needs the legacy provider.
TEST(SymmetricAlgorithmId, TableMatchesOpenSsl) {
  ASSERT_TRUE(InitializeOpenSsl());
  const SymmetricAlgorithmId ids[] = {SYM_DES_CBC,    SYM_3DES_CBC,   SYM_SM1_ECB,    SYM_SM4_ECB,   SYM_AES128_CBC,
                                      SYM_AES192_CBC, SYM_AES256_CBC, SYM_DES_ECB,    SYM_3DES_ECB,  SYM_AES128_ECB,
                                      SYM_AES192_ECB, SYM_AES256_ECB, SYM_SM1_CBC,    SYM_SM4_CBC};
  int offered = 0;
  for (const SymmetricAlgorithmId id : ids) {
    const SymmetricAlgorithm* alg = FindSymmetricAlgorithm(id);
    ASSERT_NE(alg, nullptr) << std::hex << id;
    EXPECT_EQ(alg->id, id);
    // An entry with no OpenSSL name must be one of the token-only ones with 16-byte keys; it is
    // skipped and not counted as offered.
    if (alg->openssl == nullptr) {
      EXPECT_TRUE(alg->tokenOnly) << alg->name;
      EXPECT_EQ(alg->keyBytes, 16u);
      continue;
    }
    ++offered;
    EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, alg->openssl, nullptr));
    ASSERT_TRUE(cipher) << alg->openssl;
    EXPECT_EQ(EVP_CIPHER_get_key_length(cipher.get()), static_cast<int>(alg->keyBytes)) << alg->name;
    // The mode OpenSSL reports must agree with the table's name suffix, so a CBC entry mapped to
    // an ECB cipher, or the reverse, is caught.
    const bool cbc = EVP_CIPHER_get_mode(cipher.get()) == EVP_CIPH_CBC_MODE;
    EXPECT_EQ(cbc, std::string_view(alg->name).ends_with("CBC")) << alg->name;
    // Only entries that carry a CryptoAPI algorithm have a CryptoAPI mode to compare.
    if (alg->cryptoApiAlg != 0) {
      EXPECT_EQ(alg->cryptoApiMode, cbc ? CRYPT_MODE_CBC : CRYPT_MODE_ECB) << alg->name;
    }
  }
  // Twelve of the fourteen ids have OpenSSL ciphers, so the other two are the token-only entries
  // the loop allowed.
  EXPECT_EQ(offered, 12);
  // Zero, small values and a value above 16 bits must find no entry.
  for (const SymmetricAlgorithmId bad : {0u, 0x1u, 0x2u, 0xCu, 0x10000u}) {
    EXPECT_EQ(FindSymmetricAlgorithm(bad), nullptr) << std::hex << bad;
  }
}

// MsgOperation and MsgFormat split the type even when CheckMsgOperation refuses it: 0x6001 is
// refused yet still yields operation 0x6000 and format 1.
TEST(MsgHandlerType, OperationAndFormat) {
  struct Case {
    MsgHandlerType type;
    KeyManagerResult check;
    uint32_t operation, format;
  };
  const Case cases[] = {
      {0x1001, KMR_SUCCESS, MSG_SIGN, MSG_FORMAT_P1},
      {0x2002, KMR_SUCCESS, MSG_VERIFY, MSG_FORMAT_P7},
      {0x3001, KMR_SUCCESS, MSG_ENVELOPE_ENCRYPT, MSG_FORMAT_P1},
      {0x4002, KMR_SUCCESS, MSG_ENVELOPE_DECRYPT, MSG_FORMAT_P7},
      {0x5001, KMR_SUCCESS, MSG_HASH, MSG_FORMAT_P1},
      {0x1004, KMR_SUCCESS, MSG_SIGN, MSG_FORMAT_SM2_DER},
      {0x6001, KMR_BAD_ARGUMENT, 0x6000, 1},
      {0x0001, KMR_BAD_ARGUMENT, 0, 1},
      {0x11001, KMR_SUCCESS, MSG_SIGN, MSG_FORMAT_P1},  // bits above 15 are not the operation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckMsgOperation(c.type), c.check) << std::hex << c.type;
    EXPECT_EQ(MsgOperation(c.type), c.operation) << std::hex << c.type;
    EXPECT_EQ(MsgFormat(c.type), c.format) << std::hex << c.type;
  }
}

}  // namespace
}  // namespace tessmoor
