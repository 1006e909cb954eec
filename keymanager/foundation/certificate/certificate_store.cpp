/*
 * Wraps one open certificate store handle in store_ and answers queries against it. Open chooses
 * the personal store, read-only inside protected mode. Ensure opens that store lazily, so each
 * query works without an explicit Open. Listing, serial-number search and removal all walk the
 * store with velk_cert_enum, decode each context into a new CX509Certificate or its DER public
 * key, and filter or match on that. Add and remove change the open store in place.
 */
#include "foundation/certificate/certificate_store.h"

#include "foundation/certificate/issuer_search.h"
#include "foundation/support/code_page.h"
#include "foundation/support/protected_mode.h"
#include "foundation/support/trace.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>

namespace tessmoor {
namespace {

// Sets the byte size of the stack buffer in ReadProviderInfo; 2048 bytes become 256 uint64_t
// elements.
constexpr uint32_t kProviderPropertyRoom = 2048;  // bytes read of the key-provider property
constexpr size_t kMaxStoreProvider = 255;         // characters kept of its provider name
constexpr size_t kMaxStoreContainer = 127;        // and of its container name
constexpr size_t kMaxIssuerText = 511;            // characters of the issuer text compared

struct ProviderInfo {
  std::u16string provider;
  std::u16string container;
};

// Copies code units up to the first zero, stopping after limit of them; a null pointer gives an
// empty string. Example: limit 3 on "ABCDE" gives "ABC".
std::u16string Bounded(const uint16_t* text, size_t limit) {
  std::u16string out;
  for (; text != nullptr && *text != 0 && out.size() < limit; ++text) out += static_cast<char16_t>(*text);
  return out;
}

// The key-provider property of a certificate, or nothing when it has none
// (or one that does not fit the room read).
std::optional<ProviderInfo> ReadProviderInfo(const velk_cert_context* ctx) {
  uint64_t buffer[kProviderPropertyRoom / sizeof(uint64_t)];  // aligned for the record
  uint32_t size = sizeof buffer;
  // size goes in as the buffer's capacity. Any result other than 1 is treated as having no
  // property.
  if (velk_cert_get_property(ctx, VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer, &size) != 1) return std::nullopt;
  const auto* info = reinterpret_cast<const velk_cert_key_prov_info*>(buffer);
  return ProviderInfo{Bounded(info->provider_name, kMaxStoreProvider),
                      Bounded(info->container_name, kMaxStoreContainer)};
}

// Uses two calls: the first asks only for the length, the second fills the buffer. A failure or a
// zero length gives an empty text, which then matches no issuer filter.
std::u16string IssuerText(CX509Certificate& cert) {
  uint32_t length = 0;
  if (cert.get_IssuerName(nullptr, nullptr, &length) != KMR_SUCCESS || length == 0) return {};
  std::u16string text(length, u'\0');
  if (cert.get_IssuerName(nullptr, text.data(), &length) != KMR_SUCCESS) return {};
  // Cuts at the first terminator the second call wrote, then caps the result at 511 characters, so
  // only that prefix is searched.
  text.resize(std::min({std::char_traits<char16_t>::length(text.c_str()), kMaxIssuerText}));
  return text;
}

// The match is a case-sensitive substring test, not whole-text equality.
bool Contains(const std::u16string& text, const char16_t* part) { return text.find(part) != std::u16string::npos; }

bool Empty(const char16_t* text) { return text == nullptr || text[0] == u'\0'; }

// Folds only ASCII a to z, and the lengths must match. Example: "0a1f" equals "0A1F", but "0a1f"
// does not equal "0A1F0".
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
           return upper(x) == upper(y);
         });
}

// A failed conversion gives an empty string. It is used only to trace serial numbers.
std::string Utf8(std::u16string_view text) { return WideToCodePage(text, CodePage::Utf8).value_or(""); }

// The DER subject public key information: algorithm, parameters and key.
std::string PublicKeyInfo(const velk_cert_context* ctx) {
  // A context that cannot be decoded gives an empty key, which RemoveCeriticate treats as nothing
  // to match.
  X509Ptr cert = ToX509(ctx);
  if (!cert) return {};
  unsigned char* der = nullptr;
  // i2d_X509_PUBKEY allocates der itself, and the code frees it below whether or not encoding
  // succeeded.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
  OPENSSL_free(der);
  return out;
}

}  // namespace

// A protected-mode state of 2 selects the read-only kind. Any other value opens the personal store
// read-write.
KeyManagerResult CCertificateStore::Open() {
  static constexpr const char* kTag = "CCertificateStore::Open";
  const int state = IEIsProtectedModeProcess();
  const uint32_t kind = state == 2 ? CERT_STORE_KIND_READ_ONLY : CERT_STORE_KIND_READ_WRITE;
  const KeyManagerResult res = Open(kind, kPersonalStore);
  KM_TRACE(kTag, "IE protect mode is: 0x%x, ulRes=0x%x", static_cast<uint32_t>(state), res);
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "Open() failed! ulRes=0x%x", res);
  return res;
}

KeyManagerResult CCertificateStore::Open(uint32_t kind, const char* storeName) {
  static constexpr const char* kTag = "CCertificateStore::Open";
  if (storeName == nullptr || storeName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "pszStoreName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KM_TRACE(kTag, "Certificate store type is: 0x%x, pszStoreName=%s", kind, storeName);
  uint32_t flags = 0;
  // Read-only adds the current-user and read-only flags. The read-write kind opens with flags 0.
  if (kind == CERT_STORE_KIND_READ_ONLY) {
    flags = VELK_CERT_SYSTEM_STORE_CURRENT_USER | VELK_CERT_STORE_READONLY_FLAG;
  } else if (kind != CERT_STORE_KIND_READ_WRITE) {
    KM_TRACE_ERROR(kTag, "Certificate store type is wrong! ulType=0x%x", kind);
    return KMR_BAD_ARGUMENT;
  }
  // The old store is closed before opening, so a failed open leaves no store at all and the next
  // Ensure call retries.
  store_.reset();
  store_.reset(velk_cert_open_system_store(storeName, flags));
  if (!store_) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertOpenStore() failed! ulRes=0x%x", err);
    // On failure the platform's last error is returned directly as the result code.
    return err;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CCertificateStore::Close() {
  store_.reset();
  return KMR_SUCCESS;
}

KeyManagerResult CCertificateStore::Ensure(const char* tag) {
  // A store that is already open is kept whatever kind it is, so an earlier Open(kind, name) call
  // decides which store later queries use.
  if (store_) return KMR_SUCCESS;
  const KeyManagerResult res = Open();
  if (res != KMR_SUCCESS) KM_TRACE_ERROR(tag, "Open store failed! ulRes=0x%x", res);
  return res;
}

// Filters run cheapest first: the provider filter runs before decoding, then issuer, key type and
// key usage. A certificate that fails any step is skipped, not reported. out is appended to and
// never cleared, and the call succeeds even when nothing matches.
KeyManagerResult CCertificateStore::GetCertificateList(uint32_t keyType, uint32_t keyUsage, const char16_t* issuer,
                                                       const char16_t* provider,
                                                       std::vector<std::unique_ptr<CX509Certificate>>& out) {
  static constexpr const char* kTag = "CCertificateStore::GetCertificateList";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = Ensure(kTag); res != KMR_SUCCESS) return res;
  for (const velk_cert_context* ctx = velk_cert_enum(store_.get(), nullptr); ctx != nullptr;
       ctx = velk_cert_enum(store_.get(), ctx)) {
    const std::optional<ProviderInfo> info = ReadProviderInfo(ctx);
    // When a provider filter is given, certificates without a key-provider property are dropped.
    // The test is a case-sensitive substring match.
    if (!Empty(provider) && (!info || !Contains(info->provider, provider))) continue;

    // The stored context itself, decoded once when the store gave it.
    auto cert = std::make_unique<CX509Certificate>();
    if (cert->FromContext(ctx) != KMR_SUCCESS) continue;
    if (!Empty(issuer) && !Contains(IssuerText(*cert), issuer)) continue;

    uint32_t type = 0, usage = 0;  // a certificate without key usage answers 0
    // Both filters demand exact equality. A certificate whose usage value sets more bits than
    // keyUsage is skipped.
    if (keyType != 0 && (cert->get_KeyType(&type) != KMR_SUCCESS || type != keyType)) continue;
    if (keyUsage != 0 && (cert->get_KeyUsage(&usage) != KMR_SUCCESS || usage != keyUsage)) continue;

    if (info) {
      // A name that cannot be converted to ANSI is passed as an empty string rather than skipping
      // the certificate.
      const std::string providerAnsi = WideToCodePage(info->provider, CodePage::Ansi).value_or("");
      const std::string containerAnsi = WideToCodePage(info->container, CodePage::Ansi).value_or("");
      cert->set_ProviderInfo(providerAnsi.c_str(), containerAnsi.c_str());
    }
    out.push_back(std::move(cert));
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Decodes every stored certificate in turn, reads its serial number with the same two-call
// pattern, and traces each one before comparing it.
std::unique_ptr<CX509Certificate> CCertificateStore::FindCertificateBySN(const char16_t* serialNumber) {
  static constexpr const char* kTag = "CCertificateStore::FindCertificateBySN";
  if (Empty(serialNumber)) {
    KM_TRACE_ERROR(kTag, "lpszSerialNumer is NULL!");
    return nullptr;
  }
  if (Ensure(kTag) != KMR_SUCCESS) return nullptr;
  const std::u16string_view wanted(serialNumber);
  for (const velk_cert_context* ctx = velk_cert_enum(store_.get(), nullptr); ctx != nullptr;
       ctx = velk_cert_enum(store_.get(), ctx)) {
    auto cert = std::make_unique<CX509Certificate>();
    if (cert->FromContext(ctx) != KMR_SUCCESS) continue;
    uint32_t length = 0;
    if (cert->get_SN(nullptr, &length) != KMR_SUCCESS) continue;
    std::u16string sn(length, u'\0');
    if (cert->get_SN(sn.data(), &length) != KMR_SUCCESS) continue;
    // Trims at the first terminator so that a length including the trailing zero does not break
    // the equality test.
    sn.resize(std::char_traits<char16_t>::length(sn.c_str()));
    KM_TRACE(kTag, "Found cert: %s", Utf8(sn).c_str());
    if (EqualNoCase(sn, wanted)) {
      // Leaving the loop early hands the current enumeration context to velk_cert_free. The
      // decoded certificate is returned separately.
      velk_cert_free(ctx);
      return cert;
    }
  }
  return nullptr;
}

KeyManagerResult CCertificateStore::AddCertificate(const CX509Certificate* cert) {
  static constexpr const char* kTag = "CCertificateStore::AddCertificate";
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "pCert is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult res = Ensure(kTag); res != KMR_SUCCESS) return res;
  // With replace-existing, a stored copy of the same certificate is overwritten. Any result but 1
  // returns the platform's last error.
  if (velk_cert_add_to_store(store_.get(), cert->get_CertContext(), VELK_CERT_STORE_ADD_REPLACE_EXISTING,
                             nullptr) != 1) {
    const uint32_t err = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CertAddCertificateContextToStore() failed! ulRes=0x%x", err);
    return err;
  }
  return KMR_SUCCESS;
}

// Matches on the DER subject public key info, so the first stored certificate with the same key is
// deleted even if it differs otherwise. A certificate without a context or key reports not found.
KeyManagerResult CCertificateStore::RemoveCeriticate(const CX509Certificate* cert) {
  static constexpr const char* kTag = "CCertificateStore::RemoveCeriticate";
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "pCert is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult res = Ensure(kTag); res != KMR_SUCCESS) return res;
  const std::string key = cert->get_CertContext() != nullptr ? PublicKeyInfo(cert->get_CertContext()) : "";
  if (!key.empty()) {
    for (const velk_cert_context* ctx = velk_cert_enum(store_.get(), nullptr); ctx != nullptr;
         ctx = velk_cert_enum(store_.get(), ctx)) {
      if (PublicKeyInfo(ctx) != key) continue;
      // The match is duplicated before the enumeration context is released, and the delete works
      // on that copy.
      const velk_cert_context* copy = velk_cert_duplicate(ctx);
      velk_cert_free(ctx);
      if (copy == nullptr) {
        const uint32_t err = velk_get_last_error();
        KM_TRACE_ERROR(kTag, "CertDuplicateCertificateContext() failed! ulRes=0x%x", err);
        return err;
      }
      if (velk_cert_delete_from_store(copy) != 1) {
        const uint32_t err = velk_get_last_error();
        KM_TRACE_ERROR(kTag, "CertDeleteCertificateFromStore() failed! ulRes=0x%x", err);
        return err;
      }
      return KMR_SUCCESS;
    }
  }
  KM_TRACE_ERROR(kTag, "Can't find this certificate in store!");
  return KMR_CERTIFICATE_NOT_FOUND;
}

}  // namespace tessmoor
