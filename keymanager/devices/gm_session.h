// CGMSession: one open key container of an SKF token. The SKF device opens
// it on a container and sets its handles; through it the caller logs in,
// reads the container's public key and certificate, makes message handlers
// that run on the token and signs or verifies one digest.
#ifndef TESSMOOR_DEVICES_GM_SESSION_H
#define TESSMOOR_DEVICES_GM_SESSION_H

#include "devices/gm_device_proxy.h"
#include "devices/session.h"

#include <cstdint>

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

  CGMDeviceProxy* m_pGMProxy;  // not owned
  DEVHANDLE m_hDev = nullptr;
  HAPPLICATION m_hApplication = nullptr;
  HCONTAINER m_hContianer = nullptr;
};

}  // namespace tessmoor

#endif
