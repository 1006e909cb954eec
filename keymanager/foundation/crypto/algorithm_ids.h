// The identifiers a message handler carries: signature and digest flags,
// symmetric algorithms, message types and sign flags.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_ALGORITHM_IDS_H
#define TESSMOOR_FOUNDATION_CRYPTO_ALGORITHM_IDS_H

#include "foundation/support/result_codes.h"

#include <cstdint>

namespace tessmoor {

// AlgorithmFlags: a key type ored with one digest (0x4002: SM3 with SM2).
using AlgorithmFlags = uint32_t;
enum : AlgorithmFlags {
  ALG_KEY_RSA = 0x1,
  ALG_KEY_SM2 = 0x2,
  ALG_DIGEST_MD5 = 0x200,
  ALG_DIGEST_SHA1 = 0x400,
  ALG_DIGEST_SHA256 = 0x800,
  ALG_DIGEST_SHA384 = 0x1000,
  ALG_DIGEST_SHA512 = 0x2000,
  ALG_DIGEST_SM3 = 0x4000,
};

// The digest a handler takes from the flags: the first set in the order
// SHA-1, SHA-256, MD5, SM3; 0 when none of them is set.
AlgorithmFlags SelectDigest(AlgorithmFlags flags);
// The key type: RSA before SM2; 0 when neither is set.
AlgorithmFlags SelectKeyType(AlgorithmFlags flags);
// OpenSSL's name of a single digest flag (SHA-384 and SHA-512 included);
// nullptr for anything else.
const char* DigestName(AlgorithmFlags digest);

// SymmetricAlgorithmId: one bit per algorithm and mode.
using SymmetricAlgorithmId = uint32_t;
enum : SymmetricAlgorithmId {
  SYM_DES_CBC = 0x4,
  SYM_3DES_CBC = 0x8,
  SYM_SM1_ECB = 0x10,
  SYM_SM4_ECB = 0x20,
  SYM_AES128_CBC = 0x40,
  SYM_AES192_CBC = 0x80,
  SYM_AES256_CBC = 0x100,
  SYM_DES_ECB = 0x200,
  SYM_3DES_ECB = 0x400,
  SYM_AES128_ECB = 0x800,
  SYM_AES192_ECB = 0x1000,
  SYM_AES256_ECB = 0x2000,
  SYM_SM1_CBC = 0x4000,
  SYM_SM4_CBC = 0x8000,
};

// CryptoAPI identifiers of the symmetric algorithms and modes.
inline constexpr uint32_t CALG_DES = 0x6601;
inline constexpr uint32_t CALG_3DES = 0x6603;
inline constexpr uint32_t CALG_AES_128 = 0x660E;
inline constexpr uint32_t CALG_AES_192 = 0x660F;
inline constexpr uint32_t CALG_AES_256 = 0x6610;
inline constexpr uint32_t CALG_RSA_KEYX = 0xA400;
inline constexpr uint32_t CRYPT_MODE_CBC = 1;
inline constexpr uint32_t CRYPT_MODE_ECB = 2;

struct SymmetricAlgorithm {
  SymmetricAlgorithmId id;
  const char* name;
  const char* openssl;    // OpenSSL cipher name; nullptr: not offered
  uint32_t cryptoApiAlg;  // 0: not offered by CryptoAPI
  uint32_t cryptoApiMode;
  uint32_t keyBytes;
  bool tokenOnly;
};

// The row of one identifier; nullptr for a value that is not exactly one
// known identifier.
const SymmetricAlgorithm* FindSymmetricAlgorithm(SymmetricAlgorithmId id);

// MsgHandlerType: the operation in bits 8 to 15, the data format in 0 to 7.
using MsgHandlerType = uint32_t;
enum : MsgHandlerType {
  MSG_SIGN = 0x1000,
  MSG_VERIFY = 0x2000,
  MSG_ENVELOPE_ENCRYPT = 0x3000,
  MSG_ENVELOPE_DECRYPT = 0x4000,
  MSG_HASH = 0x5000,
};
enum : uint32_t {
  MSG_FORMAT_P1 = 1,
  MSG_FORMAT_P7 = 2,
  MSG_FORMAT_SM2_RS = 3,   // SKF signing only: r || s
  MSG_FORMAT_SM2_DER = 4,  // SKF signing only: DER
};

inline constexpr uint32_t MsgOperation(MsgHandlerType type) { return type & 0xFF00; }
inline constexpr uint32_t MsgFormat(MsgHandlerType type) { return type & 0xFF; }
// KMR_BAD_ARGUMENT for an unknown operation, otherwise KMR_SUCCESS.
KeyManagerResult CheckMsgOperation(MsgHandlerType type);

// Sign flags.
enum : uint32_t {
  VELK_SIGN_INCLUDE_CERT = 0x1,
  VELK_SIGNATTACH_MSG = 0x2,
  VELK_SIGN_ADD_SIGNING_TIME = 0x4,
};

}  // namespace tessmoor

#endif
