// CDevice: one token as the rest of the key manager sees it. It holds the
// token's PKCS#11 view and SKF view (either may be missing) and routes each
// operation to the side that serves it (device_routes.h). It keeps the
// token's logged-in flag and the pending authorisation key, each with the
// opaque id of the caller that set it.
//
// A device is shared-owned: the manager lists it, pages and threads may
// hold it. Its own mutex serialises its operations. Once released (the
// manager refreshed its list or stopped) both views are gone and every
// operation answers 0x8100000B.
#ifndef TESSMOOR_DEVICES_DEVICE_H
#define TESSMOOR_DEVICES_DEVICE_H

#include "devices/device_fake.h"
#include "devices/device_routes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace tessmoor {

// Who set the logged-in flag or the pending key: an id the caller chooses
// (a page session, the tray program); 0 is as good as any other.
using DeviceOwnerId = uint64_t;

// A certificate list as it was read; a later re-read makes a new list and
// leaves this one to its holders.
using CertificateList = std::shared_ptr<const std::vector<CertificatePtr>>;

inline constexpr size_t kAuthCodeKeyLength = 24;

// What the manager compares to tell tokens apart.
struct DeviceIdentity {
  bool released = false;
  std::string defaultLibrary;  // the default side's library path; empty without one
  bool hasP11 = false;
  uint32_t p11Slot = 0;
  bool hasSkf = false;
  std::string skfName;
  uint32_t defaultSlot = 0;
  std::string defaultName;
  bool hasDefault = false;
};

class CDevice {
 public:
  // The default side is the PKCS#11 view for `defaultType` 2, the SKF view
  // for 3 (null when that view is missing).
  CDevice(std::unique_ptr<CDeviceFake> p11, std::unique_ptr<CDeviceFake> skf, uint32_t defaultType);
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;
  ~CDevice();

  KeyManagerResult GetDevStatus(uint32_t* status);
  KeyManagerResult IsDefaultPIN(int* isDefault);
  KeyManagerResult Initiliaze(const char* appName, const uint8_t* devAuthKey, uint32_t devAuthKeyLen,
                              const char* soPin, const char* userPin, uint32_t retryCount, const char* label);
  KeyManagerResult GetSN(uint8_t* out, uint32_t* length);
  KeyManagerResult GetLabel(uint8_t* out, uint32_t* length);
  KeyManagerResult GetManufacturer(uint8_t* out, uint32_t* length);
  KeyManagerResult SetLabel(const char* label);
  KeyManagerResult ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin, uint32_t* retriesLeft);
  KeyManagerResult UnLockPIN(const char* soPin, const char* newPin, uint32_t* retriesLeft);
  KeyManagerResult GetCertCount(uint32_t* count, int forceReread);
  KeyManagerResult GetCertObj(uint32_t index, CertificatePtr* cert);
  // Clears the logged-in flag; a success sets it for `owner` and leaves
  // the retries-left output at 0.
  KeyManagerResult VerifyPIN(DeviceOwnerId owner, uint32_t pinType, const char* pin, uint32_t* retriesLeft);
  KeyManagerResult OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session);
  KeyManagerResult CloseSession(uint32_t keyAlg, CSession* session);
  KeyManagerResult GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t keyBits, const char* subject,
                                  uint8_t* out, uint32_t* length);
  KeyManagerResult ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length);
  KeyManagerResult ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der, uint32_t length);
  KeyManagerResult ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                            const uint8_t* exchCert, uint32_t exchCertLen,
                                            const uint8_t* keyPair, uint32_t keyPairLen, const char* soPin);
  KeyManagerResult ImportDualCert(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                  const uint8_t* exchCert, uint32_t exchCertLen);
  KeyManagerResult ImportPfx12(const uint8_t* pfx, uint32_t length, const char* password);
  KeyManagerResult DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* length);
  KeyManagerResult DeleteContainer(uint32_t sdkType, const char* containerName, int alsoEmpty);

  // The certificate list of the default side as one snapshot (read from
  // the token when none was read yet or `forceReread` is set).
  KeyManagerResult GetCertificates(int forceReread, CertificateList* list);

  // The logged-in flag and, when set, who set it.
  KeyManagerResult IsLoginned(int* loggedIn, DeviceOwnerId* owner = nullptr) const;
  void ResetLogin();

  // The pending authorisation key: exactly 24 bytes, recorded with its
  // owner; another length gives 0x81000004.
  KeyManagerResult SetAuthCodeKey(DeviceOwnerId owner, std::span<const uint8_t> key);
  // False when no key is pending.
  bool GetAuthCodeKey(DeviceOwnerId* owner, std::array<uint8_t, kAuthCodeKeyLength>* key) const;
  void ClearAuthCodeKey();

  // The default side's SdkType, 0 without one.
  uint32_t DefaultSdkType() const;
  DeviceIdentity Identity() const;

  // Disconnects and drops both views and forgets the login and the pending
  // key; waits for an operation in progress. Later operations answer
  // 0x8100000B.
  void Release();
  bool IsReleased() const;

 private:
  template <class Call>
  KeyManagerResult Route(DeviceOp op, uint32_t selector, Call&& call);
  KeyManagerResult RouteLocked(DeviceOp op, uint32_t selector, CDeviceFake** chosen, const char** member);
  DeviceSides Sides() const { return {m_p11.get(), m_skf.get(), m_default}; }
  void ClearAuthCodeKeyLocked();

  mutable std::mutex m_lock;
  std::unique_ptr<CDeviceFake> m_p11;
  std::unique_ptr<CDeviceFake> m_skf;
  CDeviceFake* m_default = nullptr;  // one of the two, or null
  bool m_released = false;
  bool m_loggedIn = false;
  DeviceOwnerId m_loginOwner = 0;
  bool m_authCodeKeySet = false;
  DeviceOwnerId m_authCodeKeyOwner = 0;
  std::array<uint8_t, kAuthCodeKeyLength> m_authCodeKey{};
};

}  // namespace tessmoor

#endif
