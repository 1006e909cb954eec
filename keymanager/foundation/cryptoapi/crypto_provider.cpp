/*
 * Drives one CryptoAPI key container through the velk_ wrappers. CreateByName or OpenByName
 * acquires the context into prov_ and records the provider and container names, and every key
 * operation afterwards refuses with KMR_MISSING_STATE while prov_ is zero. Key handles live in
 * KeyHandle so every early return destroys them, and variable sizes are read by asking for the
 * length with a null buffer before filling it. Failed system calls are traced and mapped to
 * KeyManagerResult, and OpenSSL supplies random container names and compares a certificate's
 * public key with the container's.
 */
#include "foundation/cryptoapi/crypto_provider.h"

#include "foundation/crypto/secure_bytes.h"
#include "foundation/support/code_page.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tessmoor {
namespace {

// The fixed capacity GenCertRequest demands of its output buffer, whatever the request's real
// size.
constexpr uint32_t kRequestBufferSize = 4096;
// PUBLICKEYBLOB sizes: the 20-byte header plus a 128-byte (1024-bit) or 256-byte (2048-bit)
// modulus, the only two ExportPublicKey accepts.
constexpr DWORD kRsa1024BlobSize = 148;
constexpr DWORD kRsa2048BlobSize = 276;
// Bytes of the blob before the modulus; the bit length and exponent sit at offsets 12 and 16
// within it.
constexpr size_t kBlobHeaderSize = 20;

// The last error of a failed call, traced and mapped.
KeyManagerResult CallFailed(const char* tag, const char* call) {
  // The error is read once so the trace and the mapping report the same value.
  const uint32_t error = velk_get_last_error();
  KM_TRACE_ERROR(tag, "%s() failed! ulRes=0x%x", call, error);
  return ConvertWin32Error(error);
}

// Only usage 1 selects the signature key; 2, 0 or any other value gives the exchange key.
DWORD KeySpecOf(uint32_t usage) { return usage == 1 ? AT_SIGNATURE : AT_KEYEXCHANGE; }

// A key handle destroyed when it goes.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // Zero means no key was stored, so a handle a failed call never filled is not destroyed; copying
  // is deleted so each key is destroyed once.
  ~KeyHandle() {
    if (key_ != 0) velk_CryptDestroyKey(key_);
  }
  // out() lets a velk_ call fill the slot directly; it overwrites without destroying, so it is
  // only used on an empty handle.
  HCRYPTKEY* out() { return &key_; }
  HCRYPTKEY get() const { return key_; }

 private:
  HCRYPTKEY key_ = 0;
};

// The public-key information of the container's key of that spec; when the
// call fails without an error of the system's, KMR_NO_KEY.
KeyManagerResult PublicKeyInfo(const char* tag, HCRYPTPROV prov, DWORD spec,
                               std::vector<uint8_t>& out) {
  // The first call only sizes the buffer; the second may report fewer bytes, so out is resized
  // again to what was written.
  DWORD length = 0;
  bool ok = velk_CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &length);
  if (ok) {
    out.resize(length);
    ok = velk_CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, out.data(), &length);
    out.resize(length);
  }
  if (ok) return KMR_SUCCESS;
  const uint32_t error = velk_get_last_error();
  KM_TRACE_ERROR(tag, "CryptExportPublicKeyInfo() failed! ulRes=0x%x", error);
  // A failure with no system error is taken as the container having no key of that spec.
  if (error == 0) {
    KM_TRACE_ERROR(tag, "GetLastError() retrun 0x00, convert it to ulRes=0x%x", KMR_NO_KEY);
    return KMR_NO_KEY;
  }
  return ConvertWin32Error(error);
}

// The password as UTF-8 from the ANSI code page, whatever its length.
std::optional<std::string> PasswordText(const char* password) {
  // A null password stays distinct (nullopt) from an empty one; a failed conversion counts as
  // empty.
  if (password == nullptr) return std::nullopt;
  const std::optional<std::u16string> wide = CodePageToWide(password, CodePage::Ansi);
  if (!wide) return std::string();
  return WideToCodePage(*wide, CodePage::Utf8).value_or(std::string());
}

}  // namespace

CCryptoProvider::~CCryptoProvider() { Release(); }

void CCryptoProvider::Release() {
  // prov_ is zeroed so the destructor or a later Create/Open never releases the same context
  // twice.
  if (prov_ != 0) velk_CryptReleaseContext(prov_, 0);
  prov_ = 0;
}

std::string CCryptoProvider::_NewContainerName() {
  // Sixteen random bytes become UUID text; the masks set the version nibble to 4 and the top two
  // bits of byte 8 to binary 10, as random UUIDs require. The 36 characters and terminator fit
  // text[40].
  uint8_t g[16] = {};
  RAND_bytes(g, sizeof g);
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g[0] << 24 | g[1] << 16 | g[2] << 8 | g[3]),
                static_cast<unsigned>(g[4] << 8 | g[5]), static_cast<unsigned>(g[6] << 8 | g[7]),
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

KeyManagerResult CCryptoProvider::CreateByName(const char* providerName) {
  static constexpr char kTag[] = "CCryptoProvider::CreateByName";
  KM_TRACE_BEGIN(kTag);
  if (providerName == nullptr || providerName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KM_TRACE(kTag, "Try to create CSP by name:%s", providerName);
  providerName_ = providerName;
  // Release runs before the acquire so the old context is not leaked when prov_ is overwritten;
  // the names stay set even if the acquire fails.
  Release();
  containerName_ = _NewContainerName();
  KM_TRACE(kTag, "Create the new contianer:%s", containerName_.c_str());
  // CRYPT_NEWKEYSET makes a container under the fresh name; prov_ is reset on failure so later
  // calls report missing state.
  if (!velk_CryptAcquireContextA(&prov_, containerName_.c_str(), providerName_.c_str(),
                                 PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
    prov_ = 0;
    return CallFailed(kTag, "CryptAcquireContextA");
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::OpenByName(const char* providerName, const char* containerName) {
  static constexpr char kTag[] = "CCryptoProvider::OpenByName";
  KM_TRACE_BEGIN(kTag);
  if (providerName == nullptr || providerName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A null container name is stored as empty and passed as null, which opens the provider's
  // default container.
  const char* container = containerName != nullptr ? containerName : "";
  KM_TRACE(kTag, "Try to open CSP by name:%s and container:%s", providerName, container);
  providerName_ = providerName;
  containerName_ = container;
  Release();
  if (!velk_CryptAcquireContextA(&prov_, container[0] != '\0' ? container : nullptr,
                                 providerName_.c_str(), PROV_RSA_FULL, 0)) {
    prov_ = 0;
    return CallFailed(kTag, "CryptAcquireContextA");
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::GetContainerName(char* out, uint32_t* length) {
  static constexpr char kTag[] = "CCryptoProvider::GetContainerName";
  if (length == nullptr) {
    KM_TRACE_ERROR(kTag, "pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The name with its terminator.
  return CopyOut(kTag,
                 {reinterpret_cast<const uint8_t*>(containerName_.c_str()), containerName_.size() + 1},
                 reinterpret_cast<uint8_t*>(out), length);
}

KeyManagerResult CCryptoProvider::GenCertRequest(bool generate, uint32_t bits,
                                                 const char* subjectName, uint8_t* out,
                                                 uint32_t* length) {
  static constexpr char kTag[] = "CCryptoProvider::GenCertRequest";
  KM_TRACE_BEGIN(kTag);
  // bits is checked only when a key is generated; otherwise the container's existing signature key
  // signs and bits is ignored.
  if (generate && bits != 1024 && bits != 2048) {
    KM_TRACE_ERROR(kTag, "ulBits is incorrect! ulBits=0x%x", bits);
    return KMR_BAD_ARGUMENT;
  }
  if (subjectName == nullptr || subjectName[0] == '\0' || length == nullptr) {
    KM_TRACE_ERROR(kTag, "lpszSubName or pulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The refusal line names the caller's capacity first.
  if (const auto answered = CheckOutLength(
          {kTag, nullptr, "Buffer length is too small! *pulLen=0x%2$x, requested length:0x%1$x"},
          kRequestBufferSize, out, length)) {
    // Any answer from CheckOutLength ends the call here, before the provider is checked or a key
    // is made.
    return *answered;
  }
  if (prov_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  // The key size goes in the upper 16 bits of the flags, so 2048 gives 0x08000000 ORed with
  // CRYPT_EXPORTABLE. Only the handle is destroyed on return; the key stays in the container and
  // is used below by its spec.
  KeyHandle key;
  if (generate &&
      !velk_CryptGenKey(prov_, AT_SIGNATURE, bits << 16 | CRYPT_EXPORTABLE, key.out()))
    return CallFailed(kTag, "CryptGenKey");

  // subject is a mutable copy because CERT_RDN_ATTR takes a non-const pointer, and it must outlive
  // the encoding; the name is one RDN holding a single common-name attribute.
  std::string subject = subjectName;
  CERT_RDN_ATTR attribute{const_cast<char*>(szOID_COMMON_NAME), CERT_RDN_PRINTABLE_STRING,
                          {static_cast<DWORD>(subject.size()), reinterpret_cast<BYTE*>(subject.data())}};
  CERT_RDN rdn{1, &attribute};
  const CERT_NAME_INFO nameInfo{1, &rdn};
  std::vector<uint8_t> name;
  DWORD nameLength = 0;
  bool ok = velk_CryptEncodeObject(X509_ASN_ENCODING, VELK_X509_NAME, &nameInfo, nullptr, &nameLength);
  if (ok) {
    name.resize(nameLength);
    ok = velk_CryptEncodeObject(X509_ASN_ENCODING, VELK_X509_NAME, &nameInfo, name.data(), &nameLength);
  }
  if (!ok) return CallFailed(kTag, "CryptEncodeObject");

  std::vector<uint8_t> spki;
  // This is where a container without a signature key fails when generate is not set.
  if (const KeyManagerResult result = PublicKeyInfo(kTag, prov_, AT_SIGNATURE, spki))
    return result;
  const CERT_REQUEST_INFO info{0, {static_cast<DWORD>(name.size()), name.data()},
                               {static_cast<DWORD>(spki.size()), spki.data()}};
  CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(szOID_RSA_SHA1RSA), {0, nullptr}};
  // The caller's capacity goes in and the written size comes back through encoded; *length changes
  // only on success.
  DWORD encoded = *length;
  if (!velk_CryptSignAndEncodeCertificate(prov_, AT_SIGNATURE, X509_ASN_ENCODING,
                                          X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm,
                                          nullptr, out, &encoded))
    return CallFailed(kTag, "CryptSignAndEncodeCertificate");
  *length = encoded;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::ImportCert(uint32_t usage, const uint8_t* der, uint32_t length) {
  static constexpr char kTag[] = "CCryptoProvider::ImportCert";
  KM_TRACE_BEGIN(kTag);
  if (prov_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "pbtData or ulLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const DWORD spec = KeySpecOf(usage);
  KeyHandle key;
  // The key is fetched first so a container lacking it fails before the certificate is parsed.
  if (!velk_CryptGetUserKey(prov_, spec, key.out())) return CallFailed(kTag, "CryptGetUserKey");
  std::vector<uint8_t> spki;
  if (const KeyManagerResult result = PublicKeyInfo(kTag, prov_, spec, spki)) return result;
  const velk_cert_context* context = velk_cert_create(der, length);
  if (context == nullptr) return CallFailed(kTag, "CertCreateCertificateContext");
  // The certificate's key against the container's, as OpenSSL keys.
  std::uint32_t size = 0;
  const uint8_t* encoded = velk_cert_encoded(context, &size);
  const unsigned char* p = encoded;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(size));
  p = spki.data();
  EVP_PKEY* own = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // A certificate or key info that OpenSSL cannot parse counts as a mismatch, giving
  // KMR_INVALID_DATA just like a different key.
  const bool same = cert != nullptr && own != nullptr &&
                    EVP_PKEY_eq(X509_get0_pubkey(cert), own) == 1;
  EVP_PKEY_free(own);
  X509_free(cert);
  if (!same) {
    velk_cert_free(context);
    KM_TRACE_ERROR(kTag, "CertComparePublicKeyInfo() failed! ulRes=0x%x", KMR_INVALID_DATA);
    return KMR_INVALID_DATA;
  }
  // encoded was taken from context, so context is freed only after the certificate is set on the
  // key.
  const bool set = velk_CryptSetKeyParam(key.get(), KP_CERTIFICATE, encoded, 0);
  velk_cert_free(context);
  if (!set) return CallFailed(kTag, "CryptSetKeyParam");
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::_CreateStoreFromPfx12(const uint8_t* pfx, uint32_t length,
                                                       const char* password,
                                                       VELK_HPFXSTORE* store) {
  static constexpr char kTag[] = "CCryptoProvider::_CreateStoreFromPfx12";
  if (pfx == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpbtPfx12 is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The keys are read into memory only (never into a container) and may be
  // exported again for the import below.
  const std::optional<std::string> text = PasswordText(password);
  // Worked cases: a password that converts to empty is tried as "" and then as null; a null
  // password is tried only as "", and a non-empty one once.
  const bool empty = text.has_value() && text->empty();
  *store = velk_PFXImportCertStore(pfx, length, text.value_or(std::string()).c_str(),
                                   CRYPT_EXPORTABLE_PFX);
  if (*store == nullptr && empty)
    *store = velk_PFXImportCertStore(pfx, length, nullptr, CRYPT_EXPORTABLE_PFX);
  if (*store == nullptr) {
    const uint32_t error = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "PFXImportCertStore() failed! ulRes = 0x%x", error);
    return ConvertWin32Error(error);
  }
  return KMR_SUCCESS;
}

// The first argument is not used; the key spec comes from each certificate's private key.
KeyManagerResult CCryptoProvider::ImportPfx12(uint32_t /*ignored*/, const uint8_t* pfx,
                                              uint32_t length, const char* password) {
  static constexpr char kTag[] = "CCryptoProvider::ImportPfx12";
  KM_TRACE_BEGIN(kTag);
  if (pfx == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpbtCert or ulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (prov_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  VELK_HPFXSTORE store = nullptr;
  if (const KeyManagerResult result = _CreateStoreFromPfx12(pfx, length, password, &store)) {
    KM_TRACE_ERROR(kTag, "_CreateStoreFromPfx12() failed! ulRes=0x%x", result);
    return result;
  }
  // The first certificate, in store order, that has a private key: a CA
  // certificate ahead of it is passed over.
  KeyManagerResult result = KMR_CERTIFICATE_NOT_FOUND;
  bool anyCertificate = false;
  // Certificates with no encoding, or whose private key cannot be acquired, are skipped; the first
  // that passes is the only one imported, and the loop breaks whether that import succeeds or not.
  for (const velk_cert_context* cert = velk_PFXEnumCertificates(store, nullptr); cert != nullptr;
       cert = velk_PFXEnumCertificates(store, cert)) {
    std::uint32_t size = 0;
    const uint8_t* der = velk_cert_encoded(cert, &size);
    if (der == nullptr || size == 0) continue;
    anyCertificate = true;
    HCRYPTPROV keyProv = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    if (!velk_CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &keyProv, &spec, &callerFrees)) {
      KM_TRACE(kTag, "CryptAcquireCertificatePrivateKey() failed! ulRes=0x%x",
               velk_get_last_error());
      continue;
    }
    // Both handles are declared outside the lambda so they live to the end of this iteration and
    // are destroyed on every exit from it.
    KeyHandle pfxKey, imported;
    // The key goes from the PFX's context into this container, not
    // exportable from here on, with the certificate on it.
    const char* failed = [&]() -> const char* {
      DWORD blobLength = 0;
      if (!velk_CryptGetUserKey(keyProv, spec, pfxKey.out())) return "CryptGetUserKey";
      if (!velk_CryptExportKey(pfxKey.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &blobLength))
        return "CryptExportKey";
      SecureBytes blob(blobLength);
      if (!velk_CryptExportKey(pfxKey.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &blobLength))
        return "CryptExportKey";
      if (!velk_CryptImportKey(prov_, blob.data(), blobLength, 0, 0, imported.out()))
        return "CryptImportKey";
      if (!velk_CryptSetKeyParam(imported.get(), KP_CERTIFICATE, der, 0)) return "CryptSetKeyParam";
      return nullptr;
    }();
    result = failed != nullptr ? CallFailed(kTag, failed) : KMR_SUCCESS;
    // The PFX's key context is released only when the acquire said the caller owns it.
    if (callerFrees) velk_CryptReleaseContext(keyProv, 0);
    if (failed == nullptr) KM_TRACE(kTag, "Exchange private key and certificate have imported!");
    // cert is freed here because the loop leaves with it instead of handing it back to
    // velk_PFXEnumCertificates.
    velk_cert_free(cert);
    break;
  }
  velk_PFXCloseStore(store);
  // If result is still KMR_CERTIFICATE_NOT_FOUND, no certificate reached the import; the traces
  // tell an empty PFX from one without private keys.
  if (!anyCertificate) KM_TRACE_ERROR(kTag, "The PFX holds no certificate!");
  else if (result == KMR_CERTIFICATE_NOT_FOUND)
    KM_TRACE_ERROR(kTag, "No certificate of the PFX has a private key!");
  if (result != KMR_SUCCESS) return result;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::ExportPublicKey(uint32_t usage, RsaPublicKeyPart* record) {
  static constexpr char kTag[] = "CCryptoProvider::ExportPublicKey";
  KM_TRACE_BEGIN(kTag);
  if (usage != 1 && usage != 2) {
    KM_TRACE_ERROR(kTag, "ulKeyUsage is incorrected! ulKeyUsage=0x%x", usage);
    return KMR_BAD_ARGUMENT;
  }
  if (record == nullptr) {
    KM_TRACE_ERROR(kTag, "pRSAPubKeyBlob is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (prov_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  KeyHandle key;
  if (!velk_CryptGetUserKey(prov_, usage == 1 ? AT_SIGNATURE : AT_KEYEXCHANGE, key.out()))
    return CallFailed(kTag, "CryptGetUserKey");
  // The buffer fits a 2048-bit blob; a larger key fails with ERROR_MORE_DATA and is refused as
  // unsupported rather than retried.
  std::vector<uint8_t> blob(kRsa2048BlobSize);
  DWORD blobLength = static_cast<DWORD>(blob.size());
  if (!velk_CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &blobLength)) {
    if (velk_get_last_error() == ERROR_MORE_DATA) {
      KM_TRACE_ERROR(kTag, "This is not RSA key!");
      return KMR_SKF_KEYINFOTYPEERR;
    }
    return CallFailed(kTag, "CryptExportKey");
  }
  // Any other size, such as a smaller RSA key's blob, is refused as well.
  if (blobLength != kRsa1024BlobSize && blobLength != kRsa2048BlobSize) {
    KM_TRACE_ERROR(kTag, "This is not RSA key!");
    return KMR_SKF_KEYINFOTYPEERR;
  }
  // The modulus is 128 bytes for a 148-byte blob and 256 for a 276-byte one, stored little-endian.
  const size_t modulus = blobLength - kBlobHeaderSize;
  std::memcpy(&record->bitLength, blob.data() + 12, 4);
  std::memcpy(&record->exponent, blob.data() + 16, 4);
  const uint8_t* littleEndian = blob.data() + kBlobHeaderSize;
  KM_TRACE(kTag, "Order RSA modulus as 0x%x", record->layout);
  // record->layout is the caller's choice. PKCS11 reverses the modulus to big-endian at the start
  // of the field. SKF reverses it and right-aligns it, so a 1024-bit modulus fills the last 128
  // bytes. Any other value keeps the little-endian bytes and marks the layout as CryptoAPI.
  if (record->layout == RSA_LAYOUT_PKCS11) {
    std::reverse_copy(littleEndian, littleEndian + modulus, record->modulus);
  } else if (record->layout == RSA_LAYOUT_SKF) {
    std::reverse_copy(littleEndian, littleEndian + modulus,
                      record->modulus + sizeof record->modulus - modulus);
  } else {
    std::memcpy(record->modulus, littleEndian, modulus);
    record->layout = RSA_LAYOUT_CRYPTOAPI;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProvider::ExportCertificate(uint32_t usage,
                                                    std::unique_ptr<CX509Certificate>& out) {
  static constexpr char kTag[] = "CCryptoProvider::ExportCertificate";
  KM_TRACE_BEGIN(kTag);
  if (prov_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  KeyHandle key;
  if (!velk_CryptGetUserKey(prov_, KeySpecOf(usage), key.out()))
    return CallFailed(kTag, "CryptGetUserKey");
  DWORD length = 0;
  std::vector<uint8_t> der;
  // Reads back the certificate that ImportCert or ImportPfx12 set on the key, with a size call
  // followed by a fill call.
  bool ok = velk_CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &length, 0);
  if (ok) {
    der.resize(length);
    ok = velk_CryptGetKeyParam(key.get(), KP_CERTIFICATE, der.data(), &length, 0);
  }
  if (!ok) return CallFailed(kTag, "CryptGetKeyParam");
  auto certificate = std::make_unique<CX509Certificate>();
  if (const KeyManagerResult result = certificate->FromBuffer(der.data(), length)) {
    KM_TRACE_ERROR(kTag, "FromBuffer() failed! ulRes=0x%x", result);
    return result;
  }
  if (const KeyManagerResult result =
          certificate->set_ProviderInfo(providerName_.c_str(), containerName_.c_str())) {
    KM_TRACE_ERROR(kTag, "set_ProviderInfo() failed! ulRes=0x%x", result);
    return result;
  }
  // out is replaced only after parsing and provider info both succeed, so any failure leaves it as
  // it was.
  out = std::move(certificate);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
