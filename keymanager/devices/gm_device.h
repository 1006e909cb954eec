// CGMDevice: one token reached through an SKF library. It works inside the
// first application the token lists: device information read at
// connection, status, formatting and initialisation, PINs, sessions on
// containers, the token's certificate list, certificate requests, key and
// certificate imports and container deletion.
#ifndef TESSMOOR_DEVICES_GM_DEVICE_H
#define TESSMOOR_DEVICES_GM_DEVICE_H

#include "devices/device_fake.h"
#include "devices/gm_device_proxy.h"
#include "devices/skf_device_info.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessmoor {

struct Sm2PublicKeyPart;
class SkfContainer;

class CGMDevice : public CDeviceFake {
 public:
  CGMDevice(CGMDeviceProxy* proxy, std::string deviceName, std::string cspName);
  ~CGMDevice() override;

  SdkType GetSdkType() const override { return SDK_TYPE_SKF; }
  KeyManagerResult Connect() override;
  KeyManagerResult Disconnect() override;
  KeyManagerResult ReadInfo() override;
  KeyManagerResult GetDevStatus(uint32_t* status) override;
  KeyManagerResult IsDefaultPIN(int* isDefault) override;
  KeyManagerResult Initiliaze(const char* appName, const uint8_t* devAuthKey,
                              uint32_t devAuthKeyLen, const char* soPin, const char* userPin,
                              uint32_t retryCount, const char* label) override;
  KeyManagerResult GetSN(uint8_t* out, uint32_t* length) override;
  KeyManagerResult GetLabel(uint8_t* out, uint32_t* length) override;
  KeyManagerResult SetLabel(const char* label) override;
  KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length) override;
  KeyManagerResult VerifyPIN(uint32_t pinType, const char* pin, uint32_t* retriesLeft) override;
  KeyManagerResult ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin,
                             uint32_t* retriesLeft) override;
  KeyManagerResult UnLockPIN(const char* soPin, const char* newUserPin,
                             uint32_t* retriesLeft) override;
  KeyManagerResult Logout() override;
  KeyManagerResult OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) override;
  KeyManagerResult CloseSession(CSession* session) override;
  KeyManagerResult GenRandom(uint8_t* out, uint32_t length) override;
  KeyManagerResult GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t keyBits,
                                  const char* subject, uint8_t* out, uint32_t* length) override;
  KeyManagerResult ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length) override;
  KeyManagerResult ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der,
                              uint32_t length) override;
  KeyManagerResult ImportPfx12(const uint8_t* pfx, uint32_t length, const char* password) override;
  KeyManagerResult DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out,
                              uint32_t* length) override;
  KeyManagerResult GetCertCount(uint32_t* count, int forceReread) override;
  KeyManagerResult GetEnvelopType(uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                  uint32_t* envelopType) override;
  KeyManagerResult ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert,
                                            uint32_t signCertLen, const uint8_t* exchCert,
                                            uint32_t exchCertLen, const uint8_t* keyPair,
                                            uint32_t keyPairLen, const char* soPin) override;
  KeyManagerResult ImportDualCert(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                  const uint8_t* exchCert, uint32_t exchCertLen) override;
  KeyManagerResult DeleteContainer(const char* containerName, int alsoEmpty) override;

  // Handles of the open device and application; null when not open.
  DEVHANDLE DeviceHandle() const { return m_hDev; }
  HAPPLICATION ApplicationHandle() const { return m_hApplication; }
  // The container requests and imports use; empty until one is chosen.
  const std::string& UsingContainer() const { return m_usingContainer; }

 private:
  // KMR_MISSING_STATE, logged under `tag`, unless an application is open
  // through a bound library.
  KeyManagerResult CheckApplicationOpen(const char* tag) const;
  std::optional<std::string> _GetApplitionName() const;
  KeyManagerResult _DevAuth(std::span<const uint8_t> key);
  KeyManagerResult _DevFormat(std::span<const uint8_t> key);
  KeyManagerResult _AppendCertObj(CertificatePtr cert, std::vector<CertificatePtr>& list);
  uint32_t _GetUsingContainer(const Sm2PublicKeyPart& key, int signingKey, std::string* name);
  uint32_t _DeleteOldContainer(const std::string& keep);
  // Opens the using container into `container`, first choosing it by `key`
  // when none is chosen yet.
  KeyManagerResult OpenUsingContainer(const char* tag, const Sm2PublicKeyPart& key, int signingKey,
                                      SkfContainer& container);
  // Opens the device's first application when none is open.
  KeyManagerResult OpenFirstApplication(const char* tag);
  // Both certificates of a dual import checked against the using
  // container's keys, then written; with a key pair, that is checked and
  // imported first.
  KeyManagerResult ImportDual(const char* tag, const uint8_t* signCert, uint32_t signCertLen,
                              const uint8_t* exchCert, uint32_t exchCertLen,
                              const uint8_t* keyPair, uint32_t keyPairLen, bool withKeyPair);

  CGMDeviceProxy* m_gmProxy;  // the base's proxy; not owned
  DEVHANDLE m_hDev = nullptr;
  HAPPLICATION m_hApplication = nullptr;
  SkfDeviceInfo m_info;
  std::string m_usingContainer;  // at most 127 characters
};

}  // namespace tessmoor

#endif
