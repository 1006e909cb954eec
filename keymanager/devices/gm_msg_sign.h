// CGMMsgSign and CGMMsgVerify: streamed messages hashed on an SKF token
// and signed by the container, or verified against a certificate, at the
// end. With SM3 the token takes the SM2 Z value of the key and the caller's
// user identity before the data.
#ifndef TESSMOOR_DEVICES_GM_MSG_SIGN_H
#define TESSMOOR_DEVICES_GM_MSG_SIGN_H

#include "devices/gm_device_proxy.h"
#include "devices/gm_msg_hash.h"
#include "foundation/crypto/crypto_msg.h"
#include "velk/com_ptr.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessmoor {

class CX509Certificate;

// Largest content an attached P7 signature keeps in memory.
inline constexpr uint32_t kMaxAttachedContent = 0x6400000;

class CGMMsgSign : public CCryptoMsg {
 public:
  // dataFormat: 1 P1, 2 P7, 3 SM2 raw, 4 SM2 DER; flags: the sign flags.
  CGMMsgSign(const CGMDeviceProxy* proxy, DEVHANDLE device, HCONTAINER container, uint32_t dataFormat,
             uint32_t flags)
      : m_pGMProxy(proxy), m_hDev(device), m_hCon(container), m_dataFormat(dataFormat), m_flags(flags) {}

  // The container's signing certificate as the token's list holds it: it
  // gives the public key of the Z value and the signer's certificate, so
  // neither is read from the card again. Without it both are read from the
  // container. The certificate must outlive the handler.
  void set_SignCert(const CX509Certificate* cert) { m_pSignCert = cert; }

  // alg: AlgorithmFlags; param: the user identity (required with SM3).
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // Without out the length asked: P7 4096, plus the content with flag 0x2,
  // plus 4096 with flag 0x1; other formats 256. With a buffer the
  // signature; the handler is finished either way.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  void Drop();
  // The public key of the container's signing key (the certificate's when
  // one is set).
  KeyManagerResult SigningPublicKey(const char* tag, ECCPUBLICKEYBLOB& key) const;

  std::unique_ptr<CGMMsgHash> m_pHashMsg;
  uint32_t m_asymAlg = 0;
  uint32_t m_hashAlg = 0x4000;
  uint32_t m_contentLen = 0;
  velk::ComPtr<IStream> m_content;  // attached P7 only
  std::string m_userId;
  const CGMDeviceProxy* m_pGMProxy;  // not owned
  DEVHANDLE m_hDev;
  HCONTAINER m_hCon;
  uint32_t m_dataFormat;
  uint32_t m_flags;
  const CX509Certificate* m_pSignCert = nullptr;  // not owned
};

class CGMMsgVerify : public CCryptoMsg {
 public:
  // The certificate stays the caller's and must outlive the handler.
  CGMMsgVerify(const CGMDeviceProxy* proxy, DEVHANDLE device, HCONTAINER container, uint32_t dataFormat,
               uint32_t flags, const CX509Certificate* cert)
      : m_pGMProxy(proxy), m_hDev(device), m_hCon(container), m_dataFormat(dataFormat), m_flags(flags),
        m_pVerifyCert(cert) {}

  // alg: AlgorithmFlags (SM2 only with SM3); param: the user identity.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // in: the signature. out receives the 4-byte verdict (first byte 1 when
  // valid); without out only the length 4.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  std::unique_ptr<CGMMsgHash> m_pHashMsg;
  uint32_t m_asymAlg = 0;
  uint32_t m_hashAlg = 0x4000;
  std::string m_userId;
  const CGMDeviceProxy* m_pGMProxy;  // not owned
  DEVHANDLE m_hDev;
  [[maybe_unused]] HCONTAINER m_hCon;
  [[maybe_unused]] uint32_t m_dataFormat;  // not used: the form follows from the signature
  [[maybe_unused]] uint32_t m_flags;       // not used
  const CX509Certificate* m_pVerifyCert;
};

// The digest and the SKF key algorithm a signing or verifying handler takes
// from AlgorithmFlags; false (with the code in *result) when either is
// missing.
bool SelectSignAlgorithms(const char* tag, uint32_t alg, uint32_t& hashAlg, uint32_t& asymAlg,
                          KeyManagerResult& result);

}  // namespace tessmoor

#endif
