// CCryptoMsgDecrypt: opens an envelope with the exchange key of a CryptoAPI
// provider container: a P1 envelope whose wrapped session key the provider
// imports under that key, or PKCS#7 enveloped data opened by the message
// functions, whose content key the provider imports the same way.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_DECRYPT_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_MSG_DECRYPT_H

#include "foundation/capimsg/session_cipher.h"
#include "foundation/crypto/crypto_msg.h"
#include "velk/com_ptr.h"

#include <memory>

namespace tessmoor {

class CCryptoMsgDecrypt : public CCryptoMsg {
 public:
  void set_Provider(HCRYPTPROV prov) { prov_ = prov; }
  void set_DataFormat(uint32_t format) { format_ = format; }
  void set_Flags(uint32_t flags) { flags_ = flags; }

  // alg: SymmetricAlgorithmId; param: the wrapped session key (P1: 128 or
  // 256 raw bytes, or a 140 or 268-byte SIMPLEBLOB); out: the stream that
  // receives the content.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // P1: the encrypted content after the wrapped key; P7: the message.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // P7: the content is deciphered and written now. The arguments are not
  // used. No piece marked last yet: 0x8100000B.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

  static BOOL OnMsgDecoded(const void* arg, BYTE* data, DWORD length, BOOL final);

 private:
  KeyManagerResult _InitDevelopP1(ALG_ID algorithm, DWORD mode, std::span<const uint8_t> iv,
                                  std::span<const uint8_t> wrappedKey);
  KeyManagerResult _InitDevelopP7();

  HCRYPTPROV prov_ = 0;
  uint32_t format_ = MSG_FORMAT_P7;
  uint32_t flags_ = 0;
  uint32_t ivLength_ = 0;
  uint8_t iv_[32] = {};
  CapiKey symmKey_;
  CapiMsg msg_;
  std::unique_ptr<CMSG_CTRL_DECRYPT_PARA> decryptParam_;
  velk::ComPtr<IStream> stream_;
  SessionCipher cipher_{false};
  // The first stream failure of the content callback.
  KeyManagerResult writeResult_ = KMR_SUCCESS;
  bool lastSeen_ = false;
};

}  // namespace tessmoor

#endif
