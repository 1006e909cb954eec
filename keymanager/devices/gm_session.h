// CGMSession: one open key container of an SKF token. The SKF device opens
// it on a container and sets its handles; through it the caller logs in,
// reads the container's public key and certificate, makes message handlers
// that run on the token and signs or verifies one digest.
#ifndef TESSMOOR_DEVICES_GM_SESSION_H
#define TESSMOOR_DEVICES_GM_SESSION_H

#include "devices/gm_device_proxy.h"
#include "devices/session.h"

#include <cstdint>
#include <memory>

namespace tessmoor {

class CGMSession : public CSession {
 public:
  // Names are kept to 127 characters; the handles are set by the opening
  // device right after construction.
  CGMSession(CGMDeviceProxy* proxy, const char* deviceName, const char* containerName);

  // The device's and application's handles are borrowed; the container
  // handle is opened and closed by the device.
  void SetHandles(DEVHANDLE device, HAPPLICATION application, HCONTAINER container) {
    m_hDev = device;
    m_hApplication = application;
    m_hContianer = container;
  }
  // The token's certificate of the container found for the session (the
  // device's list names the container): it stands for the container's
  // certificate of its usage, so that is not read from the card again.
  void SetBoundCertificate(uint32_t keyAlg, uint32_t keyUsage, std::shared_ptr<CX509Certificate> cert) {
    m_boundAlg = keyAlg;
    m_boundUsage = keyUsage;
    m_pBoundCert = std::move(cert);
  }
  DEVHANDLE DeviceHandle() const { return m_hDev; }
  HAPPLICATION ApplicationHandle() const { return m_hApplication; }
  HCONTAINER ContainerHandle() const { return m_hContianer; }

  KeyManagerResult Login(uint32_t pinType, const char* pin, uint32_t* retriesLeft) override;
  KeyManagerResult ExportPublicKey(uint32_t keyAlg, int signingKey, PublicKeyBlob* blob) override;
  KeyManagerResult ExportCert(uint32_t keyAlg, int signingCert, CX509Certificate** cert) override;
  KeyManagerResult CreateMsgHandler(uint32_t handlerType, uint32_t flags, const CX509Certificate* peer,
                                    CCryptoMsg** msg) override;
  KeyManagerResult SignDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                              uint32_t signatureType, uint32_t flags, CSignedData** signedData) override;
  KeyManagerResult VerifyDigest(uint32_t keyAlg, const uint8_t* digest, uint32_t digestLen, uint32_t digestAlg,
                                const uint8_t* signature, uint32_t signatureLen, uint32_t signatureType,
                                const CX509Certificate* signer) override;

 private:
  // The container type, then the check against the key type asked.
  KeyManagerResult CheckContainerType(const char* tag, uint32_t keyAlg, const char* wrongTypeText);
  // The bound certificate when it is the container's of that key type and
  // usage, else null.
  const CX509Certificate* Bound(uint32_t keyAlg, uint32_t keyUsage) const;

  CGMDeviceProxy* m_pGMProxy;  // not owned
  DEVHANDLE m_hDev = nullptr;
  HAPPLICATION m_hApplication = nullptr;
  HCONTAINER m_hContianer = nullptr;
  uint32_t m_boundAlg = 0;
  uint32_t m_boundUsage = 0;
  std::shared_ptr<CX509Certificate> m_pBoundCert;
};

}  // namespace tessmoor

#endif
