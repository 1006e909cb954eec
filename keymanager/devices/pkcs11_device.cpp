/*
 * Adapts a PKCS#11 token in one slot to the key manager's device interface, sending every token
 * call through the proxy. Connect caches the slot and token info records, may replace the token's
 * serial with one read by a helper, and opens the session handle m_hSession. The PIN, random,
 * certificate and session methods share that one handle, and most of them open it on demand
 * through _OpenSession. The serial, label, manufacturer and default-PIN answers come from the
 * token info cached at the last Connect. GetCertCount searches the token for certificates and
 * fills the base class's cache, which GetDevStatus then walks.
 */
#include "devices/length_rule.h"
#include "devices/pkcs11_device.h"

#include "devices/p11_container_name.h"
#include "devices/p11_error.h"
#include "devices/pkcs11_session.h"
#include "devices/serial_helper.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace tessmoor {
namespace {

// Bytes offered to the token for a certificate's container name. The buffer in GetCertCount has
// one more byte, so the name always ends in a NUL.
constexpr size_t kContainerNameRoom = 64;
constexpr KeyManagerResult kNoBinding = 0x80004005u;  // E_FAIL, what Connect answers without one

// Null and "" are both refused, so the PIN checks below reject an empty PIN before any token call.
bool NonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The PKCS#11 entry points take non-const byte pointers, so const is cast away here to pass PINs.
CK_UTF8CHAR_PTR Utf8(const char* text) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// PKCS#11 PINs are passed with a count rather than a terminator, so this is the length without the
// NUL.
CK_ULONG TextLength(const char* text) { return static_cast<CK_ULONG>(std::strlen(text)); }

// A blank-padded (or NUL-ended) token field without its padding.
template <size_t N>
std::string_view FieldText(const CK_UTF8CHAR (&field)[N]) {
  // strnlen is bounded by N, so a field with no NUL is never read past its end. For example, "AB"
  // followed by 30 blanks in a 32-byte field becomes "AB".
  std::string_view text(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), N));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Hands out one of the token's fixed fields as the token gives it, blank
// padding and all: a null buffer asks for the field and a terminator, a
// buffer below that gets that length and 0x81000009; else the field and a
// NUL. The caller's length is left as it was.
template <size_t N>
KeyManagerResult CopyField(const char* tag, const CK_UTF8CHAR (&field)[N], uint8_t* out, uint32_t* length) {
  // The field plus one byte for the NUL written below. A 16-byte serial field needs 17 bytes.
  constexpr uint32_t kRoom = N + 1;
  if (const auto answered =
          CheckOutLength({tag, nullptr, "Buffer is to small! Requested length:0x%x"}, kRoom, out, length)) {
    return *answered;
  }
  // The whole field is copied, blanks included, because the trimming in FieldText is not applied
  // here.
  std::memcpy(out, field, N);
  out[N] = 0;
  return KMR_SUCCESS;
}

// A PIN of 1 to 16 characters, a label of 1 to 32.
bool LengthWithin(const char* text, size_t max) {
  if (text == nullptr) return false;
  // Scans at most max+1 bytes, which is enough to see that input is too long. With max 16, a
  // 17-character PIN gives n = 17 and is refused.
  const size_t n = strnlen(text, max + 1);
  return n >= 1 && n <= max;
}

}  // namespace

// The proxy is passed both to the base and to m_pPKCS11Proxy. The slot id is stored as 32 bits and
// widened back to CK_SLOT_ID at each call.
CPKCS11Device::CPKCS11Device(CPKCS11Proxy* proxy, CK_SLOT_ID slotId, std::string cspName)
    : CDeviceFake(proxy, std::move(cspName), std::string(), static_cast<uint32_t>(slotId)),
      m_pPKCS11Proxy(proxy) {}

// The CSP providers are released after the token's session is closed.
CPKCS11Device::~CPKCS11Device() { Disconnect(); }

// Used by most entry points. Connect does not use it and answers kNoBinding instead.
KeyManagerResult CPKCS11Device::CheckProxy(const char* tag) const {
  if (m_pPKCS11Proxy != nullptr) return KMR_SUCCESS;
  KM_TRACE_ERROR(tag, "m_pPKCS11Proxy is NULL!");
  return KMR_MISSING_STATE;
}

KeyManagerResult CPKCS11Device::Connect() {
  static constexpr const char* kTag = "CPKCS11Device::Connect";
  KM_TRACE_BEGIN(kTag);
  if (m_pPKCS11Proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pPKCS11Proxy is NULL!");
    return kNoBinding;
  }
  // The return value is not checked. The slot description is read only as the reader name for the
  // serial helper below.
  m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_GetSlotInfo, CK_SLOT_ID{m_slotId}, &m_slotInfo);
  // The token info must be read, because the serial, label, manufacturer, PIN-flag and
  // container-name lookups all read this cached copy.
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_GetTokenInfo, CK_SLOT_ID{m_slotId}, &m_tokenInfo);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GetTokenInfo() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  // If a helper reads a serial, it replaces the token's own in the cache. A helper failure keeps
  // the token's serial and does not fail Connect.
  if (CHaiTaiKeyApi* helper = m_pPKCS11Proxy->SerialHelper(); helper != nullptr) {
    // The helper is offered no more than the token's 16-byte field holds.
    std::array<uint8_t, 64> serial{};
    // Starts at the field size, 16, and the helper may lower it. The copy below also takes no more
    // than 16 bytes, whatever value the helper writes back.
    uint32_t read = sizeof m_tokenInfo.serialNumber;
    const std::string reader(FieldText(m_slotInfo.slotDescription));
    if (helper->ReadDSN(reader.c_str(), serial.data(), &read) == KMR_SUCCESS) {
      // Zeroed first, so a serial shorter than 16 bytes ends in NULs rather than in the token's
      // old bytes. GetSN stops at the first NUL.
      std::memset(m_tokenInfo.serialNumber, 0, sizeof m_tokenInfo.serialNumber);
      std::memcpy(m_tokenInfo.serialNumber, serial.data(), std::min<size_t>(read, sizeof m_tokenInfo.serialNumber));
    }
  }
  // A second Connect refreshes the token info but keeps the existing session.
  if (m_hSession != 0) {
    KM_TRACE_END(kTag);
    return KMR_SUCCESS;
  }
  rv = m_pPKCS11Proxy->OpenSession(m_slotId, &m_hSession);
  // A CKR_OK with a zero handle is still treated as a failure, because zero means "no session"
  // throughout this class.
  if (rv != CKR_OK || m_hSession == 0) {
    m_hSession = 0;
    KM_TRACE_ERROR(kTag, "C_OpenSession() failed! rv=0x%lx", rv);
    return rv != CKR_OK ? ConvertP11Error(rv) : KMR_FAILED;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::Disconnect() {
  // Safe to call repeatedly. The handle is zeroed even when there is no proxy to close it with.
  if (m_pPKCS11Proxy != nullptr && m_hSession != 0) {
    m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_CloseSession, m_hSession);
  }
  m_hSession = 0;
  return KMR_SUCCESS;
}

// Does not check the proxy. Every caller shown calls CheckProxy first.
KeyManagerResult CPKCS11Device::_OpenSession() {
  static constexpr const char* kTag = "CPKCS11Device::_OpenSession";
  if (m_hSession != 0) {
    KM_TRACE(kTag, "Session is opened,return!");
    return KMR_SUCCESS;
  }
  const CK_RV rv = m_pPKCS11Proxy->OpenSession(m_slotId, &m_hSession);
  if (rv != CKR_OK || m_hSession == 0) {
    m_hSession = 0;
    KM_TRACE_ERROR(kTag, "C_OpenSession() failed! rv=0x%lx", rv);
    return rv != CKR_OK ? ConvertP11Error(rv) : KMR_FAILED;
  }
  return KMR_SUCCESS;
}

// If a user is already logged in, the session is logged out and one more login is tried, and the
// result of that retry is returned. This means whoever was logged in before is logged out.
CK_RV CPKCS11Device::LoginRetrying(const char* tag, CK_USER_TYPE userType, const char* pin) {
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Login, m_hSession, userType, Utf8(pin), TextLength(pin));
  if (rv == CKR_USER_ALREADY_LOGGED_IN) {
    KM_TRACE(tag, "User has logged, log out then try again!");
    m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Logout, m_hSession);
    rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_Login, m_hSession, userType, Utf8(pin), TextLength(pin));
  }
  if (rv != CKR_OK) KM_TRACE_ERROR(tag, "C_Login() failed! rv=0x%lx", rv);
  return rv;
}

KeyManagerResult CPKCS11Device::GetDevStatus(uint32_t* status) {
  static constexpr const char* kTag = "CPKCS11Device::GetDevStatus";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (status == nullptr) {
    KM_TRACE_ERROR(kTag, "pulStatus is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The result of the open is ignored. Only the handle decides the outcome, and no session is
  // taken to mean a blank token.
  if (m_hSession == 0) m_pPKCS11Proxy->OpenSession(m_slotId, &m_hSession);
  if (m_hSession == 0) {
    KM_TRACE(kTag, "This is a blank key!");
    *status = DEVICE_STATUS_BLANK;
    return KMR_SUCCESS;
  }
  *status = DEVICE_STATUS_INITIALISED;
  uint32_t count = 0;
  // Reads the cached certificate list unless it is empty. If this fails, the error is returned
  // with *status already set to initialised.
  const KeyManagerResult result = GetCertCount(&count, 0);
  for (uint32_t i = 0; result == KMR_SUCCESS && i < count; ++i) {
    CertificatePtr cert;
    uint32_t keyType = 0;
    uint32_t keyUsage = 0;
    // Certificates that cannot be fetched or queried, and non-RSA ones, are skipped rather than
    // failing the call.
    if (GetCertObj(i, &cert) != KMR_SUCCESS || cert->get_KeyType(&keyType) != KMR_SUCCESS ||
        cert->get_KeyUsage(&keyUsage) != KMR_SUCCESS || keyType != KEY_ALG_RSA) {
      continue;
    }
    // Finding one RSA certificate with sign or exchange usage is enough to mark the token as in
    // use.
    if (keyUsage == KEY_USAGE_SIGN || keyUsage == KEY_USAGE_EXCHANGE) {
      KM_TRACE(kTag, keyUsage == KEY_USAGE_SIGN ? "Sign certificate is found!" : "Exch certificate is found!");
      KM_TRACE(kTag, "This is a key in user status!");
      *status = DEVICE_STATUS_IN_USE;
      break;
    }
  }
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

KeyManagerResult CPKCS11Device::IsDefaultPIN(int* isDefault) {
  static constexpr const char* kTag = "CPKCS11Device::IsDefaultPIN";
  KM_TRACE_BEGIN(kTag);
  if (isDefault == nullptr) {
    KM_TRACE_ERROR(kTag, "pbDefaultPin is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // As the token said at the last Connect.
  *isDefault = (m_tokenInfo.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0 ? 1 : 0;
  KM_TRACE(kTag, *isDefault != 0 ? "Is a default PIN!" : "Not a default PIN!");
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The unnamed arguments are accepted but not used. A PKCS#11 token is set up from only the SO PIN,
// the user PIN and the label.
KeyManagerResult CPKCS11Device::Initiliaze(const char*, const uint8_t*, uint32_t, const char* soPin,
                                           const char* userPin, uint32_t, const char* label) {
  static constexpr const char* kTag = "CPKCS11Device::Initiliaze";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!LengthWithin(soPin, 16)) {
    KM_TRACE_ERROR(kTag, "lpszSOPIN is NULL or length is wrong! SO length:0x%zx", soPin ? strnlen(soPin, 17) : 0);
    return KMR_BAD_ARGUMENT;
  }
  if (!LengthWithin(userPin, 16)) {
    KM_TRACE_ERROR(kTag, "lpszUserPIN is NULL or length is wrong! User length:0x%zx",
                   userPin ? strnlen(userPin, 17) : 0);
    return KMR_BAD_ARGUMENT;
  }
  if (!LengthWithin(label, 32)) {
    KM_TRACE_ERROR(kTag, "lpszLabel is NULL or length is wrong! User length:0x%zx", label ? strnlen(label, 33) : 0);
    return KMR_BAD_ARGUMENT;
  }
  // PKCS#11 expects a 32-byte, blank-padded label with no NUL. For example, "AB" becomes 'A', 'B'
  // and then 30 blanks. LengthWithin has already limited the label to 32 bytes.
  std::array<CK_UTF8CHAR, 32> padded;
  padded.fill(' ');
  std::memcpy(padded.data(), label, std::strlen(label));

  // The cached certificates are dropped before the token is wiped, so a later GetCertCount
  // searches again.
  ClearCertificates();
  // This closes every session on the slot, including the handle shared with sessions given out by
  // OpenSession.
  m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_CloseAllSessions, CK_SLOT_ID{m_slotId});
  m_hSession = 0;
  // A failure after C_InitToken leaves the token with its new SO PIN; the
  // line names the step that failed.
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_InitToken, CK_SLOT_ID{m_slotId}, Utf8(soPin),
                                  TextLength(soPin), padded.data());
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_InitToken() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  rv = m_pPKCS11Proxy->OpenSession(m_slotId, &m_hSession);
  if (rv != CKR_OK) {
    m_hSession = 0;
    KM_TRACE_ERROR(kTag, "C_OpenSession() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  // Initialising the user PIN needs an SO login on the new session. The session is left logged in
  // as SO when the call returns.
  rv = LoginRetrying(kTag, CKU_SO, soPin);
  if (rv != CKR_OK) return ConvertP11Error(rv);
  rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_InitPIN, m_hSession, Utf8(userPin), TextLength(userPin));
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_InitPIN() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::GetSN(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::GetSN";
  KM_TRACE_BEGIN(kTag);
  const KeyManagerResult result = CopyField(kTag, m_tokenInfo.serialNumber, out, length);
  // A null buffer is only a length query, and CopyField has already answered it.
  if (result != KMR_SUCCESS || out == nullptr) return result;
  // The rest of the buffer is zeroed; the length is that of the text, which
  // ends at the field's end or at a NUL that a serial-number library of
  // another maker left in it.
  constexpr size_t kField = sizeof m_tokenInfo.serialNumber;
  // Clears from byte 16 to the end of the caller's buffer, which CopyField has required to be at
  // least 17 bytes. For example, a length of 32 zeroes bytes 16 to 31.
  std::memset(out + kField, 0, *length - kField);
  *length = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(out), kField));
  KM_TRACE_END(kTag);
  return result;
}

// The label is returned blank-padded, as the token stores it, followed by a NUL.
KeyManagerResult CPKCS11Device::GetLabel(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::GetLabel";
  KM_TRACE_BEGIN(kTag);
  const KeyManagerResult result = CopyField(kTag, m_tokenInfo.label, out, length);
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

// Always refused, because a PKCS#11 token's label is set only by Initiliaze.
KeyManagerResult CPKCS11Device::SetLabel(const char*) {
  static constexpr const char* kTag = "CPKCS11Device::SetLabel";
  KM_TRACE_ERROR(kTag, "This function is not support for PKCS11 device!");
  return KMR_NOT_SUPPORTED;
}

KeyManagerResult CPKCS11Device::GetManufacturer(uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::GetManufacturer";
  KM_TRACE_BEGIN(kTag);
  const KeyManagerResult result = CopyField(kTag, m_tokenInfo.manufacturerID, out, length);
  if (result == KMR_SUCCESS && out != nullptr) {
    // Safe to print as text, because CopyField ended the buffer with a NUL.
    KM_TRACE(kTag, "Manufacturer:%s", reinterpret_cast<const char*>(out));
  }
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

// The unnamed count argument is not written.
KeyManagerResult CPKCS11Device::VerifyPIN(uint32_t pinType, const char* pin, uint32_t*) {
  static constexpr const char* kTag = "CPKCS11Device::VerifyPIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!NonEmpty(pin)) {
    KM_TRACE_ERROR(kTag, "lpszPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (pinType != PIN_TYPE_ADMIN && pinType != PIN_TYPE_USER) {
    KM_TRACE_ERROR(kTag, "PIN type is wrong! ulType=0x%x", pinType);
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult result = _OpenSession(); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_OpenSession() failed! rv=0x%x", result);
    return result;
  }
  // PIN_TYPE_ADMIN logs in as the security officer, and PIN_TYPE_USER as the normal user. A
  // successful check leaves that user logged in on the shared session.
  const CK_RV rv = LoginRetrying(kTag, pinType == PIN_TYPE_ADMIN ? CKU_SO : CKU_USER, pin);
  if (rv != CKR_OK) return ConvertP11Error(rv);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::ChangePIN(uint32_t pinType, const char* oldPin, const char* newPin, uint32_t*) {
  static constexpr const char* kTag = "CPKCS11Device::ChangePIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!NonEmpty(oldPin)) {
    KM_TRACE_ERROR(kTag, "lpszOldPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!NonEmpty(newPin)) {
    KM_TRACE_ERROR(kTag, "lpszNewPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (pinType != PIN_TYPE_ADMIN && pinType != PIN_TYPE_USER) {
    KM_TRACE_ERROR(kTag, "PIN type is wrong! ulType=0x%x", pinType);
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult result = _OpenSession(); result != KMR_SUCCESS) return result;
  // The old PIN is proved by logging in before C_SetPIN, which changes the PIN of whoever is
  // logged in.
  CK_RV rv = LoginRetrying(kTag, pinType == PIN_TYPE_ADMIN ? CKU_SO : CKU_USER, oldPin);
  if (rv != CKR_OK) return ConvertP11Error(rv);
  rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_SetPIN, m_hSession, Utf8(oldPin), TextLength(oldPin),
                            Utf8(newPin), TextLength(newPin));
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_SetPIN() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::UnLockPIN(const char* soPin, const char* newUserPin, uint32_t*) {
  static constexpr const char* kTag = "CPKCS11Device::UnLockPIN";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!NonEmpty(soPin)) {
    KM_TRACE_ERROR(kTag, "lpszAdminPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!NonEmpty(newUserPin)) {
    KM_TRACE_ERROR(kTag, "lpszNewPIN is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult result = _OpenSession(); result != KMR_SUCCESS) return result;
  // Unblocking means logging in as SO and setting a new user PIN with C_InitPIN. The old user PIN
  // and its state are not consulted.
  CK_RV rv = LoginRetrying(kTag, CKU_SO, soPin);
  if (rv != CKR_OK) return ConvertP11Error(rv);
  rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_InitPIN, m_hSession, Utf8(newUserPin), TextLength(newUserPin));
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_InitPIN() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::GenRandom(uint8_t* out, uint32_t length) {
  static constexpr const char* kTag = "CPKCS11Device::GenRandom";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (out == nullptr) {
    KM_TRACE_ERROR(kTag, "pbRandom is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult result = _OpenSession(); result != KMR_SUCCESS) return result;
  // A length of 0 is passed to the token as it is.
  const CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_GenerateRandom, m_hSession, out, CK_ULONG{length});
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_GenerateRandom() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

CK_ATTRIBUTE_TYPE CPKCS11Device::_GetContainerNameCKA() const {
  static constexpr const char* kTag = "CPKCS11Device::_GetContainerNameCKA";
  // The trimmed manufacturer text chooses which attribute holds the container name, because tokens
  // from different makers store it under different attributes.
  const std::string manufacturer(FieldText(m_tokenInfo.manufacturerID));
  const CK_ATTRIBUTE_TYPE type = ContainerNameAttribute(manufacturer);
  KM_TRACE(kTag, "manufacturerID:%s, CKA_CONTAINER_NAME=0x%lx!", manufacturer.c_str(), type);
  return type;
}

// Takes ownership of the certificate. GetCertCount ignores the result, because it never passes
// null.
KeyManagerResult CPKCS11Device::_AppendCertObj(CertificatePtr cert, std::vector<CertificatePtr>& list) {
  if (!cert) {
    KM_TRACE_ERROR("CPKCS11Device::_AppendCertObj", "pCertObj is NULL!");
    return KMR_MISSING_STATE;
  }
  AppendCertificateOnce(std::move(cert), list);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::GetCertCount(uint32_t* count, int forceReread) {
  static constexpr const char* kTag = "CPKCS11Device::GetCertCount";
  KM_TRACE_BEGIN(kTag);
  KM_TRACE(kTag, "bForceUpate is %d!", forceReread);
  // Needs an open session, which Connect or _OpenSession provides. This call never opens one
  // itself.
  if (m_hSession == 0 || m_pPKCS11Proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hSession or m_pPKCS11Proxy is NULL!");
    return KMR_MISSING_STATE;
  }
  if (count == nullptr) {
    KM_TRACE_ERROR(kTag, "pulCount is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const std::vector<CertificatePtr> cached = Certificates();
  // An empty cache always leads to a fresh search, so a token with no certificates is searched
  // again on every call.
  if (!cached.empty() && forceReread == 0) {
    *count = static_cast<uint32_t>(cached.size());
    KM_TRACE(kTag, "Return certificate count:0x%x", *count);
    return KMR_SUCCESS;
  }
  // The cache is cleared before searching. If the search cannot start, the caller is left with an
  // empty cache.
  ClearCertificates();
  const CK_ATTRIBUTE_TYPE nameType = _GetContainerNameCKA();
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  // Matches certificate objects stored on the token, and leaves out session objects.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
  CK_RV rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsInit, m_hSession, search, CK_ULONG{2});
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_FindObjectsInit() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  std::vector<CertificatePtr> list;
  for (;;) {
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    // Fetches one handle per call until the token reports none found, or an error ends the loop.
    rv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjects, m_hSession, &object, CK_ULONG{1}, &found);
    if (rv != CKR_OK || found == 0) break;
    // One object that cannot be read or decoded is skipped.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    // A null buffer asks the token only for the DER length, which is used to size the buffer for
    // the second read.
    CK_RV attrRv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, m_hSession, object, &value, CK_ULONG{1});
    if (attrRv != CKR_OK || value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen == 0 ||
        value.ulValueLen > UINT32_MAX) {
      KM_TRACE_ERROR(kTag, "C_GetAttributeValue() failed! rv=0x%lx", attrRv);
      continue;
    }
    std::vector<uint8_t> der(value.ulValueLen);
    std::array<char, kContainerNameRoom + 1> name{};  // one zero byte past what is offered
    CK_ATTRIBUTE both[] = {{CKA_VALUE, der.data(), der.size()}, {nameType, name.data(), kContainerNameRoom}};
    // Both attributes are read in one call, so a token that rejects either one causes the
    // certificate to be skipped.
    attrRv = m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_GetAttributeValue, m_hSession, object, both, CK_ULONG{2});
    if (attrRv != CKR_OK) {
      KM_TRACE_ERROR(kTag, "C_GetAttributeValue() failed! rv=0x%lx", attrRv);
      continue;
    }
    auto cert = std::make_shared<CX509Certificate>();
    // Decodes no more than the token reported and no more than the buffer holds.
    const KeyManagerResult decoded = cert->FromBuffer(der.data(), static_cast<uint32_t>(std::min<CK_ULONG>(both[0].ulValueLen, der.size())));
    if (decoded != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "FromBuffer() failed! rv=0x%x", decoded);
      continue;
    }
    // If the reported length exceeds 64, or is CK_UNAVAILABLE_INFORMATION, only 64 bytes are used.
    // The name also stops at its first NUL, so a reported length of 3 for "ABC" gives "ABC".
    const size_t nameLength = std::min<CK_ULONG>(both[1].ulValueLen, kContainerNameRoom);
    const std::string container(name.data(), strnlen(name.data(), nameLength));
    cert->set_ProviderInfo(m_cspName.c_str(), container.c_str());
    _AppendCertObj(std::move(cert), list);
  }
  // The search is always finished, even after a failing C_FindObjects, so the session can start
  // another search.
  m_pPKCS11Proxy->Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, m_hSession);
  *count = static_cast<uint32_t>(list.size());
  // Certificates read before a C_FindObjects error are still cached and counted, and the error is
  // returned after this.
  ReplaceCertificates(std::move(list));
  KM_TRACE(kTag, "Certificate count:0x%x", *count);
  if (rv != CKR_OK) {
    KM_TRACE_ERROR(kTag, "C_FindObjects() failed! rv=0x%lx", rv);
    return ConvertP11Error(rv);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::GetEnvelopType(uint32_t wrappedKeyLen, uint32_t* asymmAlg, uint32_t* envelopType) {
  static constexpr const char* kTag = "CPKCS11Device::GetEnvelopType";
  KM_TRACE_BEGIN(kTag);
  if (asymmAlg == nullptr || envelopType == nullptr) {
    KM_TRACE_ERROR(kTag, "pulAsymmAlg or pulEnvelopType is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // 140 and 268: a simple key blob around a 1024- or 2048-bit wrapped key.
  if (wrappedKeyLen == 128 || wrappedKeyLen == 140 || wrappedKeyLen == 256 || wrappedKeyLen == 268) {
    KM_TRACE(kTag, "Is a RSA P1 cipher!");
    *asymmAlg = KEY_ALG_RSA;
    *envelopType = 1;
  } else if (wrappedKeyLen > 256) {
    KM_TRACE(kTag, "Is a RSA P7 cipher!");
    *asymmAlg = KEY_ALG_RSA;
    *envelopType = 2;
  } else {
    *asymmAlg = 0;
    *envelopType = 0;
    KM_TRACE_ERROR(kTag, "The wrapped key blob length is wrong! ulWrappedKeyLen=0x%x", wrappedKeyLen);
    return KMR_INVALID_DATA;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The first argument is unused. Key usage chooses which provider of the bound CSP serves the
// session.
KeyManagerResult CPKCS11Device::OpenSession(uint32_t, uint32_t keyUsage, CSession** session) {
  static constexpr const char* kTag = "CPKCS11Device::OpenSession";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (session == nullptr) {
    KM_TRACE_ERROR(kTag, "ppSession is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  *session = nullptr;
  KM_TRACE(kTag, "The binded CSP name is:%s", m_cspName.c_str());
  // Without a matching provider nothing is created and *session stays null.
  std::unique_ptr<CCryptoProvider> provider = _FindBindCspProvider(m_cspName.c_str(), keyUsage);
  if (!provider) {
    KM_TRACE_ERROR(kTag, "The binded CSP is not found!");
    return KMR_CONTAINER_NOT_FOUND;
  }
  // The new session shares the device's handle and owns the provider. The caller owns the returned
  // object and gives it back through CloseSession.
  auto opened = std::make_unique<CPKCS11Session>(m_pPKCS11Proxy, m_cspName.c_str());
  opened->SetSession(m_hSession, std::move(provider));
  *session = opened.release();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CPKCS11Device::CloseSession(CSession* session) {
  static constexpr const char* kTag = "CPKCS11Device::CloseSession";
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  // The device's own session stays open for its other users; Disconnect
  // closes it. The session object only forgets it.
  if (auto* p11 = dynamic_cast<CPKCS11Session*>(session); p11 != nullptr) p11->ClearSessionHandle();
  // The session object is not freed here, and sessions of any other kind are left as they are.
  return KMR_SUCCESS;
}

}  // namespace tessmoor
