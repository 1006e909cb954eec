/*
 * Holds the tables behind the algorithm identifiers: the digest preference order, OpenSSL digest
 * names and one row per symmetric algorithm. Each lookup scans its table in order and returns the
 * first exact or bitwise match, or 0 or nullptr when nothing matches. CheckMsgOperation looks only
 * at the operation bits of a handler type.
 */
#include "foundation/crypto/algorithm_ids.h"


namespace tessmoor {
namespace {

// SHA-384 and SHA-512 are not listed, so SelectDigest never picks them. Flags 0x4802 (SM2 with
// SHA-256 and SM3) give SHA-256, because it comes before SM3.
constexpr AlgorithmFlags kDigestOrder[] = {ALG_DIGEST_SHA1, ALG_DIGEST_SHA256, ALG_DIGEST_MD5, ALG_DIGEST_SM3};

struct DigestRow {
  AlgorithmFlags flag;
  const char* name;
};
// Compared by equality, so combined flags such as 0x4002 find no name.
constexpr DigestRow kDigests[] = {
    {ALG_DIGEST_MD5, "MD5"},       {ALG_DIGEST_SHA1, "SHA1"},     {ALG_DIGEST_SHA256, "SHA256"},
    {ALG_DIGEST_SHA384, "SHA384"}, {ALG_DIGEST_SHA512, "SHA512"}, {ALG_DIGEST_SM3, "SM3"},
};

// SM1 rows have no OpenSSL name and are token-only. SM1 and SM4 rows carry CryptoAPI id 0.
// keyBytes is the full key size, for example 24 for 3DES.
constexpr SymmetricAlgorithm kSymmetric[] = {
    {SYM_DES_CBC, "DES-CBC", "des-cbc", CALG_DES, CRYPT_MODE_CBC, 8, false},
    {SYM_3DES_CBC, "3DES-CBC", "des-ede3-cbc", CALG_3DES, CRYPT_MODE_CBC, 24, false},
    {SYM_SM1_ECB, "SM1-ECB", nullptr, 0, 0, 16, true},
    {SYM_SM4_ECB, "SM4-ECB", "sm4-ecb", 0, 0, 16, false},
    {SYM_AES128_CBC, "AES-128-CBC", "aes-128-cbc", CALG_AES_128, CRYPT_MODE_CBC, 16, false},
    {SYM_AES192_CBC, "AES-192-CBC", "aes-192-cbc", CALG_AES_192, CRYPT_MODE_CBC, 24, false},
    {SYM_AES256_CBC, "AES-256-CBC", "aes-256-cbc", CALG_AES_256, CRYPT_MODE_CBC, 32, false},
    {SYM_DES_ECB, "DES-ECB", "des-ecb", CALG_DES, CRYPT_MODE_ECB, 8, false},
    {SYM_3DES_ECB, "3DES-ECB", "des-ede3", CALG_3DES, CRYPT_MODE_ECB, 24, false},
    {SYM_AES128_ECB, "AES-128-ECB", "aes-128-ecb", CALG_AES_128, CRYPT_MODE_ECB, 16, false},
    {SYM_AES192_ECB, "AES-192-ECB", "aes-192-ecb", CALG_AES_192, CRYPT_MODE_ECB, 24, false},
    {SYM_AES256_ECB, "AES-256-ECB", "aes-256-ecb", CALG_AES_256, CRYPT_MODE_ECB, 32, false},
    {SYM_SM1_CBC, "SM1-CBC", nullptr, 0, 0, 16, true},
    {SYM_SM4_CBC, "SM4-CBC", "sm4-cbc", 0, 0, 16, false},
};

}  // namespace

AlgorithmFlags SelectDigest(AlgorithmFlags flags) {
  for (const AlgorithmFlags digest : kDigestOrder) {
    if (flags & digest) return digest;
  }
  return 0;
}

// When both bits are set, RSA wins: 0x3 gives 0x1.
AlgorithmFlags SelectKeyType(AlgorithmFlags flags) {
  if (flags & ALG_KEY_RSA) return ALG_KEY_RSA;
  if (flags & ALG_KEY_SM2) return ALG_KEY_SM2;
  return 0;
}

const char* DigestName(AlgorithmFlags digest) {
  for (const DigestRow& row : kDigests) {
    if (row.flag == digest) return row.name;
  }
  return nullptr;
}

// A combination of bits such as 0x44 equals no row and gives nullptr.
const SymmetricAlgorithm* FindSymmetricAlgorithm(SymmetricAlgorithmId id) {
  for (const SymmetricAlgorithm& row : kSymmetric) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The format byte is ignored, so 0x1002 and 0x10FF both pass, while 0x6000 is KMR_BAD_ARGUMENT.
KeyManagerResult CheckMsgOperation(MsgHandlerType type) {
  switch (MsgOperation(type)) {
    case MSG_SIGN:
    case MSG_VERIFY:
    case MSG_ENVELOPE_ENCRYPT:
    case MSG_ENVELOPE_DECRYPT:
    case MSG_HASH:
      return KMR_SUCCESS;
    default:
      return KMR_BAD_ARGUMENT;
  }
}

}  // namespace tessmoor
