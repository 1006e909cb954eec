// CGMMsgEncrypt and CGMMsgDecrypt: the key manager's P1 envelope (u32
// little-endian wrapped-key length, wrapped key, ciphertext) made and
// opened on an SKF token. The session key is generated and wrapped by the
// token for the recipient's certificate, or unwrapped by the container's
// exchange key; the content is enciphered and deciphered on the token in
// pieces of at most 1024 bytes, each output written to the stream at once.
//
// RSA-wrapped keys travel in the envelope as the raw RSA form of the
// envelope format (least significant byte first, as long as the modulus),
// so the token's envelopes and the software ones open on either side.
#ifndef TESSMOOR_DEVICES_GM_MSG_ENVELOPE_H
#define TESSMOOR_DEVICES_GM_MSG_ENVELOPE_H

#include "devices/gm_device_proxy.h"
#include "foundation/crypto/crypto_msg.h"
#include "velk/com_ptr.h"

#include <cstdint>

namespace tessmoor {

class CX509Certificate;

// The SKF identifier of a SymmetricAlgorithmId; 0 for one without.
uint32_t SkfSymmetricAlgId(uint32_t alg);

// Room for a wrapped key in the SKF records.
inline constexpr uint32_t kSkfWrappedKeyBuffer = 512;

class CGMMsgEncrypt : public CCryptoMsg {
 public:
  // dataFormat: 1 P1 (RSA, SM2 0x04 form), 3 SM2 cipher record, 4 SM2 DER;
  // padding: the block-cipher padding type (0 none, 1 PKCS#5).
  CGMMsgEncrypt(const CGMDeviceProxy* proxy, HCONTAINER container, uint32_t dataFormat,
                const CX509Certificate* cert, uint32_t padding);
  ~CGMMsgEncrypt() override;

  // alg: SymmetricAlgorithmId; out: the stream that receives the envelope.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // Whole 16-byte blocks except on the last piece; with padding 0 a short
  // last piece is filled up with zero bytes.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  KeyManagerResult Write(const char* tag, const uint8_t* data, uint32_t length);
  void CloseKey();

  HANDLE m_hSymmKey = nullptr;
  velk::ComPtr<IStream> m_pOutputStream;
  const CGMDeviceProxy* m_pGMProxy;  // not owned
  HCONTAINER m_hCon;
  uint32_t m_dataFormat;
  BLOCKCIPHERPARAM m_param{};
  const CX509Certificate* m_pCryptoCert;  // not owned
};

class CGMMsgDecrypt : public CCryptoMsg {
 public:
  CGMMsgDecrypt(const CGMDeviceProxy* proxy, HCONTAINER container, uint32_t dataFormat, uint32_t padding);
  ~CGMMsgDecrypt() override;

  // alg: SymmetricAlgorithmId; param: the wrapped key of the envelope (the
  // bytes after its length word); out: the stream for the plaintext.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // The ciphertext after the wrapped key, in whole 16-byte blocks.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  KeyManagerResult ImportKey(const char* tag, uint32_t skfAlg, std::span<const uint8_t> wrapped);
  KeyManagerResult Write(const char* tag, const uint8_t* data, uint32_t length);
  void CloseKey();

  HANDLE m_hSymmKey = nullptr;
  velk::ComPtr<IStream> m_pOutputStream;
  const CGMDeviceProxy* m_pGMProxy;  // not owned
  HCONTAINER m_hCon;
  uint32_t m_dataFormat;
  BLOCKCIPHERPARAM m_param{};
};

}  // namespace tessmoor

#endif
