/*
 * Wraps one token as the SKF library lists it. Every library call goes through the proxy's Call on
 * an SKF entry point. Connect opens the device handle, reads the device information into m_info
 * and, if one exists, opens the first application. Most operations need those handles, and
 * Disconnect closes them in reverse order. PIN operations pass copies that are wiped after the
 * call. OpenSession finds a container of the wanted algorithm and hands it to a CGMSession, and
 * CloseSession closes that container again.
 */
#include "devices/gm_device.h"

#include "devices/envelope_type.h"
#include "devices/gm_session.h"
#include "devices/session.h"
#include "devices/skf_application_name.h"
#include "devices/skf_container.h"
#include "devices/skf_device_auth.h"
#include "devices/skf_error.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/trace.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <vector>

namespace tessmoor {
namespace {

// Passed as the file-creation rights of the application that Initiliaze creates.
constexpr ULONG kCreateFileRightsUser = 0x10;

// Both null and empty count as missing.
bool NonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// A text of `min` to `max` characters.
bool LengthWithin(const char* text, size_t min, size_t max) {
  if (text == nullptr) return false;
  // strnlen reads at most max + 1 bytes, so an over-long text stops there and fails. Example: with
  // max 16, a 20-character PIN gives n = 17, which is rejected.
  const size_t n = strnlen(text, max + 1);
  return n >= min && n <= max;
}

// A writable copy of a PIN for the SKF calls, wiped when it goes out of scope.
class PinText {
 public:
  // The SKF entry points take non-const char pointers, so the PIN is copied into storage this
  // object owns.
  explicit PinText(const char* pin) : text_(pin) {}
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
  // OPENSSL_cleanse overwrites the copy in a way the compiler may not drop as a dead store, so the
  // PIN does not linger once its scope ends.
  ~PinText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  char* data() { return text_.data(); }

 private:
  std::string text_;
};

// The arguments of a PIN change: the PIN that authorises it, the new PIN and
// the retry counter. `firstName` names the first PIN in the trace.
KeyManagerResult CheckPinChange(const char* tag, const char* first, const char* firstName,
                                const char* newPin, const uint32_t* retriesLeft) {
  // The checks run in order and the first missing argument decides which line is logged.
  if (!NonEmpty(first)) {
    KM_TRACE_ERROR(tag, "%s is NULL!", firstName);
    return KMR_BAD_ARGUMENT;
  }
  if (!NonEmpty(newPin)) {
    KM_TRACE_ERROR(tag, "lpszNewPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (retriesLeft == nullptr) {
    KM_TRACE_ERROR(tag, "plLeftTimes is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return KMR_SUCCESS;
}

// Traces the outcome of handing out a device text of at most 33 bytes.
KeyManagerResult TraceTextResult(const char* tag, KeyManagerResult result, const uint8_t* out,
                                 const uint32_t* length) {
  // A success with a null `out` is a size query, and `*length` then holds the size the caller
  // needs.
  if (result == KMR_SUCCESS && out == nullptr) KM_TRACE(tag, "Return request length:0x%x", *length);
  // A too-small buffer is logged with the fixed 33-byte size rather than with `*length`.
  if (result == KMR_BUFFER_TOO_SMALL) KM_TRACE_ERROR(tag, "Buffer is to small! Requested length:0x%x", 33u);
  if (result == KMR_SUCCESS) KM_TRACE_END(tag);
  return result;
}

}  // namespace

// The proxy goes to the base class and is also kept typed as m_gmProxy, which all SKF calls here
// use.
CGMDevice::CGMDevice(CGMDeviceProxy* proxy, std::string deviceName, std::string cspName)
    : CDeviceFake(proxy, std::move(cspName), std::move(deviceName), 0), m_gmProxy(proxy) {}

// Destruction closes any application and device handles still open.
CGMDevice::~CGMDevice() { Disconnect(); }

// Returns nothing without a proxy; otherwise the name comes from SkfFirstApplicationName on the
// open device.
std::optional<std::string> CGMDevice::_GetApplitionName() const {
  if (m_gmProxy == nullptr) return std::nullopt;
  return SkfFirstApplicationName(*m_gmProxy, m_hDev);
}

KeyManagerResult CGMDevice::Connect() {
  static constexpr const char* kTag = "CGMDevice::Connect";
  KM_TRACE_BEGIN(kTag);
  if (m_deviceName.empty()) {
    KM_TRACE_ERROR(kTag, "m_csName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Closing first means a second Connect never leaves the earlier handles open.
  Disconnect();
  if (m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // SKF_ConnectDev takes a non-const name, so it gets a copy of m_deviceName.
  std::string name = m_deviceName;
  ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ConnectDev, name.data(), &m_hDev);
  if (rc != SAR_OK) {
    m_hDev = nullptr;
    KM_TRACE_ERROR(kTag, "SKF_ConnectDev() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  if (const KeyManagerResult result = m_info.Read(*m_gmProxy, m_hDev, m_deviceName.c_str());
      result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "SKF_GetDevInfo() failed! ulRes=0x%x", result);
    // A failed information read undoes the connection, so the object is never left half connected.
    Disconnect();
    return result;
  }
  // Opening the application is optional here. A missing application, or a failed open, still gives
  // success, and later calls either open it themselves or report it as missing.
  if (m_hApplication == nullptr) {
    if (std::optional<std::string> app = _GetApplitionName()) {
      KM_TRACE(kTag, "Selected application: %s", app->c_str());
      rc = m_gmProxy->Call(&SkfEntryPoints::SKF_OpenApplication, m_hDev, app->data(),
                           &m_hApplication);
      if (rc != SAR_OK) {
        m_hApplication = nullptr;
        KM_TRACE_ERROR(kTag, "SKF_OpenApplication() failed! ulRes=0x%x", rc);
      }
    } else {
      KM_TRACE(kTag, "No application!");
    }
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::Disconnect() {
  // The application is closed before the device that holds it. Both handles end up null even
  // without a proxy, and the result is always success.
  if (m_gmProxy != nullptr) {
    if (m_hApplication != nullptr) m_gmProxy->Call(&SkfEntryPoints::SKF_CloseApplication, m_hApplication);
    if (m_hDev != nullptr) m_gmProxy->Call(&SkfEntryPoints::SKF_DisConnectDev, m_hDev);
  }
  m_hApplication = nullptr;
  m_hDev = nullptr;
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::ReadInfo() {
  static constexpr const char* kTag = "CGMDevice::ReadInfo";
  if (m_gmProxy == nullptr || m_hDev == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // Refreshes m_info from the connected device, for example after the label changed.
  const KeyManagerResult result = m_info.Read(*m_gmProxy, m_hDev, m_deviceName.c_str());
  if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "SKF_GetDevInfo() failed! ulRes=0x%x", result);
  return result;
}

KeyManagerResult CGMDevice::OpenFirstApplication(const char* tag) {
  // Its one caller here, OpenSession, has already checked m_gmProxy.
  std::optional<std::string> app = _GetApplitionName();
  if (!app) {
    KM_TRACE_ERROR(tag, "No application!");
    return KMR_SKF_APPLICATION_NOT_EXISTS;
  }
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_OpenApplication, m_hDev, app->data(),
                                   &m_hApplication);
  if (rc != SAR_OK) {
    m_hApplication = nullptr;
    KM_TRACE_ERROR(tag, "SKF_OpenApplication() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::GetDevStatus(uint32_t* status) {
  static constexpr const char* kTag = "CGMDevice::GetDevStatus";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (status == nullptr) {
    KM_TRACE_ERROR(kTag, "pulStatus is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (m_hApplication == nullptr) {
    std::optional<std::string> app = _GetApplitionName();
    if (!app) {
      KM_TRACE(kTag, "_GetApplitionName() failed! This is a NULL Key!");
      *status = DEVICE_STATUS_BLANK;
      return KMR_SUCCESS;
    }
    const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_OpenApplication, m_hDev, app->data(),
                                     &m_hApplication);
    if (rc != SAR_OK) {
      m_hApplication = nullptr;
      KM_TRACE_ERROR(kTag, "SKF_OpenApplication() failed! This is a NULL Key!");
      *status = 0;
      return ConvertSkfError(rc);
    }
  }
  *status = DEVICE_STATUS_INITIALISED;
  uint32_t count = 0;
  KeyManagerResult result = GetCertCount(&count, FALSE);
  // Any failure ends the loop through its condition and is returned with the status reached so
  // far. Only SM2 certificates for signing or exchange count. Example: with an RSA signing
  // certificate first and an SM2 exchange certificate second, the status becomes
  // DEVICE_STATUS_IN_USE at i = 1.
  for (uint32_t i = 0; result == KMR_SUCCESS && i < count; ++i) {
    CertificatePtr cert;
    result = GetCertObj(i, &cert);
    uint32_t keyType = 0;
    uint32_t keyUsage = 0;
    if (result == KMR_SUCCESS) result = cert->get_KeyType(&keyType);
    if (result == KMR_SUCCESS) result = cert->get_KeyUsage(&keyUsage);
    if (result != KMR_SUCCESS || keyType != KEY_ALG_SM2) continue;
    if (keyUsage == KEY_USAGE_SIGN || keyUsage == KEY_USAGE_EXCHANGE) {
      KM_TRACE(kTag, keyUsage == KEY_USAGE_SIGN ? "Sign certificate is found!"
                                                : "Exch certificate is found!");
      KM_TRACE(kTag, "This is a key in user status!");
      *status = DEVICE_STATUS_IN_USE;
      break;
    }
  }
  KM_TRACE_END(kTag);
  return result;
}

KeyManagerResult CGMDevice::IsDefaultPIN(int* isDefault) {
  static constexpr const char* kTag = "CGMDevice::IsDefaultPIN";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // A missing application here gives KMR_NOT_INITIALIZED, not KMR_MISSING_STATE.
  if (m_hApplication == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication is NULL!");
    return KMR_NOT_INITIALIZED;
  }
  if (isDefault == nullptr) {
    KM_TRACE_ERROR(kTag, "pbDefaultPin is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  ULONG maxRetries = 0;
  ULONG retriesLeft = 0;
  BOOL isDefaultPin = FALSE;
  // Asks only about the user PIN; the retry counts it reports are not used.
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_GetPINInfo, m_hApplication,
                                   ULONG{PIN_TYPE_USER}, &maxRetries, &retriesLeft, &isDefaultPin);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_GetPINInfo() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  *isDefault = isDefaultPin;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::Initiliaze(const char* appName, const uint8_t* devAuthKey,
                                       uint32_t devAuthKeyLen, const char* soPin,
                                       const char* userPin, uint32_t retryCount,
                                       const char* label) {
  static constexpr const char* kTag = "CGMDevice::Initiliaze";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // The accepted ranges are: application name 1 to 48 characters, authentication key 1 to 16
  // bytes, each PIN 1 to 16 characters and label 1 to 32 characters.
  if (!LengthWithin(appName, 1, 48) || devAuthKey == nullptr || devAuthKeyLen < 1 ||
      devAuthKeyLen > 16 || !LengthWithin(soPin, 1, 16) || !LengthWithin(userPin, 1, 16) ||
      !LengthWithin(label, 1, 32)) {
    KM_TRACE_ERROR(kTag, "Parameters are NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (retryCount < 1 || retryCount > 16) {
    KM_TRACE_ERROR(kTag, "ulRetryTimes is incorrect! ulRetryTimes=0x%x", retryCount);
    return KMR_BAD_ARGUMENT;
  }
  const std::span<const uint8_t> key(devAuthKey, devAuthKeyLen);
  // An existing application means the token is formatted first, which deletes every application
  // before a new one is created.
  if (m_hApplication != nullptr) {
    KM_TRACE(kTag, "Need to format key...");
    if (const KeyManagerResult result = _DevFormat(key); result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_DevFormat() failed! ulRes=0x%x", result);
      return result;
    }
  }
  if (const KeyManagerResult result = _DevAuth(key); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_DevAuth() failed! ulRes=0x%x", result);
    return result;
  }
  std::string app = appName;
  ULONG rc;
  {
    PinText so(soPin);
    PinText user(userPin);
    // The SO PIN and the user PIN both get `retryCount` as their retry limit.
    rc = m_gmProxy->Call(&SkfEntryPoints::SKF_CreateApplication, m_hDev, app.data(), so.data(),
                         ULONG{retryCount}, user.data(), ULONG{retryCount}, kCreateFileRightsUser,
                         &m_hApplication);
  }
  if (rc != SAR_OK) {
    m_hApplication = nullptr;
    KM_TRACE_ERROR(kTag, "SKF_CreateApplication() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  std::string text = label;
  rc = m_gmProxy->Call(&SkfEntryPoints::SKF_SetLabel, m_hDev, text.data());
  // If setting the label fails, the new application stays created and open.
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_SetLabel() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::_DevAuth(std::span<const uint8_t> key) {
  if (m_hDev == nullptr || m_gmProxy == nullptr) return KMR_MISSING_STATE;
  // This accepts keys up to 32 bytes, while Initiliaze and _DevFormat limit keys to 16. The
  // algorithm comes from the device information read at Connect.
  if (key.empty() || key.size() > 32) return KMR_BAD_ARGUMENT;
  return SkfDeviceAuthenticate(*m_gmProxy, m_hDev, m_info.DevAuthAlgId(), key);
}

KeyManagerResult CGMDevice::_DevFormat(std::span<const uint8_t> key) {
  if (m_hDev == nullptr || m_gmProxy == nullptr) return KMR_MISSING_STATE;
  if (key.empty() || key.size() > 16) return KMR_BAD_ARGUMENT;
  if (m_hApplication != nullptr) m_gmProxy->Call(&SkfEntryPoints::SKF_CloseApplication, m_hApplication);
  m_hApplication = nullptr;
  // Once the application is closed, ClearCertificates is called so GetCertCount and CertificatesOf
  // start afresh.
  ClearCertificates();

  ULONG length = 0;
  // The first call only asks for the size of the name list. A length of 2 or less is taken as no
  // application to delete.
  ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_EnumApplication, m_hDev, nullptr, &length);
  if (rc != SAR_OK) return ConvertSkfError(rc);
  if (length <= 2) return KMR_SUCCESS;
  // One zero byte more than the list keeps every name terminated inside it.
  std::vector<char> list(static_cast<size_t>(length) + 1, '\0');
  rc = m_gmProxy->Call(&SkfEntryPoints::SKF_EnumApplication, m_hDev, list.data(), &length);
  if (rc != SAR_OK) return ConvertSkfError(rc);
  // A reported length beyond the buffer is capped, so parsing stays inside the list.
  const size_t end = std::min<size_t>(length, list.size() - 1);
  std::vector<std::string> names;
  // The names are separated by zero bytes and an empty name ends the list. Example: "A\0BB\0\0"
  // gives "A" at pos 0, then "BB" at pos 2, then stops at pos 5.
  for (size_t pos = 0; pos < end && list[pos] != '\0';) {
    const size_t n = strnlen(list.data() + pos, end - pos);
    names.emplace_back(list.data() + pos, n);
    pos += n + 1;
  }
  for (std::string& name : names) {
    // Authentication is repeated before each delete. The first failure stops the loop, and any
    // applications not yet deleted remain.
    if (const KeyManagerResult result = _DevAuth(key); result != KMR_SUCCESS) return result;
    rc = m_gmProxy->Call(&SkfEntryPoints::SKF_DeleteApplication, m_hDev, name.data());
    if (rc != SAR_OK) return ConvertSkfError(rc);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::GetSN(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CGMDevice::GetSN";
  KM_TRACE_BEGIN(kTag);
  // The serial comes from the information m_info read at Connect or ReadInfo, not from a fresh
  // device call.
  return TraceTextResult(kTag, m_info.GetSN(out, length), out, length);
}

KeyManagerResult CGMDevice::GetLabel(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CGMDevice::GetLabel";
  KM_TRACE_BEGIN(kTag);
  return TraceTextResult(kTag, m_info.GetLabel(out, length), out, length);
}

KeyManagerResult CGMDevice::GetManufacturer(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CGMDevice::GetManufacturer";
  KM_TRACE_BEGIN(kTag);
  const KeyManagerResult result = m_info.GetManufacturer(out, length);
  if (result == KMR_BUFFER_TOO_SMALL) KM_TRACE_ERROR(kTag, "Buffer is to small! Requested length:0x%x", *length);
  if (result == KMR_SUCCESS && out != nullptr) KM_TRACE(kTag, "Manufacturer:%s", reinterpret_cast<const char*>(out));
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

KeyManagerResult CGMDevice::SetLabel(const char* label) {
  static constexpr const char* kTag = "CGMDevice::SetLabel";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (label == nullptr) {
    KM_TRACE_ERROR(kTag, "lpszLabel is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Unlike Initiliaze, no length bound is checked here; the library judges the label.
  std::string text = label;
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_SetLabel, m_hDev, text.data());
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_SetLabel() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::VerifyPIN(uint32_t pinType, const char* pin, uint32_t* retriesLeft) {
  static constexpr const char* kTag = "CGMDevice::VerifyPIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (!NonEmpty(pin) || retriesLeft == nullptr) {
    KM_TRACE_ERROR(kTag, "lpszPIN or plLeftTimes is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  PinText text(pin);
  // `pinType` is passed through unchanged (0 for admin, 1 for user in device_types.h).
  // `retriesLeft` is written by the library.
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_VerifyPIN, m_hApplication, ULONG{pinType},
                                   text.data(), retriesLeft);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_VerifyPIN() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin,
                                      uint32_t* retriesLeft) {
  static constexpr const char* kTag = "CGMDevice::ChangePIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (const KeyManagerResult result =
          CheckPinChange(kTag, oldPin, "lpszOldPIN", newPin, retriesLeft);
      result != KMR_SUCCESS) {
    return result;
  }
  PinText oldText(oldPin);
  PinText newText(newPin);
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ChangePIN, m_hApplication, ULONG{pinType},
                                   oldText.data(), newText.data(), retriesLeft);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ChangePIN() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::UnLockPIN(const char* soPin, const char* newUserPin,
                                      uint32_t* retriesLeft) {
  static constexpr const char* kTag = "CGMDevice::UnLockPIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckApplicationOpen(kTag); result != KMR_SUCCESS) {
    return result;
  }
  if (const KeyManagerResult result =
          CheckPinChange(kTag, soPin, "lpszAdminPIN", newUserPin, retriesLeft);
      result != KMR_SUCCESS) {
    return result;
  }
  PinText soText(soPin);
  PinText newText(newUserPin);
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_UnblockPIN, m_hApplication, soText.data(),
                                   newText.data(), retriesLeft);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_UnblockPIN() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::Logout() {
  static constexpr const char* kTag = "CGMDevice::Logout";
  // Without an open application nothing of it can be logged in.
  if (m_gmProxy == nullptr || m_hApplication == nullptr) return KMR_SUCCESS;
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_ClearSecureState, m_hApplication);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_ClearSecureState() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::OpenSession(uint32_t keyAlg, uint32_t keyUsage, CSession** session) {
  static constexpr const char* kTag = "CGMDevice::OpenSession";
  KM_TRACE_BEGIN(kTag);
  if (m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (session == nullptr) {
    KM_TRACE_ERROR(kTag, "ppSession is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (m_hApplication == nullptr) {
    KM_TRACE(kTag, "m_hApplication is NULL, try to open it!");
    // The application is opened before the algorithm is checked, so a missing application is
    // reported ahead of a bad algorithm.
    if (const KeyManagerResult result = OpenFirstApplication(kTag); result != KMR_SUCCESS) {
      return result;
    }
  }
  KM_TRACE(kTag, "ulAlg=0x%x", keyAlg);
  if (keyAlg != KEY_ALG_RSA && keyAlg != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "ulAlg is incorrect!");
    return KMR_BAD_ARGUMENT;
  }
  // The token's certificate list, read in the containers' order, names the
  // containers with a certificate of that key type and usage: the first of
  // them that is of that type is opened at once, and its certificate serves
  // the session. Without one (or when they are gone) they are searched.
  uint32_t listed = 0;
  if (GetCertCount(&listed, FALSE) == KMR_SUCCESS) {
    for (ContainerCertificate& candidate : CertificatesOf(keyAlg, keyUsage)) {
      // A listed certificate with no container name cannot be opened and is skipped.
      if (candidate.container.empty()) continue;
      SkfContainer container(*m_gmProxy);
      ULONG type = 0;
      // A container that fails to open, or whose type differs from the requested algorithm, is
      // skipped in favour of the next candidate.
      if (container.Open(m_hApplication, candidate.container) != SAR_OK || container.Type(&type) != SAR_OK ||
          type != keyAlg) {
        continue;
      }
      KM_TRACE(kTag, "Open container:%s", candidate.container.c_str());
      auto opened = std::make_unique<CGMSession>(m_gmProxy, m_deviceName.c_str(), candidate.container.c_str());
      // The container handle passes to the session through Release, and the session keeps the
      // certificate found in the list.
      opened->SetHandles(m_hDev, m_hApplication, container.Release());
      opened->SetBoundCertificate(keyAlg, keyUsage, std::move(candidate.certificate));
      *session = opened.release();
      KM_TRACE_END(kTag);
      return KMR_SUCCESS;
    }
  }
  // This is the search used when the list gave no usable container. Sessions made here carry no
  // bound certificate.
  std::vector<std::string> names;
  ULONG rc = SkfContainerNames(*m_gmProxy, m_hApplication, &names);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_EnumContainer() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  for (const std::string& name : names) {
    KM_TRACE(kTag, "Open container:%s", name.c_str());
    SkfContainer container(*m_gmProxy);
    rc = container.Open(m_hApplication, name);
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_OpenContainer() failed! ulRes=0x%x", rc);
      continue;
    }
    ULONG type = 0;
    // If reading the type fails, `type` stays 0, which matches neither 1 nor 2, so the container
    // is skipped.
    container.Type(&type);
    if (type != keyAlg) {
      KM_TRACE_ERROR(kTag, "Container type is incorrect, ulContainerType=0x%x", type);
      continue;
    }
    ULONG length = 0;
    // Signing asks for the signing certificate and any other usage asks for the exchange one. A
    // container without that certificate is passed over.
    rc = container.CertificateLength(keyUsage == KEY_USAGE_SIGN, &length);
    if (rc != SAR_OK || length == 0) {
      KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() failed! ulRes=0x%x", rc);
      continue;
    }
    auto opened = std::make_unique<CGMSession>(m_gmProxy, m_deviceName.c_str(), name.c_str());
    opened->SetHandles(m_hDev, m_hApplication, container.Release());
    *session = opened.release();
    KM_TRACE_END(kTag);
    return KMR_SUCCESS;
  }
  KM_TRACE_ERROR(kTag, "No suitable container!");
  return KMR_NO_SUITABLE_CONTAINER;
}

KeyManagerResult CGMDevice::CloseSession(CSession* session) {
  static constexpr const char* kTag = "CGMDevice::CloseSession";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_hApplication == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hApplication is NULL!");
    return KMR_MISSING_STATE;
  }
  // A null session, or one from the other side, fails the cast and is rejected.
  auto* gm = dynamic_cast<CGMSession*>(session);
  if (gm == nullptr) {
    KM_TRACE_ERROR(kTag, "pSession is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  HCONTAINER container = gm->ContainerHandle();
  // Closed once: the session keeps its other handles, not the container.
  gm->SetHandles(gm->DeviceHandle(), gm->ApplicationHandle(), nullptr);
  // Because the handle is cleared above, a second CloseSession on the same session returns
  // KMR_MISSING_STATE instead of closing twice.
  if (container == nullptr) return KMR_MISSING_STATE;
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_CloseContainer, container);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_CloseContainer() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::GenRandom(uint8_t* out, uint32_t length) {
  static constexpr const char* kTag = "CGMDevice::GenRandom";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hDev or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // A zero length is rejected rather than passed to the library.
  if (out == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpData or dwLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const ULONG rc = m_gmProxy->Call(&SkfEntryPoints::SKF_GenRandom, m_hDev, out, ULONG{length});
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_GenRandom() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMDevice::ImportPfx12(const uint8_t*, uint32_t, const char*) {
  // The route table sends this operation to the PKCS#11 side only, so this side just refuses it.
  KM_TRACE_ERROR("CGMDevice::ImportPfx12", "This function is not supported for GM device!");
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CGMDevice::DecryptLra(const uint8_t*, uint32_t, uint8_t*, uint32_t*) {
  KM_TRACE_ERROR("CGMDevice::DecryptLra", "This function is not supported for GM device!");
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CGMDevice::GetEnvelopType(uint32_t wrappedKeyLen, uint32_t* asymmAlg,
                                           uint32_t* envelopType) {
  // Shares the length rules with the other side through ClassifyWrappedKey, logging under this
  // method's tag.
  return ClassifyWrappedKey("CGMDevice::GetEnvelopType", wrappedKeyLen, asymmAlg, envelopType);
}

KeyManagerResult CGMDevice::CheckApplicationOpen(const char* tag) const {
  // Used by the PIN operations, which need both an open application and a proxy.
  if (m_hApplication == nullptr || m_gmProxy == nullptr) {
    KM_TRACE_ERROR(tag, "m_hApplication or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
