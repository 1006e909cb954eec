// CEnvelopedData: one digital envelope, held as bytes or as the IStream it
// was (or will be) written to, and the two classifiers that tell from the
// wrapped session key which algorithm wrapped it and in which form.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_ENVELOPED_DATA_H
#define TESSMOOR_FOUNDATION_CRYPTO_ENVELOPED_DATA_H

#include "foundation/support/result_codes.h"
#include "velk/com.h"
#include "velk/com_ptr.h"

#include <cstdint>
#include <vector>

namespace tessmoor {

// Largest envelope handed out from a stream.
inline constexpr uint64_t kMaxEnvelopeStreamSize = 0x6400000;

// GetEnvelopAlg results.
enum : uint32_t {
  ENVELOPE_ALG_RSA = 1,
  ENVELOPE_ALG_SM2 = 2,
};

class CEnvelopedData {
 public:
  CEnvelopedData() = default;
  CEnvelopedData(const CEnvelopedData&) = delete;
  CEnvelopedData& operator=(const CEnvelopedData&) = delete;

  // Replaces the bytes with a copy; the stream stays.
  KeyManagerResult SetEnvelopedData(const uint8_t* data, uint32_t len);
  // The envelope by the two-call convention: the bytes when there are any,
  // else the whole stream (at most kMaxEnvelopeStreamSize bytes).
  KeyManagerResult GetEnvelopedData(uint8_t* out, uint32_t* outLen) const;
  // Holds the stream (one reference); the bytes stay.
  KeyManagerResult SetEnvelopedStream(IStream* stream);
  // The held stream with a new reference; nothing is written without one.
  KeyManagerResult GetEnvelopedStream(IStream** out) const;

  // From the wrapped session key: *alg 1 RSA or 2 SM2; *type 1 P1, 2
  // PKCS#7, 3 SM2 raw, 4 SM2 DER.
  static KeyManagerResult GetEnvelopAlg(const uint8_t* key, uint32_t len, uint32_t* alg);
  static KeyManagerResult GetEnvelopType(const uint8_t* key, uint32_t len, uint32_t* type);

 private:
  std::vector<uint8_t> data_;
  velk::ComPtr<IStream> stream_;
};

}  // namespace tessmoor

#endif
