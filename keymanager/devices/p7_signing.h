// The steps both token sides take to wrap a token's signature of a digest
// into PKCS#7 signed data.
#ifndef TESSMOOR_DEVICES_P7_SIGNING_H
#define TESSMOOR_DEVICES_P7_SIGNING_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

class COpenSSLPKCS7;

// Adds the signed attributes (signing time, content type, the digest) and
// gives their DER, the bytes the signature then covers. Logs under `tag`.
KeyManagerResult AddSignedAttributes(const char* tag, COpenSSLPKCS7& p7, std::span<const uint8_t> digest,
                                     std::vector<uint8_t>& attributes);

// Sets the signer's signature and encodes the structure into out (capacity
// *outLen, the length rule of the key manager). Logs under `tag`.
KeyManagerResult EncodeSignedData(const char* tag, COpenSSLPKCS7& p7, std::span<const uint8_t> signature,
                                  uint8_t* out, uint32_t* outLen);

}  // namespace tessmoor

#endif
