// CGMDigestSign: one digest signed by an SKF token's container, in one of
// four forms: raw (the token's signature of the bare digest), DER (SM2
// only), P1 (the token's signature of the PKCS#1 DigestInfo, for SM3 the
// bare digest) and P7 (PKCS#7 signed data around the token's signature).
//
// Returns key manager codes for its own checks and, for a failing SKF
// function, the SKF result untranslated; the caller maps the latter.
#ifndef TESSMOOR_DEVICES_GM_DIGEST_SIGN_H
#define TESSMOOR_DEVICES_GM_DIGEST_SIGN_H

#include "devices/gm_device_proxy.h"
#include "foundation/support/result_codes.h"
#include "velk/com_ptr.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessmoor {

class COpenSSLPKCS7;
class CX509Certificate;

// Signature types.
enum : uint32_t {
  GM_SIGN_P1 = 1,
  GM_SIGN_P7 = 2,
  GM_SIGN_RAW = 3,
  GM_SIGN_DER = 4,
};

// What a signature of types 1, 3 and 4 asks of the caller's buffer, and
// the DER form's own request.
inline constexpr uint32_t kGmSignatureRequest = 256;
inline constexpr uint32_t kGmDerSignatureRequest = 74;

class CGMDigestSign {
 public:
  CGMDigestSign(const CGMDeviceProxy* proxy, DEVHANDLE device, HCONTAINER container)
      : m_proxy(proxy), m_hDev(device), m_hCon(container) {}
  CGMDigestSign(const CGMDigestSign&) = delete;
  CGMDigestSign& operator=(const CGMDigestSign&) = delete;

  // The container's signing certificate, whose SM2 key gives the Z value
  // when SM3 signed attributes are hashed on the token; the creator's.
  void set_SignCert(const CX509Certificate* cert) { m_pSignCert = cert; }

  // asymAlg: SGD_RSA or SGD_SM2_1. flags (P7 only): 0x1 include the signer
  // certificate, 0x2 attach the content of `content` (contentLen bytes),
  // 0x4 add signed attributes. userId: the SM2 user identity or null.
  // Two-call convention on out/outLen with a fixed request: 256 for types
  // 1, 3 and 4; for P7 4096, 8192 with flag 0x1, plus the content with 0x2.
  uint32_t Sign(uint32_t asymAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                uint32_t signType, uint32_t flags, IStream* content, uint32_t contentLen,
                const char* userId, uint8_t* out, uint32_t* outLen);

 private:
  uint32_t _SignRaw(uint32_t asymAlg, std::span<const uint8_t> data, uint8_t* out, uint32_t* outLen);
  uint32_t _SignDer(uint32_t asymAlg, std::span<const uint8_t> data, uint8_t* out, uint32_t* outLen);
  uint32_t _SignP1(uint32_t asymAlg, std::span<const uint8_t> digest, uint32_t digestAlg, uint8_t* out,
                   uint32_t* outLen);
  uint32_t _SignP7(uint32_t asymAlg, std::span<const uint8_t> digest, uint32_t digestAlg, uint32_t flags,
                   uint8_t* out, uint32_t* outLen);
  uint32_t _GetSignCertData(std::vector<uint8_t>& der);
  uint32_t _AddSignerToP7(COpenSSLPKCS7& p7, uint32_t digestAlg);
  uint32_t _AddCertToP7(COpenSSLPKCS7& p7);
  uint32_t _AddContentToP7(COpenSSLPKCS7& p7);
  uint32_t P7Request(uint32_t flags) const;

  const CGMDeviceProxy* m_proxy;  // not owned
  DEVHANDLE m_hDev;               // not owned
  HCONTAINER m_hCon;              // not owned
  const CX509Certificate* m_pSignCert = nullptr;
  uint32_t m_contentLen = 0;
  velk::ComPtr<IStream> m_content;
  std::string m_userId;
};

// Hashes a signer's DER signed attributes on the token with the digest
// flag; for SM3 with the SM2 key of `cert` (required) and the identity, so
// the token takes the Z value first. Key manager codes only.
KeyManagerResult HashSignedAttributes(const CGMDeviceProxy* proxy, DEVHANDLE device, const char* tag,
                                      uint32_t digestAlg, const CX509Certificate* cert,
                                      const std::string& userId, std::span<const uint8_t> attributes,
                                      std::vector<uint8_t>& digest);

}  // namespace tessmoor

#endif
