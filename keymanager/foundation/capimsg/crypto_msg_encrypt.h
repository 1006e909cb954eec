// CCryptoMsgEncrypt: makes an envelope for a recipient certificate through
// a CryptoAPI provider container: the key manager's P1 envelope (a session
// key made by the provider, wrapped as a SIMPLEBLOB under the recipient's
// key) or PKCS#7 enveloped data made by the message functions.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_ENCRYPT_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_ENCRYPT_H

#include "foundation/capimsg/session_cipher.h"
#include "foundation/crypto/crypto_msg.h"
#include "velk/com_ptr.h"

namespace tessmoor {

class CCryptoMsgEncrypt : public CCryptoMsg {
 public:
  void set_Provider(HCRYPTPROV prov) { prov_ = prov; }
  void set_RecipientCert(CX509Certificate* cert) { cert_ = cert; }
  void set_DataFormat(uint32_t format) { format_ = format; }
  void set_Flags(uint32_t flags) { flags_ = flags; }

  // alg: SymmetricAlgorithmId (P7 is always triple-DES); totalLen: the
  // content length (P7); out: the stream that receives the envelope.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // At most kMaxCapiEnvelopePiece bytes; an empty piece is taken.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // Ends the envelope; the arguments are not used. No piece marked last
  // yet: 0x8100000B.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

  static BOOL OnMsgEncoded(const void* arg, BYTE* data, DWORD length, BOOL final);

 private:
  KeyManagerResult _InitEnvelopP1(ALG_ID algorithm, DWORD mode, std::span<const uint8_t> iv);
  KeyManagerResult _InitEnvelopP7(uint32_t totalLen);

  HCRYPTPROV prov_ = 0;
  CX509Certificate* cert_ = nullptr;
  uint32_t format_ = MSG_FORMAT_P7;
  uint32_t flags_ = 0;
  uint32_t ivLength_ = 0;
  uint8_t iv_[32] = {};
  CapiKey symmKey_;
  CapiMsg msg_;
  velk::ComPtr<IStream> stream_;
  SessionCipher cipher_{true};
  bool lastSeen_ = false;
};

}  // namespace tessmoor

#endif
