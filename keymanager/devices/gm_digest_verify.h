// CGMDigestVerify: a signature over a digest checked on an SKF token
// against a certificate's public key. The form is told as the software
// verifier tells it (SignatureFormOf): PKCS#7 signed data by its content,
// else by length: 64, 128 or 256 bytes raw (RSA, SM2 r || s or the SKF
// record), 70 to 74 bytes SM2 DER (shorter ones too when they parse as a
// SEQUENCE of two INTEGERs), anything else PKCS#7 signed data.
//
// Returns key manager codes for its own checks and, for a failing SKF
// function, the SKF result untranslated; the caller maps the latter.
#ifndef TESSMOOR_DEVICES_GM_DIGEST_VERIFY_H
#define TESSMOOR_DEVICES_GM_DIGEST_VERIFY_H

#include "devices/gm_device_proxy.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <string>

namespace tessmoor {

class CX509Certificate;

class CGMDigestVerify {
 public:
  // The certificate stays the caller's and must outlive the verifier.
  CGMDigestVerify(const CGMDeviceProxy* proxy, DEVHANDLE device, const CX509Certificate* cert)
      : m_proxy(proxy), m_hDev(device), m_pVerifyCert(cert) {}
  CGMDigestVerify(const CGMDigestVerify&) = delete;
  CGMDigestVerify& operator=(const CGMDigestVerify&) = delete;

  // 0 when the signature is valid. userId: the SM2 identity for signed
  // attributes hashed with SM3, or null.
  uint32_t Verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg, const uint8_t* sign,
                  uint32_t signLen, const char* userId);

 private:
  uint32_t _VerifyRaw(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> sign);
  uint32_t _VerifyDer(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> sign);
  uint32_t _VerifyP7(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> signedData);
  uint32_t _VerifyRsa(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> sign,
                      const RSAPUBLICKEYBLOB& key);
  uint32_t _VerifyEcc(std::span<const uint8_t> digest, std::span<const uint8_t> sign,
                      const ECCPUBLICKEYBLOB& key);

  const CGMDeviceProxy* m_proxy;           // not owned
  DEVHANDLE m_hDev;                        // not owned
  const CX509Certificate* m_pVerifyCert;  // not owned
  std::string m_userId;
};

}  // namespace tessmoor

#endif
