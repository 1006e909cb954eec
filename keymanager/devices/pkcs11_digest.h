// One-shot RSA work of a PKCS#11 container on the token: a digest signed
// raw, as P1 or inside PKCS#7 signed data (CPKCS11DigestSign), a signature
// over a digest checked with a certificate's key imported as a temporary
// session object (CPKCS11DigestVerify), and the token's streaming digest
// both use for signed attributes (CPKCS11MsgHash).
//
// Token failures come back as key manager codes (mapped where the library
// answered); the checks, the PKCS#7 wrapper and the certificate give their
// own codes.
#ifndef TESSMOOR_DEVICES_PKCS11_DIGEST_H
#define TESSMOOR_DEVICES_PKCS11_DIGEST_H

#include "devices/pkcs11_proxy.h"
#include "foundation/crypto/crypto_msg.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

class COpenSSLPKCS7;
class CX509Certificate;

// Signature types.
enum : uint32_t {
  P11_SIGN_P1 = 1,
  P11_SIGN_P7 = 2,
  P11_SIGN_RAW = 3,
};

// Data reaches the token's digest in pieces of at most this many bytes.
inline constexpr uint32_t kP11DigestPiece = 1024;

class CPKCS11MsgHash : public CCryptoMsg {
 public:
  CPKCS11MsgHash(const CPKCS11Proxy* proxy, CK_SESSION_HANDLE session) : m_pPkcs11Proxy(proxy), m_hSession(session) {}
  // Ends a digest still open on the session, so that the next operation
  // there can start.
  ~CPKCS11MsgHash() override;

  // alg: 0x200 MD5, 0x400 SHA-1 or 0x800 SHA-256; the rest is not used.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // Without out: 64, the digest left open. With a capacity of at least 64:
  // the digest and its length.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  const CPKCS11Proxy* m_pPkcs11Proxy;  // not owned
  CK_SESSION_HANDLE m_hSession;        // not owned
};

class CPKCS11DigestSign {
 public:
  // signKey: the private key that signs; signCert: the certificate object
  // of that key (P7 only, 0 when none).
  CPKCS11DigestSign(const CPKCS11Proxy* proxy, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE signKey,
                    CK_OBJECT_HANDLE signCert)
      : m_pP11Proxy(proxy), m_hSession(session), m_hSignPriKey(signKey), m_hSignCert(signCert) {}

  // flags (P7): 0x1 include the signer certificate, 0x4 add signed
  // attributes; 0x2 (attach content) needs content, which this signer is
  // never given. Two-call convention on out/outLen with a fixed request:
  // 256, or for P7 4096 (8192 with 0x1).
  KeyManagerResult Sign(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg, uint32_t signType,
                        uint32_t flags, uint8_t* out, uint32_t* outLen);

 private:
  KeyManagerResult _SignRaw(std::span<const uint8_t> data, uint8_t* out, uint32_t* outLen);
  KeyManagerResult _SignP1(std::span<const uint8_t> digest, uint32_t digestAlg, uint8_t* out, uint32_t* outLen);
  KeyManagerResult _SignP7(std::span<const uint8_t> digest, uint32_t digestAlg, uint32_t flags, uint8_t* out,
                           uint32_t* outLen);
  KeyManagerResult _GetSignCertData(std::vector<uint8_t>& der);
  KeyManagerResult _AddSignerToP7(COpenSSLPKCS7& p7, uint32_t digestAlg);
  KeyManagerResult _AddCertToP7(COpenSSLPKCS7& p7);
  KeyManagerResult CheckKey(const char* tag) const;

  const CPKCS11Proxy* m_pP11Proxy;  // not owned
  CK_SESSION_HANDLE m_hSession;     // not owned
  CK_OBJECT_HANDLE m_hSignPriKey;
  CK_OBJECT_HANDLE m_hSignCert;
};

class CPKCS11DigestVerify {
 public:
  CPKCS11DigestVerify(const CPKCS11Proxy* proxy, CK_SESSION_HANDLE session, const CX509Certificate* cert)
      : m_pP11Proxy(proxy), m_hSession(session), m_pVerifyCert(cert) {}

  // 0 when the signature (a 128- or 256-byte P1 signature, else PKCS#7
  // signed data) holds for the digest.
  KeyManagerResult Verify(const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg, const uint8_t* signature,
                          uint32_t signatureLen);

 private:
  KeyManagerResult _ImportRsaPubKey(CK_OBJECT_HANDLE* key);
  KeyManagerResult _VerifyP1(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> signature,
                             CK_OBJECT_HANDLE key);
  KeyManagerResult _VerifyP7(std::span<const uint8_t> digest, uint32_t digestAlg, std::span<const uint8_t> signature,
                             CK_OBJECT_HANDLE key);

  const CPKCS11Proxy* m_pP11Proxy;  // not owned
  CK_SESSION_HANDLE m_hSession;     // not owned
  const CX509Certificate* m_pVerifyCert;
};

}  // namespace tessmoor

#endif
