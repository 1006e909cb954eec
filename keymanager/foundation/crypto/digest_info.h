// The DER DigestInfo headers of PKCS#1 v1.5 signatures (RFC 8017), put in
// front of a digest before an RSA key signs it.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_DIGEST_INFO_H
#define TESSMOOR_FOUNDATION_CRYPTO_DIGEST_INFO_H

#include "foundation/crypto/algorithm_ids.h"

#include <cstdint>
#include <span>

namespace tessmoor {

inline constexpr uint8_t kMd5DigestInfo[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                             0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
inline constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
inline constexpr uint8_t kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
inline constexpr uint8_t kSha384DigestInfo[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
inline constexpr uint8_t kSha512DigestInfo[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The header of one digest flag; empty for SM3 and anything else.
inline std::span<const uint8_t> DigestInfoPrefix(uint32_t digestAlg) {
  switch (digestAlg) {
    case ALG_DIGEST_MD5: return kMd5DigestInfo;
    case ALG_DIGEST_SHA1: return kSha1DigestInfo;
    case ALG_DIGEST_SHA256: return kSha256DigestInfo;
    case ALG_DIGEST_SHA384: return kSha384DigestInfo;
    case ALG_DIGEST_SHA512: return kSha512DigestInfo;
    default: return {};
  }
}

}  // namespace tessmoor

#endif
