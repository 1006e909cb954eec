// CCryptoMsgSign: signs streamed data through a CryptoAPI provider
// container, as a plain RSA signature (P1, big-endian) or as PKCS#7 signed
// data (P7) made by the message functions with the provider's key.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_SIGN_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_SIGN_H

#include "foundation/capimsg/capi_handles.h"
#include "foundation/crypto/crypto_msg.h"
#include "velk/com_ptr.h"

namespace tessmoor {

class CCryptoMsgSign : public CCryptoMsg {
 public:
  // Set by the creator before Init; the provider handle and the certificate
  // stay the creator's and outlive the handler.
  void set_Provider(HCRYPTPROV prov) { prov_ = prov; }
  void set_SignCert(const CX509Certificate* cert) { cert_ = cert; }
  void set_DataFormat(uint32_t format) { format_ = format; }
  void set_SignFlags(uint32_t flags) { flags_ = flags; }

  // alg: AlgorithmFlags (RSA and a digest); param: the description text;
  // totalLen: the content length (P7).
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // in is not used; out receives the signature (P1, 256 bytes asked for)
  // or the encoded message (P7).
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

  // The message's stream callback: every encoded block goes to the output
  // stream.
  static BOOL OnMsgEncoded(const void* arg, BYTE* data, DWORD length, BOOL final);

 private:
  KeyManagerResult _InitSignP1(ALG_ID digest);
  KeyManagerResult _InitSignP7(uint32_t totalLen);
  KeyManagerResult _FinalSignP1(uint8_t* out, uint32_t* outLen);
  KeyManagerResult _FinalSignP7(uint8_t* out, uint32_t* outLen);

  HCRYPTPROV prov_ = 0;
  const CX509Certificate* cert_ = nullptr;
  uint32_t format_ = MSG_FORMAT_P7;
  uint32_t flags_ = 0;
  CapiHash hash_;
  CapiMsg msg_;
  velk::ComPtr<IStream> output_;
  char description_[kDescriptionSize] = {};
};

}  // namespace tessmoor

#endif
