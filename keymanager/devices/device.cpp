#include "devices/device.h"

#include "devices/device_proxy.h"
#include "foundation/support/trace.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <utility>

namespace tessmoor {
namespace {

CDeviceFake* DefaultOf(uint32_t defaultType, CDeviceFake* p11, CDeviceFake* skf) {
  if (defaultType == SDK_TYPE_PKCS11) return p11;
  if (defaultType == SDK_TYPE_SKF) return skf;
  return nullptr;
}

void LogFailure(const DeviceRouteEntry& entry, const char* member, KeyManagerResult res) {
  if (entry.bareFailureLine) {
    KM_TRACE_ERROR(entry.tag, "%s() failed! ulRes=0x%x", entry.name, res);
  } else {
    KM_TRACE_ERROR(entry.tag, "%s->%s() failed! ulRes=0x%x", member, entry.name, res);
  }
}

}  // namespace

CDevice::CDevice(std::unique_ptr<CDeviceFake> p11, std::unique_ptr<CDeviceFake> skf, uint32_t defaultType)
    : m_p11(std::move(p11)), m_skf(std::move(skf)), m_default(DefaultOf(defaultType, m_p11.get(), m_skf.get())) {}

CDevice::~CDevice() { Release(); }

KeyManagerResult CDevice::RouteLocked(DeviceOp op, uint32_t selector, CDeviceFake** chosen, const char** member) {
  const DeviceRouteEntry& entry = RouteOf(op);
  if (m_released) {
    KM_TRACE_ERROR(entry.tag, "The device has been released!");
    return KMR_MISSING_STATE;
  }
  if (entry.route == DeviceRoute::KeyAlgorithm && !IsRoutableKeyAlgorithm(selector)) {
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

template <class Call>
KeyManagerResult CDevice::Route(DeviceOp op, uint32_t selector, Call&& call) {
  const DeviceRouteEntry& entry = RouteOf(op);
  KM_TRACE_BEGIN(entry.tag);
  std::lock_guard lock(m_lock);
  CDeviceFake* object = nullptr;
  const char* member = "";
  if (const KeyManagerResult res = RouteLocked(op, selector, &object, &member); res != KMR_SUCCESS) return res;
  const KeyManagerResult res = call(*object);
  if (res != KMR_SUCCESS) {
    LogFailure(entry, member, res);
    return res;
  }
  KM_TRACE_END(entry.tag);
  return KMR_SUCCESS;
}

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

KeyManagerResult CDevice::VerifyPIN(DeviceOwnerId owner, uint32_t pinType, const char* pin, uint32_t* retriesLeft) {
  const DeviceRouteEntry& entry = RouteOf(DeviceOp::VerifyPIN);
  KM_TRACE_BEGIN(entry.tag);
  std::lock_guard lock(m_lock);
  m_loggedIn = false;
  m_loginOwner = 0;
  CDeviceFake* object = nullptr;
  const char* member = "";
  if (const KeyManagerResult res = RouteLocked(DeviceOp::VerifyPIN, 0, &object, &member); res != KMR_SUCCESS) {
    return res;
  }
  const KeyManagerResult res = object->VerifyPIN(pinType, pin, retriesLeft);
  if (res != KMR_SUCCESS) {
    LogFailure(entry, member, res);
    return res;
  }
  // One device, one login: a PIN verified on the SKF view logs the PKCS#11
  // view of the same token in too, or its private keys (digest signing on
  // that side) stay hidden from the key manager.
  if (object == m_skf.get() && m_p11) {
    uint32_t ignored = 0;
    if (const KeyManagerResult p11 = m_p11->VerifyPIN(pinType, pin, &ignored); p11 != KMR_SUCCESS) {
      KM_TRACE_ERROR(entry.tag, "The PKCS#11 view did not log in! ulRes=0x%x", p11);
    }
  }
  // Kept as the key manager has always answered: a success reports no
  // retries left rather than the token's count.
  if (retriesLeft != nullptr) *retriesLeft = 0;
  m_loggedIn = true;
  m_loginOwner = owner;
  KM_TRACE_END(entry.tag);
  return KMR_SUCCESS;
}

KeyManagerResult CDevice::OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) {
  return Route(DeviceOp::OpenSession, keyAlg, [&](CDeviceFake& d) { return d.OpenSession(keyAlg, keyUsage, session); });
}

KeyManagerResult CDevice::CloseSession(uint32_t keyAlg, CSession* session) {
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
  return Route(DeviceOp::DeleteContainer, sdkType,
               [&](CDeviceFake& d) { return d.DeleteContainer(containerName, alsoEmpty); });
}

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

KeyManagerResult CDevice::IsLoginned(int* loggedIn, DeviceOwnerId* owner) const {
  if (loggedIn == nullptr) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_lock);
  *loggedIn = m_loggedIn ? 1 : 0;
  if (owner != nullptr) *owner = m_loggedIn ? m_loginOwner : 0;
  return KMR_SUCCESS;
}

void CDevice::ResetLogin() {
  std::lock_guard lock(m_lock);
  m_loggedIn = false;
  m_loginOwner = 0;
}

KeyManagerResult CDevice::SetAuthCodeKey(DeviceOwnerId owner, std::span<const uint8_t> key) {
  if (key.size() != kAuthCodeKeyLength) return KMR_BAD_ARGUMENT;
  std::lock_guard lock(m_lock);
  std::copy(key.begin(), key.end(), m_authCodeKey.begin());
  m_authCodeKeySet = true;
  m_authCodeKeyOwner = owner;
  return KMR_SUCCESS;
}

bool CDevice::GetAuthCodeKey(DeviceOwnerId* owner, std::array<uint8_t, kAuthCodeKeyLength>* key) const {
  std::lock_guard lock(m_lock);
  if (!m_authCodeKeySet) return false;
  if (owner != nullptr) *owner = m_authCodeKeyOwner;
  if (key != nullptr) *key = m_authCodeKey;
  return true;
}

void CDevice::ClearAuthCodeKey() {
  std::lock_guard lock(m_lock);
  ClearAuthCodeKeyLocked();
}

void CDevice::ClearAuthCodeKeyLocked() {
  OPENSSL_cleanse(m_authCodeKey.data(), m_authCodeKey.size());
  m_authCodeKeySet = false;
  m_authCodeKeyOwner = 0;
}

uint32_t CDevice::DefaultSdkType() const {
  std::lock_guard lock(m_lock);
  return m_default != nullptr ? static_cast<uint32_t>(m_default->GetSdkType()) : 0;
}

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

void CDevice::Release() {
  std::unique_ptr<CDeviceFake> p11;
  std::unique_ptr<CDeviceFake> skf;
  {
    std::lock_guard lock(m_lock);
    m_released = true;
    m_loggedIn = false;
    m_loginOwner = 0;
    ClearAuthCodeKeyLocked();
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
