// CSession: one open key container of a token, as a device hands it out.
#ifndef TESSMOOR_DEVICES_SESSION_H
#define TESSMOOR_DEVICES_SESSION_H

#include "foundation/certificate/public_key_blob.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <string>

namespace tessmoor {

class CCryptoMsg;
class CDeviceProxy;
class CSignedData;
class CX509Certificate;

class CSession {
 public:
  CSession(std::string cspName, std::string containerName, CDeviceProxy* proxy)
      : m_cspName(std::move(cspName)), m_containerName(std::move(containerName)), m_proxy(proxy) {}
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;
  // Releases nothing of the token: the opening device's CloseSession does.
  virtual ~CSession() = default;

  virtual KeyManagerResult Login(uint32_t pinType, const char* pin, uint32_t* retriesLeft) = 0;
  virtual KeyManagerResult ExportPublicKey(uint32_t keyAlg, int signingKey, PublicKeyBlob* blob) = 0;
  // A new certificate owned by the caller.
  virtual KeyManagerResult ExportCert(uint32_t keyAlg, int signingCert, CX509Certificate** cert) = 0;
  // A new message handler bound to the container, owned by the caller.
  virtual KeyManagerResult CreateMsgHandler(uint32_t handlerType, uint32_t flags,
                                            const CX509Certificate* peer, CCryptoMsg** msg) = 0;
  virtual KeyManagerResult SignDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen,
                                      uint32_t digestAlg, uint32_t signatureType, uint32_t flags,
                                      CSignedData** signedData) = 0;
  virtual KeyManagerResult VerifyDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen,
                                        uint32_t digestAlg, const uint8_t* signature,
                                        uint32_t signatureLen, uint32_t signatureType,
                                        const CX509Certificate* signer) = 0;

  const std::string& CspName() const { return m_cspName; }
  const std::string& ContainerName() const { return m_containerName; }
  CDeviceProxy* Proxy() const { return m_proxy; }

 protected:
  std::string m_cspName;        // at most 127 characters
  std::string m_containerName;  // empty on the PKCS#11 side
  CDeviceProxy* m_proxy;        // not owned
};

}  // namespace tessmoor

#endif
