/*
 * Presents one token's PKCS#11 and SKF views as a single device behind one mutex. Most operations
 * go through Route, which takes the lock and calls RouteLocked; RouteLocked refuses a released
 * device or a bad key algorithm and picks a side through the route table. Route then runs the
 * caller's lambda on that side and logs a failure in the entry's own wording. VerifyPIN and
 * EndLogin keep the login flags and also coordinate with other programs through the host-wide velk
 * login lock, hold and counts, keyed by the token's serial number. Pending authorisation keys are
 * kept per owner and wiped when removed, and Release moves both views out under the lock.
 */
#include "devices/device.h"

#include "devices/device_proxy.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tessmoor {
namespace {

// Maps the configured default type to one of the views already owned; any other type leaves the
// device without a default side, so m_default is null and DefaultSdkType answers 0.
CDeviceFake* DefaultOf(uint32_t defaultType, CDeviceFake* p11, CDeviceFake* skf) {
  if (defaultType == SDK_TYPE_PKCS11) return p11;
  if (defaultType == SDK_TYPE_SKF) return skf;
  return nullptr;
}

// A PIN verification and the end of a login are ordered against other
// programs' by the token's login lock; without it in time they go on.
constexpr uint32_t kLoginLockWaitMs = 5000;

// Scoped hold on the token's login lock. An empty token id skips the lock, and a lock not obtained
// within kLoginLockWaitMs leaves guard_ null. held() tells the caller which of these happened;
// callers go on either way.
class TokenLoginLock {
 public:
  explicit TokenLoginLock(const std::string& tokenId)
      : guard_(tokenId.empty() ? nullptr : velk_login_lock(tokenId.c_str(), kLoginLockWaitMs)) {}
  ~TokenLoginLock() { velk_login_unlock(guard_); }
  TokenLoginLock(const TokenLoginLock&) = delete;
  TokenLoginLock& operator=(const TokenLoginLock&) = delete;
  bool held() const { return guard_ != nullptr; }

 private:
  velk_login_guard* guard_;
};

// Chooses between the entry's two formats: a bare line names the operation alone, otherwise the
// operation is prefixed by the member name that ChooseSide gave for the chosen side.
void LogFailure(const DeviceRouteEntry& entry, const char* member, KeyManagerResult res) {
  if (entry.bareFailureLine) {
    KM_TRACE_ERROR(entry.tag, "%s() failed! ulRes=0x%x", entry.name, res);
  } else {
    KM_TRACE_ERROR(entry.tag, "%s->%s() failed! ulRes=0x%x", member, entry.name, res);
  }
}

}  // namespace

// m_default is computed from m_p11 and m_skf after they were moved in. This works only because
// those two are declared before m_default, since members initialise in declaration order.
CDevice::CDevice(std::unique_ptr<CDeviceFake> p11, std::unique_ptr<CDeviceFake> skf, uint32_t defaultType)
    : m_p11(std::move(p11)), m_skf(std::move(skf)), m_default(DefaultOf(defaultType, m_p11.get(), m_skf.get())) {}

// The destructor releases the device, so both views are disconnected and the pending keys are
// wiped even when the owner never called Release.
CDevice::~CDevice() { Release(); }

// Must be called with m_lock held. The checks run in this order: released device, then the
// selector (only for key-algorithm routes), then whether ChooseSide found a side. On success it
// writes the side and its member name for logging; otherwise it leaves the outputs untouched and
// returns the entry's error.
KeyManagerResult CDevice::RouteLocked(DeviceOp op, uint32_t selector, CDeviceFake** chosen, const char** member) {
  const DeviceRouteEntry& entry = RouteOf(op);
  if (m_released) {
    KM_TRACE_ERROR(entry.tag, "The device has been released!");
    return KMR_MISSING_STATE;
  }
  if (entry.route == DeviceRoute::KeyAlgorithm && !IsRoutableKeyAlgorithm(selector)) {
    // The bad-selector line is optional per entry. The missing-side line is always logged, and its
    // error code comes from the entry rather than from a fixed value.
    if (entry.badSelectorLine != nullptr) KM_TRACE_ERROR(entry.tag, entry.badSelectorLine, selector);
    return KMR_BAD_ARGUMENT;
  }
  const RouteChoice choice = ChooseSide(entry.route, selector, Sides());
  if (choice.object == nullptr) {
    KM_TRACE_ERROR(entry.tag, entry.missingLine, selector);
    return entry.missingCode;
  }
  *chosen = choice.object;
  *member = choice.member;
  return KMR_SUCCESS;
}

// The lock is held across the call into the side, so operations on one device run one after
// another and Release waits for one in progress. KM_TRACE_END is logged only on success.
template <class Call>
KeyManagerResult CDevice::Route(DeviceOp op, uint32_t selector, Call&& call) {
  const DeviceRouteEntry& entry = RouteOf(op);
  KM_TRACE_BEGIN(entry.tag);
  std::lock_guard lock(m_lock);
  CDeviceFake* object = nullptr;
  const char* member = "";
  // RouteLocked has already logged its own reason, so routing failures return without LogFailure.
  if (const KeyManagerResult res = RouteLocked(op, selector, &object, &member); res != KMR_SUCCESS) return res;
  const KeyManagerResult res = call(*object);
  if (res != KMR_SUCCESS) {
    LogFailure(entry, member, res);
    return res;
  }
  KM_TRACE_END(entry.tag);
  return KMR_SUCCESS;
}

// The plain operations below differ only in the route entry and the selector. The selector is 0
// for operations routed by kind alone, and the key algorithm or SDK type for the others.
KeyManagerResult CDevice::GetDevStatus(uint32_t* status) {
  return Route(DeviceOp::GetDevStatus, 0, [&](CDeviceFake& d) { return d.GetDevStatus(status); });
}

KeyManagerResult CDevice::IsDefaultPIN(int* isDefault) {
  return Route(DeviceOp::IsDefaultPIN, 0, [&](CDeviceFake& d) { return d.IsDefaultPIN(isDefault); });
}

KeyManagerResult CDevice::Initiliaze(const char* appName, const uint8_t* devAuthKey, uint32_t devAuthKeyLen,
                                     const char* soPin, const char* userPin, uint32_t retryCount,
                                     const char* label) {
  return Route(DeviceOp::Initiliaze, 0, [&](CDeviceFake& d) {
    return d.Initiliaze(appName, devAuthKey, devAuthKeyLen, soPin, userPin, retryCount, label);
  });
}

KeyManagerResult CDevice::GetSN(uint8_t* out, uint32_t* length) {
  return Route(DeviceOp::GetSN, 0, [&](CDeviceFake& d) { return d.GetSN(out, length); });
}

KeyManagerResult CDevice::GetLabel(uint8_t* out, uint32_t* length) {
  return Route(DeviceOp::GetLabel, 0, [&](CDeviceFake& d) { return d.GetLabel(out, length); });
}

KeyManagerResult CDevice::GetManufacturer(uint8_t* out, uint32_t* length) {
  return Route(DeviceOp::GetManufacturer, 0, [&](CDeviceFake& d) { return d.GetManufacturer(out, length); });
}

KeyManagerResult CDevice::SetLabel(const char* label) {
  return Route(DeviceOp::SetLabel, 0, [&](CDeviceFake& d) { return d.SetLabel(label); });
}

KeyManagerResult CDevice::ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin,
                                    uint32_t* retriesLeft) {
  return Route(DeviceOp::ChangePIN, 0,
               [&](CDeviceFake& d) { return d.ChangePIN(pinType, oldPin, newPin, retriesLeft); });
}

KeyManagerResult CDevice::UnLockPIN(const char* soPin, const char* newPin, uint32_t* retriesLeft) {
  return Route(DeviceOp::UnLockPIN, 0, [&](CDeviceFake& d) { return d.UnLockPIN(soPin, newPin, retriesLeft); });
}

KeyManagerResult CDevice::GetCertCount(uint32_t* count, int forceReread) {
  return Route(DeviceOp::GetCertCount, 0, [&](CDeviceFake& d) { return d.GetCertCount(count, forceReread); });
}

KeyManagerResult CDevice::GetCertObj(uint32_t index, CertificatePtr* cert) {
  return Route(DeviceOp::GetCertObj, 0, [&](CDeviceFake& d) { return d.GetCertObj(index, cert); });
}

// The flags are cleared before anything else, so a routing failure or a wrong PIN leaves the
// device reported as logged out.
KeyManagerResult CDevice::VerifyPIN(DeviceOwnerId owner, uint32_t pinType, const char* pin, uint32_t* retriesLeft,
                                    bool withPkcs11View) {
  const DeviceRouteEntry& entry = RouteOf(DeviceOp::VerifyPIN);
  KM_TRACE_BEGIN(entry.tag);
  std::lock_guard lock(m_lock);
  m_loggedIn = false;
  m_p11LoggedIn = false;
  m_loginOwner = 0;
  CDeviceFake* object = nullptr;
  const char* member = "";
  if (const KeyManagerResult res = RouteLocked(DeviceOp::VerifyPIN, 0, &object, &member); res != KMR_SUCCESS) {
    return res;
  }
  // The first call to TokenIdLocked may read the serial through a view. ClearAbandonedLoginLocked
  // runs only when the token lock was actually obtained, because it decides from the host-wide
  // login state.
  const TokenLoginLock tokenLock(TokenIdLocked());
  if (tokenLock.held()) ClearAbandonedLoginLocked();
  const KeyManagerResult res = object->VerifyPIN(pinType, pin, retriesLeft);
  if (res != KMR_SUCCESS) {
    LogFailure(entry, member, res);
    // Whatever login the card kept from before is not this one.
    EndLoginLocked();
    return res;
  }
  // One device, one login: a PIN verified on the SKF view logs the PKCS#11
  // view of the same token in too, or its private keys (digest signing on
  // that side) stay hidden from the key manager.
  m_p11LoggedIn = object == m_p11.get();
  if (object == m_skf.get() && m_p11 && withPkcs11View) {
    uint32_t ignored = 0;
    // The second verification's retry count is discarded and its failure is only logged. The call
    // still succeeds with the SKF login, and Pkcs11ViewLoggedIn then reports false.
    if (const KeyManagerResult p11 = m_p11->VerifyPIN(pinType, pin, &ignored); p11 != KMR_SUCCESS) {
      KM_TRACE_ERROR(entry.tag, "The PKCS#11 view did not log in! ulRes=0x%x", p11);
    } else {
      m_p11LoggedIn = true;
    }
  }
  // Kept as the key manager has always answered: a success reports no
  // retries left rather than the token's count.
  if (retriesLeft != nullptr) *retriesLeft = 0;
  // Held while the login is kept, so no other program's logout clears the
  // card under it.
  if (m_loginHold == nullptr && !TokenIdLocked().empty()) m_loginHold = velk_login_hold(TokenIdLocked().c_str());
  m_loggedIn = true;
  m_loginOwner = owner;
  KM_TRACE_END(entry.tag);
  return KMR_SUCCESS;
}

KeyManagerResult CDevice::OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) {
  return Route(DeviceOp::OpenSession, keyAlg, [&](CDeviceFake& d) { return d.OpenSession(keyAlg, keyUsage, session); });
}

KeyManagerResult CDevice::CloseSession(uint32_t keyAlg, CSession* session) {
  // keyAlg only picks the side; the side's CloseSession receives the session alone.
  return Route(DeviceOp::CloseSession, keyAlg, [&](CDeviceFake& d) { return d.CloseSession(session); });
}

KeyManagerResult CDevice::GenCertRequest(int newKeyPair, uint32_t keyAlg, uint32_t keyBits, const char* subject,
                                         uint8_t* out, uint32_t* length) {
  return Route(DeviceOp::GenCertRequest, keyAlg, [&](CDeviceFake& d) {
    return d.GenCertRequest(newKeyPair, keyAlg, keyBits, subject, out, length);
  });
}

KeyManagerResult CDevice::ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length) {
  return Route(DeviceOp::ImportKeyPair, keyAlg, [&](CDeviceFake& d) { return d.ImportKeyPair(keyAlg, keyPair, length); });
}

KeyManagerResult CDevice::ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der, uint32_t length) {
  return Route(DeviceOp::ImportCert, keyAlg,
               [&](CDeviceFake& d) { return d.ImportCert(keyAlg, signingCert, der, length); });
}

KeyManagerResult CDevice::ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                                   const uint8_t* exchCert, uint32_t exchCertLen,
                                                   const uint8_t* keyPair, uint32_t keyPairLen, const char* soPin) {
  return Route(DeviceOp::ImportDualCertAndKeyPair, keyAlg, [&](CDeviceFake& d) {
    return d.ImportDualCertAndKeyPair(keyAlg, signCert, signCertLen, exchCert, exchCertLen, keyPair, keyPairLen,
                                      soPin);
  });
}

KeyManagerResult CDevice::ImportDualCert(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                         const uint8_t* exchCert, uint32_t exchCertLen) {
  return Route(DeviceOp::ImportDualCert, keyAlg, [&](CDeviceFake& d) {
    return d.ImportDualCert(keyAlg, signCert, signCertLen, exchCert, exchCertLen);
  });
}

KeyManagerResult CDevice::ImportPfx12(const uint8_t* pfx, uint32_t length, const char* password) {
  return Route(DeviceOp::ImportPfx12, 0, [&](CDeviceFake& d) { return d.ImportPfx12(pfx, length, password); });
}

KeyManagerResult CDevice::DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* length) {
  return Route(DeviceOp::DecryptLra, 0,
               [&](CDeviceFake& d) { return d.DecryptLra(cipher, cipherLen, out, length); });
}

KeyManagerResult CDevice::DeleteContainer(uint32_t sdkType, const char* containerName, int alsoEmpty) {
  // sdkType only selects the side and is not passed on to it.
  return Route(DeviceOp::DeleteContainer, sdkType,
               [&](CDeviceFake& d) { return d.DeleteContainer(containerName, alsoEmpty); });
}

// A null list is refused before routing. The count and every object are read under one device
// lock, so the snapshot cannot mix two reads. A failing GetCertObj aborts and leaves *list as it
// was, and a count of 0 gives an empty, non-null list. Traces use the GetCertCount entry.
KeyManagerResult CDevice::GetCertificates(int forceReread, CertificateList* list) {
  if (list == nullptr) return KMR_BAD_ARGUMENT;
  auto snapshot = std::make_shared<std::vector<CertificatePtr>>();
  const KeyManagerResult res = Route(DeviceOp::GetCertCount, 0, [&](CDeviceFake& d) -> KeyManagerResult {
    uint32_t count = 0;
    if (const KeyManagerResult r = d.GetCertCount(&count, forceReread); r != KMR_SUCCESS) return r;
    snapshot->reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      CertificatePtr cert;
      if (const KeyManagerResult r = d.GetCertObj(i, &cert); r != KMR_SUCCESS) return r;
      snapshot->push_back(std::move(cert));
    }
    return KMR_SUCCESS;
  });
  if (res == KMR_SUCCESS) *list = std::move(snapshot);
  return res;
}

// The owner is reported as 0 whenever the flag is clear; a null owner pointer just skips it.
KeyManagerResult CDevice::IsLoginned(int* loggedIn, DeviceOwnerId* owner) const {
  if (loggedIn == nullptr) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_lock);
  *loggedIn = m_loggedIn ? 1 : 0;
  if (owner != nullptr) *owner = m_loggedIn ? m_loginOwner : 0;
  return KMR_SUCCESS;
}

bool CDevice::Pkcs11ViewLoggedIn() const {
  std::lock_guard lock(m_lock);
  return m_loggedIn && m_p11LoggedIn;
}

// Only forgets the flags. Unlike EndLogin, it neither logs the views out nor releases this
// program's login hold.
void CDevice::ResetLogin() {
  std::lock_guard lock(m_lock);
  m_loggedIn = false;
  m_p11LoggedIn = false;
  m_loginOwner = 0;
}

void CDevice::EndLogin() {
  std::lock_guard lock(m_lock);
  EndLoginLocked();
}

// Requires m_lock. The flags are cleared even on a released device, but a released device's views
// are gone, so nothing else is done for it. The token lock orders this logout against other
// programs' PIN verifications, and this program's hold is dropped before the others are counted.
void CDevice::EndLoginLocked() {
  static constexpr const char* kTag = "CDevice::EndLogin";
  m_loggedIn = false;
  m_p11LoggedIn = false;
  m_loginOwner = 0;
  if (m_released) return;
  const std::string& tokenId = TokenIdLocked();
  const TokenLoginLock tokenLock(tokenId);
  ReleaseLoginHoldLocked();
  // The PKCS#11 view's own login first: its library keeps the card open
  // while another program is logged in.
  if (m_p11) {
    if (const KeyManagerResult res = m_p11->Logout(); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pP11DevObj->Logout() failed! ulRes=0x%x", res);
    }
  }
  // A count that cannot be read counts as none: the card is cleared.
  const bool othersHold = !tokenId.empty() && velk_login_count_others(tokenId.c_str()) > 0;
  if (m_skf && !othersHold) {
    if (const KeyManagerResult res = m_skf->Logout(); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "m_pSkfDevObj->Logout() failed! ulRes=0x%x", res);
    } else if (!tokenId.empty()) {
      // The token is reported as cleared only after a successful SKF logout, and only when the
      // token id is known.
      velk_login_cleared(tokenId.c_str());
    }
  }
}

void CDevice::ClearAbandonedLoginLocked() {
  static constexpr const char* kTag = "CDevice::ClearAbandonedLogin";
  const std::string& tokenId = TokenIdLocked();
  // Acts only when there is an SKF view, a known token id, and velk_login_abandoned answers
  // exactly 1. Any other answer, including an error, leaves the card alone, and a failing logout
  // is not reported as cleared.
  if (!m_skf || tokenId.empty() || velk_login_abandoned(tokenId.c_str()) != 1) return;
  KM_TRACE(kTag, "A login left by an ended program is cleared.");
  if (const KeyManagerResult res = m_skf->Logout(); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pSkfDevObj->Logout() failed! ulRes=0x%x", res);
    return;
  }
  velk_login_cleared(tokenId.c_str());
}

// Cached after the first successful read. An empty result is not cached, so a failed GetSN is
// retried on the next call.
const std::string& CDevice::TokenIdLocked() {
  if (!m_tokenId.empty()) return m_tokenId;
  CDeviceFake* view = m_skf ? m_skf.get() : m_p11.get();
  if (view == nullptr) return m_tokenId;
  // 128 bytes are offered in a zeroed 129-byte buffer, so the last byte stays a terminator and
  // strnlen caps the id at 128 characters.
  uint8_t serial[129] = {};
  uint32_t length = 128;
  if (view->GetSN(serial, &length) != KMR_SUCCESS) return m_tokenId;
  std::string id(reinterpret_cast<const char*>(serial), strnlen(reinterpret_cast<const char*>(serial), 128));
  // Trailing blanks are cut, so "AB12  " becomes "AB12". An all-blank serial becomes empty,
  // because npos + 1 wraps to 0.
  if (view == m_p11.get()) id.erase(id.find_last_not_of(' ') + 1);
  m_tokenId = std::move(id);
  return m_tokenId;
}

// Drops the hold and forgets it, so a later VerifyPIN takes a new one.
void CDevice::ReleaseLoginHoldLocked() {
  velk_login_release(m_loginHold);
  m_loginHold = nullptr;
}

// The length check needs no lock. Each owner appears at most once in m_authCodeKeys: an existing
// entry is overwritten in place, otherwise a zeroed entry is appended and then filled.
KeyManagerResult CDevice::SetAuthCodeKey(DeviceOwnerId owner, std::span<const uint8_t> key) {
  if (key.size() != kAuthCodeKeyLength) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_lock);
  auto it = std::find_if(m_authCodeKeys.begin(), m_authCodeKeys.end(),
                         [&](const PendingKey& k) { return k.owner == owner; });
  if (it == m_authCodeKeys.end()) it = m_authCodeKeys.insert(m_authCodeKeys.end(), PendingKey{owner, {}});
  std::copy(key.begin(), key.end(), it->key.begin());
  return KMR_SUCCESS;
}

// A null key pointer only asks whether the owner has a key pending.
bool CDevice::GetAuthCodeKey(DeviceOwnerId owner, std::array<uint8_t, kAuthCodeKeyLength>* key) const {
  std::lock_guard lock(m_lock);
  for (const PendingKey& k : m_authCodeKeys) {
    if (k.owner != owner) continue;
    if (key != nullptr) *key = k.key;
    return true;
  }
  return false;
}

void CDevice::ClearAuthCodeKey(DeviceOwnerId owner) {
  std::lock_guard lock(m_lock);
  // Each matching key is wiped before its entry is erased; an unknown owner changes nothing.
  std::erase_if(m_authCodeKeys, [&](PendingKey& k) {
    if (k.owner != owner) return false;
    OPENSSL_cleanse(k.key.data(), k.key.size());
    return true;
  });
}

// The caller holds m_lock. Every key is wiped before the list is emptied.
void CDevice::ClearAuthCodeKeysLocked() {
  for (PendingKey& k : m_authCodeKeys) OPENSSL_cleanse(k.key.data(), k.key.size());
  m_authCodeKeys.clear();
}

uint32_t CDevice::DefaultSdkType() const {
  std::lock_guard lock(m_lock);
  return m_default != nullptr ? static_cast<uint32_t>(m_default->GetSdkType()) : 0;
}

// Everything is read under the lock. The default slot, name and library are filled only when there
// is a default side, and the library only when that side has a proxy.
DeviceIdentity CDevice::Identity() const {
  std::lock_guard lock(m_lock);
  DeviceIdentity id;
  id.released = m_released;
  if (m_p11) {
    id.hasP11 = true;
    id.p11Slot = m_p11->SlotId();
  }
  if (m_skf) {
    id.hasSkf = true;
    id.skfName = m_skf->DeviceName();
  }
  if (m_default != nullptr) {
    id.hasDefault = true;
    id.defaultSlot = m_default->SlotId();
    id.defaultName = m_default->DeviceName();
    if (m_default->Proxy() != nullptr) id.defaultLibrary = m_default->Proxy()->GetDllName();
  }
  return id;
}

// A device always matches itself. Otherwise the identities must match first, and a released device
// never matches. The two serials are read under each device's lock in turn, never both at once, so
// two devices comparing each other cannot wait on each other's lock. An unknown serial never
// matches, not even another unknown one.
bool CDevice::SameToken(CDevice& other) {
  if (&other == this) return true;
  const DeviceIdentity mine = Identity();
  const DeviceIdentity theirs = other.Identity();
  if (mine.released || theirs.released || mine.defaultLibrary != theirs.defaultLibrary ||
      mine.hasP11 != theirs.hasP11 || mine.hasSkf != theirs.hasSkf || (mine.hasP11 && mine.p11Slot != theirs.p11Slot) ||
      (mine.hasSkf && mine.skfName != theirs.skfName)) {
    return false;
  }
  std::string mySerial;
  std::string theirSerial;
  {
    std::lock_guard lock(m_lock);
    mySerial = TokenIdLocked();
  }
  {
    std::lock_guard lock(other.m_lock);
    theirSerial = other.TokenIdLocked();
  }
  return !mySerial.empty() && mySerial == theirSerial;
}

// Both views are read even when the first one fails. The result is the code of the last failure,
// so the SKF view's error wins when both fail; it is success only when every present view
// succeeds.
KeyManagerResult CDevice::ReadInfo() {
  static constexpr const char* kTag = "CDevice::ReadInfo";
  std::lock_guard lock(m_lock);
  if (m_released) return KMR_MISSING_STATE;
  KeyManagerResult last = KMR_SUCCESS;
  for (CDeviceFake* view : {m_p11.get(), m_skf.get()}) {
    if (view == nullptr) continue;
    if (const KeyManagerResult res = view->ReadInfo(); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "ReadInfo() failed! ulRes=0x%x", res);
      last = res;
    }
  }
  return last;
}

// The views are moved into locals. Disconnect runs under the lock, but their destruction happens
// at the end of this function, after the lock is released.
void CDevice::Release() {
  std::unique_ptr<CDeviceFake> p11;
  std::unique_ptr<CDeviceFake> skf;
  {
    std::lock_guard lock(m_lock);
    m_released = true;
    m_loggedIn = false;
    m_p11LoggedIn = false;
    m_loginOwner = 0;
    ReleaseLoginHoldLocked();
    ClearAuthCodeKeysLocked();
    m_default = nullptr;
    p11 = std::move(m_p11);
    skf = std::move(m_skf);
    // Disconnected under the lock so no operation of this device runs on
    // them meanwhile; certificates handed out stay with their holders.
    if (p11) p11->Disconnect();
    if (skf) skf->Disconnect();
  }
}

bool CDevice::IsReleased() const {
  std::lock_guard lock(m_lock);
  return m_released;
}

}  // namespace tessmoor
