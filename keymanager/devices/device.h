// CDevice: one token as the rest of the key manager sees it. It holds the
// token's PKCS#11 view and SKF view (either may be missing) and routes each
// operation to the side that serves it (device_routes.h). It keeps the
// token's logged-in flag with the opaque id of the caller that set it, and
// a pending authorisation key per caller.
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

struct velk_login;

namespace tessmoor {

// Who set the logged-in flag or a pending key: an id the caller chooses (a
// page session, the tray program); 0 is as good as any other.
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
  // Clears the logged-in flag; a success sets it for `owner`, leaves the
  // retries-left output at 0 and holds a login to the token for this
  // program until EndLogin or Release; a failure ends the login as
  // EndLogin does. A PIN verified on the SKF view logs the PKCS#11 view of
  // the same token in too when `withPkcs11View` is set (its private keys
  // are used on that side only after a login there); work on the SKF side
  // alone does without that second verification.
  KeyManagerResult VerifyPIN(DeviceOwnerId owner, uint32_t pinType, const char* pin, uint32_t* retriesLeft,
                             bool withPkcs11View = true);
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
  // Whether the login (when set) reaches the PKCS#11 view too.
  bool Pkcs11ViewLoggedIn() const;
  void ResetLogin();
  // Ends the login on the token itself and clears the flag: the login this
  // program holds on the token ends (see velk_login_hold), the PKCS#11 view
  // logs out, and the card's security state is cleared through the SKF
  // view unless another program holds a login to the token.
  void EndLogin();

  // The pending authorisation key of `owner`: exactly 24 bytes (another
  // length gives 0x81000004), replacing that owner's earlier one; each
  // owner has its own.
  KeyManagerResult SetAuthCodeKey(DeviceOwnerId owner, std::span<const uint8_t> key);
  // False when `owner` has no key pending.
  bool GetAuthCodeKey(DeviceOwnerId owner, std::array<uint8_t, kAuthCodeKeyLength>* key) const;
  void ClearAuthCodeKey(DeviceOwnerId owner);

  // The default side's SdkType, 0 without one.
  uint32_t DefaultSdkType() const;
  DeviceIdentity Identity() const;
  // Whether `other` is a listing of the same token: the same views of the
  // same libraries and the same serial number.
  bool SameToken(CDevice& other);
  // Reads the token's information again through both views; their
  // connections, the login and the pending keys stay.
  KeyManagerResult ReadInfo();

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
  void ClearAuthCodeKeysLocked();
  // The token's name in the host-wide login holds: its serial number as the
  // device information gives it (the SKF view's; the PKCS#11 view's without
  // its blank padding when there is no SKF view); empty when unknown.
  const std::string& TokenIdLocked();
  void ReleaseLoginHoldLocked();
  void EndLoginLocked();
  // Under the token's login lock: the card's security state is cleared
  // through the SKF view when no program holds the login it may keep (its
  // last holder ended without ending it), as any program that opens the
  // token does.
  void ClearAbandonedLoginLocked();

  mutable std::mutex m_lock;
  std::unique_ptr<CDeviceFake> m_p11;
  std::unique_ptr<CDeviceFake> m_skf;
  CDeviceFake* m_default = nullptr;  // one of the two, or null
  bool m_released = false;
  bool m_loggedIn = false;
  bool m_p11LoggedIn = false;
  DeviceOwnerId m_loginOwner = 0;
  velk_login* m_loginHold = nullptr;
  std::string m_tokenId;
  struct PendingKey {
    DeviceOwnerId owner = 0;
    std::array<uint8_t, kAuthCodeKeyLength> key{};
  };
  std::vector<PendingKey> m_authCodeKeys;
};

}  // namespace tessmoor

#endif
