// CCryptoMsgHash: a digest of streamed data computed by a CryptoAPI
// provider.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_HASH_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_HASH_H

#include "foundation/capimsg/capi_handles.h"
#include "foundation/crypto/crypto_msg.h"

namespace tessmoor {

class CCryptoMsgHash : public CCryptoMsg {
 public:
  void set_Provider(HCRYPTPROV prov) { prov_ = prov; }

  // alg: exactly one of the SHA-1, SHA-256 or MD5 AlgorithmFlags bits.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // out: the digest; the hash ends unless the call only asked the length.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  HCRYPTPROV prov_ = 0;
  CapiHash hash_;
};

}  // namespace tessmoor

#endif
