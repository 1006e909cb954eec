// CPKCS11Session: the container session of a PKCS#11 token. It logs in and
// signs or verifies one digest on the token through PKCS#11; the public key,
// the certificate and the streaming message handlers come from the CSP
// container bound to the token's certificate of the session's key usage.
#ifndef TESSMOOR_DEVICES_PKCS11_SESSION_H
#define TESSMOOR_DEVICES_PKCS11_SESSION_H

#include "devices/pkcs11_proxy.h"
#include "devices/session.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessmoor {

class CCryptoProvider;

class CPKCS11Session : public CSession {
 public:
  // The CSP name is kept to 127 characters; the device sets the session
  // handle and the provider right after construction.
  CPKCS11Session(CPKCS11Proxy* proxy, const char* cspName);
  // Releases the CSP container; the token session is the device's.
  ~CPKCS11Session() override;

  // session: the device's, borrowed; provider: the bound container, which
  // the device may keep open for later sessions too; bound: the token's
  // certificate of `keyUsage` that names the container, which stands for
  // the container's certificate of that usage (null: read it from the CSP).
  void SetSession(CK_SESSION_HANDLE session, std::shared_ptr<CCryptoProvider> provider, uint32_t keyUsage = 0,
                  std::shared_ptr<CX509Certificate> bound = nullptr);
  void ClearSessionHandle() { m_hSession = 0; }
  CK_SESSION_HANDLE SessionHandle() const { return m_hSession; }

  KeyManagerResult Login(uint32_t pinType, const char* pin, uint32_t* retriesLeft) override;
  KeyManagerResult ExportPublicKey(uint32_t keyAlg, int signingKey, PublicKeyBlob* blob) override;
  KeyManagerResult ExportCert(uint32_t keyAlg, int signingCert, CX509Certificate** cert) override;
  // Handlers borrow the container's handle (and, for signing, the
  // container's certificate held here): they must go before the session.
  KeyManagerResult CreateMsgHandler(uint32_t handlerType, uint32_t flags, const CX509Certificate* peer,
                                    CCryptoMsg** msg) override;
  KeyManagerResult SignDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                              uint32_t signatureType, uint32_t flags, CSignedData** signedData) override;
  KeyManagerResult VerifyDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                const uint8_t* signature, uint32_t signatureLen, uint32_t signatureType,
                                const CX509Certificate* signer) override;

 private:
  KeyManagerResult CheckDigestCall(const char* kTag, uint32_t keyAlg, const uint8_t* digest,
                                   uint32_t digestLen) const;
  // The token's RSA signing certificate object with what identifies its
  // key: its CKA_ID and its modulus (big-endian, no leading zeros).
  struct SignCertObject {
    CK_OBJECT_HANDLE handle = 0;
    std::vector<uint8_t> id;
    std::vector<uint8_t> modulus;
  };
  // The first RSA signing certificate on the token; handle 0 when none.
  SignCertObject _FindCertObj();
  // The RSA private signing key of that certificate: the one of the same
  // CKA_ID, else the one of the same modulus. 0 without a certificate,
  // when none matches or when the search fails.
  CK_OBJECT_HANDLE _FindPriKeyObj(const SignCertObject& cert);
  KeyManagerResult CheckToken(const char* tag) const;
  // The container's certificate of that usage: the bound one when it is of
  // that usage (no card command), else as the CSP reads it.
  KeyManagerResult ContainerCertificate(uint32_t usage, std::unique_ptr<CX509Certificate>& out) const;

  CPKCS11Proxy* m_pPKCS11Proxy;  // not owned
  CK_SESSION_HANDLE m_hSession = 0;
  std::shared_ptr<CCryptoProvider> m_pCspProvider;
  uint32_t m_boundUsage = 0;
  std::shared_ptr<CX509Certificate> m_pBoundCert;
  // The container's signing certificate lent to signing handlers.
  std::unique_ptr<CX509Certificate> m_pSignCert;
};

}  // namespace tessmoor

#endif
