// CCryptoMsg: every signing, verifying, envelope and hashing handler of the
// key manager, fed in pieces (Init once, Update any number of times, Final
// once), whoever does the work: OpenSSL, CryptoAPI, an SKF or a PKCS#11
// token.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_CRYPTO_MSG_H
#define TESSMOOR_FOUNDATION_CRYPTO_CRYPTO_MSG_H

#include "foundation/support/result_codes.h"
#include "velk/com.h"

#include <cstdint>
#include <span>

namespace tessmoor {

class CCryptoMsg {
 public:
  // Releases what the handler holds; a certificate or provider handle given
  // by its creator stays the creator's.
  virtual ~CCryptoMsg() = default;

  // alg: AlgorithmFlags (sign, verify, hash) or SymmetricAlgorithmId
  // (envelopes). param: the SM2 user identity or description text (sign,
  // verify) or the wrapped session key (open envelope). totalLen: the
  // content bytes that will follow. out: the stream that receives envelope
  // output.
  virtual KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) = 0;

  // One piece of content; last is true on the final piece.
  virtual KeyManagerResult Update(std::span<const uint8_t> data, bool last) = 0;

  // Finishes with the two-call convention for out: null out stores the
  // length needed and returns 0 without finishing; a shorter buffer gives
  // KMR_BUFFER_TOO_SMALL. For verify, in is the signature and out the
  // 4-byte verdict.
  virtual KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) = 0;
};

// Length of the verify handlers' verdict.
inline constexpr uint32_t kVerdictLength = 4;

// The two-call convention for a result the handler holds: a null outLen is
// KMR_BAD_ARGUMENT; a null out stores the length and succeeds; a shorter
// buffer (*outLen) is KMR_BUFFER_TOO_SMALL and stores nothing; otherwise the
// result is copied and its length stored. tag names the calling method in
// the log lines.
KeyManagerResult ReturnOutput(const char* tag, std::span<const uint8_t> result, uint8_t* out, uint32_t* outLen);

}  // namespace tessmoor

#endif
