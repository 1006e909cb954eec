// CCryptoMsgVerify: checks a P1 RSA signature through a CryptoAPI provider
// (the certificate's public key imported into it), or PKCS#7 signed data,
// attached or detached, through the message functions.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_VERIFY_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_VERIFY_H

#include "foundation/capimsg/capi_handles.h"
#include "foundation/crypto/crypto_msg.h"

namespace tessmoor {

// Flag bit: the P7 message carries its content and comes through Update.
inline constexpr uint32_t VERIFY_ATTACHED_P7 = 0x2;

class CCryptoMsgVerify : public CCryptoMsg {
 public:
  void set_Provider(HCRYPTPROV prov) { prov_ = prov; }
  void set_VerifyCert(const CX509Certificate* cert) { cert_ = cert; }
  void set_DataFormat(uint32_t format) { format_ = format; }
  void set_Flags(uint32_t flags) { flags_ = flags; }

  // alg: AlgorithmFlags (the digest, P1); param: the description text.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // P1 and detached P7: the signed content. Attached P7: the message.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // in: the signature (P1) or the detached message (P7; not used when
  // attached); out: the u32 verdict, 1 valid, 0 not.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

  // The attached message's content callback: the content is not kept.
  static BOOL OnMsgDecoded(const void* arg, BYTE* data, DWORD length, BOOL final);

 private:
  bool Attached() const { return (flags_ & VERIFY_ATTACHED_P7) != 0; }
  KeyManagerResult FinalP1(std::span<const uint8_t> signature, uint32_t& verdict);
  KeyManagerResult FinalP7(std::span<const uint8_t> signature, uint32_t& verdict);

  HCRYPTPROV prov_ = 0;
  const CX509Certificate* cert_ = nullptr;
  uint32_t format_ = MSG_FORMAT_P7;
  uint32_t flags_ = 0;
  CapiHash hash_;
  CapiMsg msg_;
  // A detached signature's content, handed to the decoder after the
  // message, which only Final brings.
  std::vector<uint8_t> content_;
  char description_[kDescriptionSize] = {};
};

}  // namespace tessmoor

#endif
