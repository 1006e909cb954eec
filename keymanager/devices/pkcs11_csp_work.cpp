// The key and certificate work of a PKCS#11 token, done through the CSP
// the device description names: keys are made, imported and deleted in CSP
// containers, which the token's certificate objects name.
#include "devices/length_rule.h"
#include "devices/pkcs11_device.h"

#include "foundation/capimsg/capi_handles.h"
#include "foundation/capimsg/crypto_key.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/secure_bytes.h"
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/cryptoapi/crypto_provider_enum.h"
#include "foundation/support/code_page.h"
#include "foundation/support/trace.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

// Fixed capacity GenCertRequest asks for before any container exists. The CSP writes the actual
// request into it.
constexpr uint32_t kRequestLength = 4096;
// Capacity of the buffer that receives the decrypted private key blob. A larger decrypted key
// fails in Decrypt.
constexpr uint32_t kMaxPrivateKeyBlob = 1200;
// A newly created container's name is kept to at most this many characters.
constexpr size_t kNewContainerNameRoom = 48;
// Capacity, in char16_t, of the name list that _DeleteOldCspContainer reads.
constexpr uint32_t kBindListChars = 1024;
// ImportCert's name buffer gets one element more than this, so the name always ends in a
// terminator.
constexpr uint32_t kImportedNameChars = 256;
constexpr uint32_t kDualImportNameChars = 128;
// Type and version bytes at the head of the simple key blob built below.
constexpr uint8_t kSimpleBlobType = 1;
constexpr uint8_t kBlobVersion = 2;

bool NonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// Little-endian read, for example bytes 01 02 00 00 give 0x201.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes the value low byte first, matching ReadLe32.
void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A failed conversion gives an empty string, as does Wide below.
std::string Narrow(std::u16string_view wide) { return WideToCodePage(wide, CodePage::Ansi).value_or(std::string()); }

std::u16string Wide(std::string_view text) { return CodePageToWide(text, CodePage::Ansi).value_or(std::u16string()); }

// The CryptoAPI algorithm of a symmetric algorithm identifier of the
// key-pair blob; 0 for any other value.
uint32_t BlobSymmetricAlgorithm(uint32_t id) {
  switch (id) {
    case SYM_DES_CBC:
      return CALG_DES;
    case SYM_3DES_CBC:
      return CALG_3DES;
    case SYM_AES128_CBC:
      return CALG_AES_128;
    case SYM_AES192_CBC:
      return CALG_AES_192;
    case SYM_AES256_CBC:
      return CALG_AES_256;
    default:
      return 0;
  }
}

// 128 or 256: the session key as the RSA operation's output; 140 or 268:
// the same inside a simple key blob.
bool WrappedKeyLength(uint32_t length) { return length == 128 || length == 140 || length == 256 || length == 268; }

// The simple key blob of the wrapped session key: taken as it is when it
// is one already, else built around the key bytes, reversed into least
// significant byte first when `reverse` is set.
std::vector<uint8_t> SimpleKeyBlob(uint32_t algorithm, std::span<const uint8_t> wrapped, bool reverse) {
  // A length that already includes the 12-byte header is passed through unchanged, and no reversal
  // is applied to it.
  if (wrapped.size() == 140 || wrapped.size() == 268) return {wrapped.begin(), wrapped.end()};
  std::vector<uint8_t> blob{kSimpleBlobType, kBlobVersion, 0, 0};
  AppendLe32(blob, algorithm);
  AppendLe32(blob, CALG_RSA_KEYX);
  // ImportKeyPair asks for the reversal and DecryptLra does not.
  if (reverse) {
    blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
  } else {
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  }
  return blob;
}

// The provider's container name; empty when it cannot be read.
std::string ContainerNameOf(CCryptoProvider& provider) {
  std::array<char, 260> name{};
  uint32_t length = static_cast<uint32_t>(name.size());
  // A failed read gives an empty name, which the callers treat as "no container to delete".
  if (provider.GetContainerName(name.data(), &length) != KMR_SUCCESS) return {};
  // strnlen keeps the string inside the array even if the provider left it unterminated.
  return std::string(name.data(), strnlen(name.data(), name.size()));
}

// The container name a certificate of the token carries.
std::u16string CertContainer(CX509Certificate& cert) {
  std::array<char16_t, 260> name{};
  // One element less than the array, so the last element stays zero and the u16string constructor
  // always finds a terminator.
  uint32_t length = static_cast<uint32_t>(name.size() - 1);
  if (cert.get_Container(name.data(), &length) != KMR_SUCCESS) return {};
  return std::u16string(name.data());
}

// An RSA certificate and its key usage; false for any other key.
bool RsaUsage(CX509Certificate& cert, uint32_t& usage) {
  uint32_t type = 0;
  // Short-circuiting means the usage is read only for RSA certificates.
  return cert.get_KeyType(&type) == KMR_SUCCESS && type == KEY_ALG_RSA && cert.get_KeyUsage(&usage) == KMR_SUCCESS;
}

// The session key of a wrapped-key head, unwrapped by the container's
// signature key.
KeyManagerResult ImportSessionKey(const char* tag, HCRYPTPROV prov, std::span<const uint8_t> simpleBlob,
                                  CapiKey& sessionKey) {
  CapiKey signKey;
  // The container's signature key, not its exchange key, is the unwrapping key for the session
  // key.
  if (!velk_CryptGetUserKey(prov, AT_SIGNATURE, signKey.put())) {
    KM_TRACE_ERROR(tag, "CryptGetUserKey() failed! rv = 0x%x", velk_get_last_error());
    return LastCapiError();
  }
  // The signature key is passed as the import key, so the CSP unwraps the blob with it. The caller
  // owns the resulting session key.
  if (!velk_CryptImportKey(prov, simpleBlob.data(), static_cast<DWORD>(simpleBlob.size()), signKey.get(), 0,
                           sessionKey.put())) {
    KM_TRACE_ERROR(tag, "CryptImportKey() failed! rv = 0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

}  // namespace

// Returns the first RSA certificate of keyUsage in the device's list and puts its container name
// in container. It returns null when the list is empty, when no certificate of that usage exists,
// or when the name is empty.
CertificatePtr CPKCS11Device::_FindBoundCertificate(uint32_t keyUsage, std::string& container) {
  static constexpr const char* kTag = "CPKCS11Device::_FindBindCspProvider";
  uint32_t count = 0;
  // The count is taken with argument 0 only to stop early on an empty token. The list below is
  // what decides.
  if (GetCertCount(&count, 0) != KMR_SUCCESS || count == 0) {
    KM_TRACE_ERROR(kTag, "ulCertCount is 0!");
    return nullptr;
  }
  // The first certificate of that usage decides.
  const std::vector<ContainerCertificate> listed = CertificatesOf(KEY_ALG_RSA, keyUsage);
  if (listed.empty()) return nullptr;
  CertificatePtr cert = listed.front().certificate;
  container = listed.front().container;
  if (container.empty()) {
    // An empty name would open the CSP's default container, which is not
    // the one bound to this certificate.
    KM_TRACE_ERROR(kTag, "Container name is NULL!");
    return nullptr;
  }
  KM_TRACE(kTag, "Found! CSP container name:%s", container.c_str());
  return cert;
}

// Opens the CSP container bound to the first RSA certificate of keyUsage. The caller owns the
// provider. Null means no named CSP, no bound certificate, or a failed open.
std::unique_ptr<CCryptoProvider> CPKCS11Device::_FindBindCspProvider(const char* cspName, uint32_t keyUsage) {
  static constexpr const char* kTag = "CPKCS11Device::_FindBindCspProvider";
  if (!NonEmpty(cspName)) {
    KM_TRACE_ERROR(kTag, "lpcsCspName is NULL!");
    return nullptr;
  }
  std::string name;
  if (!_FindBoundCertificate(keyUsage, name)) return nullptr;
  auto provider = std::make_unique<CCryptoProvider>();
  if (const KeyManagerResult result = provider->OpenByName(cspName, name.c_str()); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "OpenByName() failed! ulRes = 0x%x", result);
    return nullptr;
  }
  return provider;
}

// Each slot is reset in place, so the slot count of m_opened stays the same.
void CPKCS11Device::ForgetOpenedContainers() {
  for (OpenedContainer& opened : m_opened) opened = OpenedContainer{};
}

// Writes a double-terminated list of container names, each name followed by u'\0' and one more
// u'\0' at the end, and sets *length to the characters used including the final terminator. Only
// RSA certificates with a container name count, and keyUsage 0 takes every usage. For example,
// "A1" and "B" give "A1\0B\0\0" and *length 6. An empty token gives *length 0.
KeyManagerResult CPKCS11Device::_EnumBindCspProviders(uint32_t, uint32_t keyUsage, char16_t* containers,
                                                      uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::_EnumBindCspProviders";
  if (containers == nullptr || length == nullptr) {
    KM_TRACE_ERROR(kTag, "lpptcContainers or pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t capacity = *length;
  uint32_t count = 0;
  // Argument 1 here, unlike _FindBoundCertificate's 0. A failed count returns before the buffer is
  // touched.
  if (const KeyManagerResult result = GetCertCount(&count, 1); result != KMR_SUCCESS) return result;
  if (count == 0) {
    KM_TRACE(kTag, "ulCertCount is 0!");
    if (capacity > 0) containers[0] = u'\0';
    *length = 0;
    return KMR_SUCCESS;
  }
  KeyManagerResult result = KMR_SUCCESS;
  uint32_t used = 0;
  for (const CertificatePtr& cert : Certificates()) {
    uint32_t usage = 0;
    if (!RsaUsage(*cert, usage) || (keyUsage != 0 && usage != keyUsage)) continue;
    const std::u16string name = CertContainer(*cert);
    if (name.empty()) {
      KM_TRACE(kTag, "Container name is NULL! Skip it!");
      continue;
    }
    KM_TRACE(kTag, "Found! RSA CSP container name:%s", Narrow(name).c_str());
    // The name, its terminator and the list's final terminator must fit.
    if (static_cast<uint64_t>(used) + name.size() + 2 > capacity) {
      KM_TRACE_ERROR(kTag, "Buffer is too small!");
      result = KMR_BUFFER_TOO_SMALL;
      break;
    }
    std::memcpy(containers + used, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    used += static_cast<uint32_t>(name.size() + 1);
  }
  // The guard keeps the final terminator inside the buffer when the list filled it exactly.
  if (used < capacity) containers[used] = u'\0';
  *length = used + 1;
  return result;
}

// Deletes every bound container of keyUsage whose name differs from keep. The list comes from
// _EnumBindCspProviders, so a list too long for kBindListChars deletes nothing and returns that
// error. Names in the list are never empty, so a null keep deletes them all. The first failed
// delete stops the loop and is returned.
KeyManagerResult CPKCS11Device::_DeleteOldCspContainer(uint32_t, uint32_t keyUsage, const char16_t* keep) {
  static constexpr const char* kTag = "CPKCS11Device::_DeleteOldCspContainer";
  std::vector<char16_t> list(kBindListChars, u'\0');
  uint32_t length = kBindListChars;
  if (const KeyManagerResult result = _EnumBindCspProviders(0, keyUsage, list.data(), &length); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "_EnumBindCspProviders() failed! rv=0x%x", result);
    return result;
  }
  const std::u16string_view kept = keep != nullptr ? std::u16string_view(keep) : std::u16string_view();
  KeyManagerResult result = KMR_SUCCESS;
  bool deleted = false;
  // The walk stops at the reported length, at the buffer's end, or at the empty name that ends the
  // list, whichever comes first.
  for (size_t at = 0; at < length && at < list.size() && list[at] != u'\0';) {
    const std::u16string name(list.data() + at);
    at += name.size() + 1;
    if (name == kept) continue;
    const std::string narrow = Narrow(name);
    result = CCryptoProviderEnum::DestoryProvider(m_cspName.c_str(), narrow.c_str());
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "Delete old container name:%s Failed! rv = 0x%x", narrow.c_str(), result);
      break;
    }
    deleted = true;
    KM_TRACE(kTag, "Old container name:%s is deleted!", narrow.c_str());
  }
  // The list read before names containers that are gone now.
  if (deleted) ClearCertificates();
  return result;
}

// On failure the provider is reset, so callers can rely on it being null.
KeyManagerResult CPKCS11Device::CreateContainer(const char* tag, std::unique_ptr<CCryptoProvider>& provider) {
  provider = std::make_unique<CCryptoProvider>();
  const KeyManagerResult result = provider->CreateByName(m_cspName.c_str());
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "CreateByName() failed! rv=0x%x", result);
    provider.reset();
  }
  return result;
}

// The name is read before the handle is released. An empty name only releases the handle. A failed
// delete is logged and not returned. In every case, provider is null afterwards.
void CPKCS11Device::DeleteNewContainer(const char* tag, std::unique_ptr<CCryptoProvider>& provider) {
  if (!provider) return;
  const std::string name = ContainerNameOf(*provider);
  provider.reset();  // the container is deleted without a handle open on it
  if (name.empty()) return;
  const KeyManagerResult result = CCryptoProviderEnum::DestoryProvider(m_cspName.c_str(), name.c_str());
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, "Delete new container name:%s Failed! rv = 0x%x", name.c_str(), result);
  } else {
    KM_TRACE(tag, "New container name:%s is deleted!", name.c_str());
  }
}

// Makes the certificate request and keeps the signing container open in m_pCertImportCSP for the
// calls that follow it: ImportKeyPair, ImportCert of the signing certificate, DecryptLra and
// ImportDualCertAndKeyPair. With newKeyPair set, a new container and key pair are created and
// m_bNewContainer is set. Otherwise, the container bound to the existing signing certificate is
// reused.
KeyManagerResult CPKCS11Device::GenCertRequest(int newKeyPair, uint32_t, uint32_t keyBits, const char* subject,
                                               uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::GenCertRequest";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  // Containers held from an earlier request are released first, even when this call then fails its
  // checks. Releasing them does not delete them.
  m_pCertImportCSP.reset();
  m_pExchImportCSP.reset();
  const bool generate = newKeyPair != 0;
  // The key size is checked only when a new key pair is generated.
  if (generate && keyBits != 1024 && keyBits != 2048) {
    KM_TRACE_ERROR(kTag, "ulBits:0x%x is wrong! Key pair bits should be 1024 or 2048.", keyBits);
    return KMR_BAD_ARGUMENT;
  }
  if (!NonEmpty(subject) || length == nullptr) {
    KM_TRACE_ERROR(kTag, "lpszSubName or pulLenis NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // When CheckOutLength answers, which its messages show as a size query or a too-small buffer,
  // the call ends there, before any container is made.
  if (const auto answered = CheckOutLength(
          {kTag, "Return requested buffer length:0x%x", "Buffer is to small! Requested buffer length:0x%x"},
          kRequestLength, out, length)) {
    return *answered;
  }
  // The new-container state is reset for every request, so rollBack in ImportDualCertAndKeyPair
  // only deletes a container this request created.
  m_bNewContainer = false;
  m_newContainerName.clear();
  KeyManagerResult result;
  if (generate) {
    KM_TRACE(kTag, "Try to create new container...");
    if (result = CreateContainer(kTag, m_pCertImportCSP); result != KMR_SUCCESS) return result;
    m_newContainerName = ContainerNameOf(*m_pCertImportCSP).substr(0, kNewContainerNameRoom);
    m_bNewContainer = true;
    result = m_pCertImportCSP->GenCertRequest(true, keyBits, subject, out, length);
  } else {
    m_pCertImportCSP = _FindBindCspProvider(m_cspName.c_str(), KEY_USAGE_SIGN);
    if (!m_pCertImportCSP) {
      KM_TRACE_ERROR(kTag, "Sign key pair container is not found!");
      return KMR_CONTAINER_NOT_FOUND;
    }
    result = m_pCertImportCSP->GenCertRequest(false, keyBits, subject, out, length);
  }
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "GenCertRequest() failed! rv=0x%x", result);
    // Only a container this call created is deleted. A reused bound container is merely released.
    if (generate) {
      DeleteNewContainer(kTag, m_pCertImportCSP);
      m_bNewContainer = false;
    }
    m_pCertImportCSP.reset();
    return result;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Input layout: a 4-byte symmetric id, a 4-byte wrapped length W, W bytes of wrapped session key,
// a 4-byte key length K, then K bytes of encrypted private key, all lengths little-endian. For
// example, W 128 and K 1200 require length 1340 exactly. The session key is unwrapped by the
// request container's signature key. The decrypted private key goes into a newly created
// container, held in m_pExchImportCSP for ImportCert of the exchange certificate.
KeyManagerResult CPKCS11Device::ImportKeyPair(uint32_t keyAlg, const uint8_t* keyPair, uint32_t length) {
  static constexpr const char* kTag = "CPKCS11Device::ImportKeyPair";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!m_pCertImportCSP) {
    KM_TRACE_ERROR(kTag, "m_pCertImportCSP is NULL!");
    return KMR_MISSING_STATE;
  }
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType = 0x%x", keyAlg);
    return KMR_BAD_ARGUMENT;
  }
  if (keyPair == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "pbtData is NULL or ulLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (length < 8) {
    KM_TRACE_ERROR(kTag, "In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", 8u, length);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const uint32_t symmetric = ReadLe32(keyPair);
  const uint32_t algorithm = BlobSymmetricAlgorithm(symmetric);
  if (algorithm == 0) {
    KM_TRACE_ERROR(kTag, "ulSymmAlg is worng! ulSymmAlg = 0x%x!", symmetric);
    return KMR_BAD_ARGUMENT;
  }
  // From here on the signing container is released whatever happens.
  std::unique_ptr<CCryptoProvider> signing = std::move(m_pCertImportCSP);
  const uint32_t wrappedLen = ReadLe32(keyPair + 4);
  if (!WrappedKeyLength(wrappedLen)) {
    KM_TRACE_ERROR(kTag, "Symm key cipher lenght is wrong! ulSymmCipherLen = 0x%x", wrappedLen);
    return KMR_INVALID_DATA;
  }
  // This check ensures the 4-byte K field can be read. W is at most 268 here, so the 32-bit sum
  // cannot wrap.
  if (length < 12 + wrappedLen) {
    KM_TRACE_ERROR(kTag, "In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", 8 + wrappedLen, length);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const uint32_t keyLen = ReadLe32(keyPair + 8 + wrappedLen);
  KM_TRACE(kTag, "Encrypted RSA private key length: 0x%x", keyLen);
  // The sum is taken in 64 bits so a huge K cannot wrap around to match length. Trailing bytes are
  // refused as well.
  if (uint64_t{12} + wrappedLen + keyLen != length) {
    KM_TRACE_ERROR(kTag, "In data lenght is wrong! ulIndex = 0x%x, ulLen = 0x%x", 12 + wrappedLen + keyLen, length);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const std::vector<uint8_t> simpleBlob =
      SimpleKeyBlob(algorithm, std::span<const uint8_t>(keyPair + 8, wrappedLen), true);
  CapiKey sessionKey;
  if (const KeyManagerResult result = ImportSessionKey(kTag, signing->GetProvHandle(), simpleBlob, sessionKey);
      result != KMR_SUCCESS) {
    return result;
  }
  // An exchange container still held from an earlier import is replaced here.
  if (const KeyManagerResult result = CreateContainer(kTag, m_pExchImportCSP); result != KMR_SUCCESS) return result;
  // A failure from here on deletes the container just made.
  CCryptoKey cipher;
  cipher.set_Key(sessionKey.get());
  SecureBytes privateKey(kMaxPrivateKeyBlob);
  uint32_t privateLen = kMaxPrivateKeyBlob;
  if (const KeyManagerResult result = cipher.Decrypt(keyPair + 12 + wrappedLen, keyLen, privateKey.data(), &privateLen);
      result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "Decrypt() failed! rv=0x%x", result);
    DeleteNewContainer(kTag, m_pExchImportCSP);
    return result;
  }
  CapiKey imported;
  // No import key is passed, because the decrypted blob is already plain.
  if (!velk_CryptImportKey(m_pExchImportCSP->GetProvHandle(), privateKey.data(), privateLen, 0, 0, imported.put())) {
    const KeyManagerResult result = LastCapiError();
    KM_TRACE_ERROR(kTag, "CryptImportKey() failed! rv=0x%x", result);
    DeleteNewContainer(kTag, m_pExchImportCSP);
    return result;
  }
  KM_TRACE(kTag, "Exch RSA private key has been imported to container: %s!",
           ContainerNameOf(*m_pExchImportCSP).c_str());
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The signing certificate goes into the request container, which stays held. The exchange
// certificate goes into the container ImportKeyPair made, which this call then releases. Without a
// held container, CCryptoProviderEnum::ImportCert chooses one and returns its name. Afterwards,
// every other bound container of that usage is deleted.
KeyManagerResult CPKCS11Device::ImportCert(uint32_t keyAlg, int signingCert, const uint8_t* der, uint32_t length) {
  static constexpr const char* kTag = "CPKCS11Device::ImportCert";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "pbtData or ulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const bool signing = signingCert != 0;
  const uint32_t usage = signing ? KEY_USAGE_SIGN : KEY_USAGE_EXCHANGE;
  // The exchange container of an imported key pair serves this one import.
  std::unique_ptr<CCryptoProvider> exchange = signing ? nullptr : std::move(m_pExchImportCSP);
  CCryptoProvider* direct = signing ? m_pCertImportCSP.get() : exchange.get();
  KeyManagerResult result;
  std::u16string container;
  if (direct != nullptr) {
    result = direct->ImportCert(usage, der, length);
    container = Wide(ContainerNameOf(*direct));
  } else {
    // One element more than the capacity passed, so the returned name always ends in a terminator.
    std::vector<char16_t> name(kImportedNameChars + 1, u'\0');
    uint32_t nameLength = kImportedNameChars;
    result = CCryptoProviderEnum::ImportCert(m_cspName.c_str(), usage, der, length, name.data(), &nameLength);
    container = name.data();
  }
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ImportCert() failed! rv=0x%x", result);
    return result;
  }
  KM_TRACE(kTag, "%s certificate has been imported, the container name is:%s", signing ? "Sign" : "Exch",
           Narrow(container).c_str());
  // The list read before lacks the certificate just written.
  ClearCertificates();
  // The outcome of deleting the old containers is not checked, so the import reports success even
  // if that step fails.
  _DeleteOldCspContainer(0, usage, container.c_str());
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Each call makes a new container for the PFX and deletes it again when the import fails. Older
// containers are left in place.
KeyManagerResult CPKCS11Device::ImportPfx12(const uint8_t* pfx, uint32_t length, const char* password) {
  static constexpr const char* kTag = "CPKCS11Device::ImportPfx12";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (pfx == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpbtCert or ulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  std::unique_ptr<CCryptoProvider> provider;
  if (const KeyManagerResult result = CreateContainer(kTag, provider); result != KMR_SUCCESS) return result;
  if (const KeyManagerResult result = provider->ImportPfx12(0, pfx, length, password); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ImportPfx12() failed! rv=0x%x", result);
    DeleteNewContainer(kTag, provider);
    return result;
  }
  ClearCertificates();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Layout: a 4-byte symmetric id, a 4-byte wrapped length W, W bytes of wrapped session key, then
// the ciphertext to decrypt. For example, cipherLen 300 with W 140 decrypts 152 bytes. The output
// capacity is first checked against the whole cipherLen. m_pCertImportCSP stays held afterwards.
KeyManagerResult CPKCS11Device::DecryptLra(const uint8_t* cipher, uint32_t cipherLen, uint8_t* out, uint32_t* length) {
  static constexpr const char* kTag = "CPKCS11Device::DecryptLra";
  KM_TRACE_BEGIN(kTag);
  if (!m_pCertImportCSP) {
    KM_TRACE_ERROR(kTag, "m_pCertImportCSP is NULL, this function can't be called!");
    return KMR_MISSING_STATE;
  }
  if (cipher == nullptr || cipherLen == 0) {
    KM_TRACE_ERROR(kTag, "lpbtLraCipher is NULL or ulCipherLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "ulLraLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const auto answered = CheckOutLength(
          {kTag, "Return the requested length: 0x%x!", "Buffer is too small! Requested length: 0x%x!"}, cipherLen,
          out, length)) {
    return *answered;
  }
  if (cipherLen < 8) {
    KM_TRACE_ERROR(kTag, "lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", 0u);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const uint32_t symmetric = ReadLe32(cipher);
  const uint32_t algorithm = BlobSymmetricAlgorithm(symmetric);
  if (algorithm == 0) {
    KM_TRACE_ERROR(kTag, "ulSymmID is worng! ulSymmID = 0x%x!", symmetric);
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t wrappedLen = ReadLe32(cipher + 4);
  // W must be one of the four accepted sizes and must fit inside the input. W equal to the rest of
  // the input leaves empty ciphertext for Decrypt.
  if (!WrappedKeyLength(wrappedLen) || cipherLen < 8 + wrappedLen) {
    KM_TRACE_ERROR(kTag, "lpWrappedKeyBlob is wrong! ulWrappedBlobLen=0x%x", wrappedLen);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const std::vector<uint8_t> simpleBlob =
      SimpleKeyBlob(algorithm, std::span<const uint8_t>(cipher + 8, wrappedLen), false);
  CapiKey sessionKey;
  if (const KeyManagerResult result = ImportSessionKey(kTag, m_pCertImportCSP->GetProvHandle(), simpleBlob, sessionKey);
      result != KMR_SUCCESS) {
    return result;
  }
  CCryptoKey key;
  key.set_Key(sessionKey.get());
  if (const KeyManagerResult result = key.Decrypt(cipher + 8 + wrappedLen, cipherLen - 8 - wrappedLen, out, length);
      result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pSymmKeyObj->Decrypt() failed! rv = 0x%x", result);
    return result;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Puts the signing certificate into the request container and the key pair, a PFX opened with
// soPin, into a new container. Every failure, argument checks included, runs rollBack: the request
// container is released and deleted if GenCertRequest created it, the new container is deleted,
// and the certificate list is cleared. On success both are released and older bound containers of
// each usage are deleted.
KeyManagerResult CPKCS11Device::ImportDualCertAndKeyPair(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                                         const uint8_t* exchCert, uint32_t exchCertLen,
                                                         const uint8_t* keyPair, uint32_t keyPairLen,
                                                         const char* soPin) {
  static constexpr const char* kTag = "CPKCS11Device::ImportDualCertAndKeyPair";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (const KeyManagerResult result = CheckProxy(kTag); result != KMR_SUCCESS) return result;
  if (!m_pCertImportCSP) {
    KM_TRACE_ERROR(kTag, "m_pCertImportCSP is NULL!");
    return KMR_MISSING_STATE;
  }
  std::unique_ptr<CCryptoProvider> exchange;
  // Every failure below rolls back what the request and this call made.
  auto rollBack = [&](KeyManagerResult result) {
    // rollBack dereferences m_pCertImportCSP, so it is only called after the check above has
    // proved it is held.
    const std::string signName = ContainerNameOf(*m_pCertImportCSP);
    m_pCertImportCSP.reset();
    if (m_bNewContainer && !signName.empty()) {
      const KeyManagerResult deleted = CCryptoProviderEnum::DestoryProvider(m_cspName.c_str(), signName.c_str());
      KM_TRACE(kTag, "New sign container name:%s deleted, rv = 0x%x", signName.c_str(), deleted);
      m_bNewContainer = false;
    }
    DeleteNewContainer(kTag, exchange);
    ClearCertificates();
    return result;
  };
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return rollBack(KMR_NOT_SUPPORTED);
  }
  if (signCert == nullptr || signCertLen == 0 || exchCert == nullptr || exchCertLen == 0) {
    KM_TRACE_ERROR(kTag, "pbtSignCertData is NULL!");
    return rollBack(KMR_BAD_ARGUMENT);
  }
  if (keyPair == nullptr || keyPairLen == 0) {
    KM_TRACE_ERROR(kTag, "pbtKeyPair is NULL!");
    return rollBack(KMR_BAD_ARGUMENT);
  }
  if (!NonEmpty(soPin)) {
    KM_TRACE_ERROR(kTag, "lpszSOPIN is NULL!");
    return rollBack(KMR_BAD_ARGUMENT);
  }
  if (const KeyManagerResult result = CreateContainer(kTag, exchange); result != KMR_SUCCESS) {
    return rollBack(result);
  }
  if (const KeyManagerResult result = m_pCertImportCSP->ImportCert(KEY_USAGE_SIGN, signCert, signCertLen);
      result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ImportCert() failed! rv=0x%x", result);
    return rollBack(result);
  }
  const std::string signName = ContainerNameOf(*m_pCertImportCSP);
  KM_TRACE(kTag, "Sign key container name:%s", signName.c_str());
  if (const KeyManagerResult result = exchange->ImportPfx12(0, keyPair, keyPairLen, soPin); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "ImportPfx12() failed! rv=0x%x", result);
    return rollBack(result);
  }
  const std::string exchName = ContainerNameOf(*exchange);
  KM_TRACE(kTag, "Exch key container name:%s", exchName.c_str());
  // The older containers go only once both imports stand, so that a failed
  // import never leaves the token without its previous key pairs.
  ClearCertificates();
  // The deletion results are ignored, as in ImportCert.
  _DeleteOldCspContainer(0, KEY_USAGE_SIGN, Wide(signName).c_str());
  _DeleteOldCspContainer(0, KEY_USAGE_EXCHANGE, Wide(exchName).c_str());
  m_pCertImportCSP.reset();
  exchange.reset();
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// The signing certificate is imported first, then the exchange certificate, each into a container
// CCryptoProviderEnum::ImportCert chooses, with that usage's older containers deleted right after.
// If the exchange import fails, the signing import and its deletions stay in place.
KeyManagerResult CPKCS11Device::ImportDualCert(uint32_t keyAlg, const uint8_t* signCert, uint32_t signCertLen,
                                               const uint8_t* exchCert, uint32_t exchCertLen) {
  static constexpr const char* kTag = "CPKCS11Device::ImportDualCert";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  if (keyAlg != KEY_ALG_RSA) {
    KM_TRACE_ERROR(kTag, "ulType is wrong! ulType=0x%x", keyAlg);
    return KMR_NOT_SUPPORTED;
  }
  if (signCert == nullptr || signCertLen == 0 || exchCert == nullptr || exchCertLen == 0) {
    KM_TRACE_ERROR(kTag, "pbtSignCertData or ulSignCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  struct Step {
    uint32_t usage;
    const uint8_t* der;
    uint32_t length;
    const char* which;
  };
  const Step steps[] = {
      {KEY_USAGE_SIGN, signCert, signCertLen, "Sign"},
      {KEY_USAGE_EXCHANGE, exchCert, exchCertLen, "Exch"},
  };
  for (const Step& step : steps) {
    std::vector<char16_t> name(kDualImportNameChars + 1, u'\0');
    uint32_t nameLength = kDualImportNameChars;
    const KeyManagerResult result =
        CCryptoProviderEnum::ImportCert(m_cspName.c_str(), step.usage, step.der, step.length, name.data(), &nameLength);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "CCryptoProviderEnum::ImportCert() failed! rv=0x%x", result);
      return result;
    }
    KM_TRACE(kTag, "%s certificate hase been imported, the container name is:%s", step.which,
             Narrow(name.data()).c_str());
    ClearCertificates();
    _DeleteOldCspContainer(0, step.usage, name.data());
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Deletes the named container when a name is given. With alsoEmpty set, it then also deletes every
// container of the CSP that holds neither a signing nor an exchange certificate. A failed named
// delete returns at once. During the sweep, failures are logged and the loop goes on. The value
// returned is that of the last step taken, so a later success hides an earlier failure.
KeyManagerResult CPKCS11Device::DeleteContainer(const char* containerName, int alsoEmpty) {
  static constexpr const char* kTag = "CPKCS11Device::DeleteContainer";
  KM_TRACE_BEGIN(kTag);
  // Containers may change: the sessions that follow open theirs anew.
  ForgetOpenedContainers();
  KeyManagerResult result = KMR_SUCCESS;
  if (NonEmpty(containerName)) {
    result = CCryptoProviderEnum::DestoryProvider(m_cspName.c_str(), containerName);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "Delete container name:%s Failed! rv = 0x%x", containerName, result);
      return result;
    }
    KM_TRACE(kTag, "Container name:%s is deleted!", containerName);
    ClearCertificates();
  }
  if (alsoEmpty == 0) {
    KM_TRACE_END(kTag);
    return result;
  }
  uint32_t count = 0;
  result = CCryptoProviderEnum::EnumProvider(m_cspName.c_str(), &count);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "EnumProvider() failed！ ulRes = 0x%x", result);
    return result;
  }
  // The names are taken first: deleting changes the provider's list.
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    std::array<char, 257> name{};
    // One element less than the array, so the name always keeps a terminator.
    uint32_t nameLength = 256;
    result = CCryptoProviderEnum::GetProvider(i, name.data(), &nameLength);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetProvider() failed！ ulRes = 0x%x", result);
      continue;
    }
    names.emplace_back(name.data(), strnlen(name.data(), name.size()));
  }
  for (const std::string& name : names) {
    KM_TRACE(kTag, "Checking container: %s", name.c_str());
    {
      CCryptoProvider provider;
      result = provider.OpenByName(m_cspName.c_str(), name.c_str());
      if (result != KMR_SUCCESS) {
        KM_TRACE_ERROR(kTag, "OpenByName() failed！ ulRes = 0x%x", result);
        continue;
      }
      std::unique_ptr<CX509Certificate> cert;
      // A container with either certificate is kept. Its success overwrites any earlier failure in
      // result.
      if (provider.ExportCertificate(KEY_USAGE_SIGN, cert) == KMR_SUCCESS && cert) {
        KM_TRACE(kTag, "Has signature certificate, skip！");
        result = KMR_SUCCESS;
        continue;
      }
      cert.reset();
      if (provider.ExportCertificate(KEY_USAGE_EXCHANGE, cert) == KMR_SUCCESS && cert) {
        KM_TRACE(kTag, "Has exchange certificate, skip！");
        result = KMR_SUCCESS;
        continue;
      }
    }
    result = CCryptoProviderEnum::DestoryProvider(m_cspName.c_str(), name.c_str());
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "Delete empty container name:%s Failed! rv = 0x%x", name.c_str(), result);
    } else {
      KM_TRACE(kTag, "Empty container name:%s is deleted!", name.c_str());
    }
  }
  ClearCertificates();
  if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
  return result;
}

}  // namespace tessmoor
