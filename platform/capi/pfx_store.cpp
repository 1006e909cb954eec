// PFX files read in memory, and the private keys of certificates. A PFX's
// keys go into verification contexts of the software provider, which keep
// them in memory only; the store keeps those contexts until it is closed.
#include "private_key_blob.h"
#include "velk/capi.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The store owns its certificate contexts and the provider contexts that hold their keys;
// velk_PFXCloseStore releases both.
struct velk_pfx_store {
  std::vector<const velk_cert_context*> certificates;
  // One entry per distinct key, however many certificates share that key.
  std::vector<HCRYPTPROV> contexts;
};

namespace velk::capi {
namespace {

// The provider name passed to velk_CryptAcquireContextA for every key held by a store.
constexpr char kSoftwareProvider[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr std::uint32_t kInvalidPassword = 0x80070056u;

using X509Ptr = OpenSslPtr<X509, X509_free>;
using P12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;

void Fail(std::uint32_t code) { velk_set_last_error(code); }

// The keys of the open PFX stores by certificate context.
struct HeldKey {
  // Owned by the store in the next field, not by the certificate or the caller.
  HCRYPTPROV context;
  VELK_HPFXSTORE store;
};
std::mutex& HeldMutex() {
  static std::mutex mutex;
  return mutex;
}
// Maps each certificate context of an open store to its held key. It is read and written only
// under HeldMutex, filled after a successful import and cleared of a store's entries when that
// store closes.
std::map<const velk_cert_context*, HeldKey>& Held() {
  static std::map<const velk_cert_context*, HeldKey> held;
  return held;
}

struct Contents {
  std::vector<X509Ptr> certificates;  // in file order
  std::vector<PkeyPtr> keys;
};

// Bags of other kinds, certificates that are not X.509, and keys that fail to decode or decrypt
// are dropped without an error.
void TakeBag(PKCS12_SAFEBAG* bag, const char* password, int length, Contents& out) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_certBag:
      if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate)
        if (X509* cert = PKCS12_SAFEBAG_get1_cert(bag)) out.certificates.emplace_back(cert);
      break;
    case NID_keyBag:
      if (EVP_PKEY* key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag))) out.keys.emplace_back(key);
      break;
    case NID_pkcs8ShroudedKeyBag:
      if (PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, length)) {
        if (EVP_PKEY* key = EVP_PKCS82PKEY(info)) out.keys.emplace_back(key);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      break;
    default: break;
  }
}

// 0, or the error of a file that cannot be read with the password.
std::uint32_t ReadPfx(std::span<const std::uint8_t> bytes, const char* password, Contents& out) {
  const unsigned char* p = bytes.data();
  const P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) return CRYPT_E_BAD_ENCODE;
  // A null password is passed on with length 0.
  const int length = password == nullptr ? 0 : static_cast<int>(std::strlen(password));
  // A file without a MAC is read without checking the password here. A wrong password then shows
  // only when an encrypted safe fails to decrypt.
  if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), password, length) != 1)
    return kInvalidPassword;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  if (safes == nullptr) return CRYPT_E_BAD_ENCODE;
  std::uint32_t error = 0;
  for (int i = 0; i < sk_PKCS7_num(safes) && error == 0; ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int type = OBJ_obj2nid(safe->type);
    if (type == NID_pkcs7_data) bags = PKCS12_unpack_p7data(safe);
    else if (type == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(safe, password, length);
    else continue;
    if (bags == nullptr) {
      // An encrypted safe that cannot be unpacked is reported as a wrong password, and a plain one
      // as a bad encoding. Either result stops the loop, and the caller discards whatever was
      // already taken.
      error = type == NID_pkcs7_encrypted ? kInvalidPassword : CRYPT_E_BAD_ENCODE;
      break;
    }
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j)
      TakeBag(sk_PKCS12_SAFEBAG_value(bags, j), password, length, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return error;
}

// A verification context of the software provider holding the key as the
// exchange key pair; 0 with the last error set on failure.
HCRYPTPROV HoldKey(EVP_PKEY* key, bool exportable) {
  // The blob is tagged as a key exchange key so that it imports as the exchange pair. Keys that
  // are not RSA, or whose size is not a multiple of 16 bits, fail here.
  const std::optional<SecretBytes> blob = PrivateKeyBlobFromKey(key, CALG_RSA_KEYX);
  if (!blob) {
    Fail(NTE_BAD_KEY);
    return 0;
  }
  HCRYPTPROV context = 0;
  if (!velk_CryptAcquireContextA(&context, nullptr, kSoftwareProvider, PROV_RSA_FULL,
                                 CRYPT_VERIFYCONTEXT))
    return 0;
  HCRYPTKEY imported = 0;
  if (!velk_CryptImportKey(context, blob->data(), static_cast<DWORD>(blob->size()), 0,
                           exportable ? CRYPT_EXPORTABLE : 0, &imported)) {
    const std::uint32_t error = velk_get_last_error();
    // The error is read before the context is released, because releasing it could overwrite the
    // error.
    velk_CryptReleaseContext(context, 0);
    Fail(error);
    return 0;
  }
  // Only the key handle is destroyed. The key pair stays in the context, and the context is what
  // the caller keeps.
  velk_CryptDestroyKey(imported);
  return context;
}

// Converts UTF-16 to UTF-8; a null pointer gives an empty string. A high surrogate followed by a
// low one joins into one code point: 0xD83D, 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, written as four bytes. A lone surrogate is written as three bytes, like any other unit
// below 0x10000.
std::string Narrow(const std::uint16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    std::uint32_t c = *text;
    if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Whether the context's key pair of that spec is the certificate's key.
bool KeyMatches(HCRYPTPROV context, DWORD spec, const velk_cert_context* certificate) {
  // The first call uses a null buffer to learn the length; the second call fills the buffer.
  DWORD length = 0;
  if (!velk_CryptExportPublicKeyInfo(context, spec, X509_ASN_ENCODING, nullptr, &length))
    return false;
  std::vector<std::uint8_t> spki(length);
  if (!velk_CryptExportPublicKeyInfo(context, spec, X509_ASN_ENCODING, spki.data(), &length))
    return false;
  std::uint32_t size = 0;
  const std::uint8_t* der = velk_cert_encoded(certificate, &size);
  const unsigned char* p = der;
  const X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  p = spki.data();
  const PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(length)));
  // The public keys are compared as keys, not as encodings. A certificate or key info that fails
  // to parse counts as no match.
  return cert && key && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) == 1;
}

}  // namespace
}  // namespace velk::capi

using namespace velk::capi;

extern "C" {

VELK_API VELK_HPFXSTORE velk_PFXImportCertStore(const BYTE* pbPfx, DWORD cbPfx,
                                                LPCSTR szPassword, DWORD dwFlags) {
  // CRYPT_EXPORTABLE_PFX is the only flag allowed.
  if (pbPfx == nullptr || cbPfx == 0 || (dwFlags & ~DWORD{CRYPT_EXPORTABLE_PFX}) != 0) {
    Fail(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Contents contents;
  if (const std::uint32_t error = ReadPfx({pbPfx, cbPfx}, szPassword, contents)) {
    Fail(error);
    return nullptr;
  }
  auto store = std::make_unique<velk_pfx_store>();
  // Keyed by the parsed key, so two certificates of one key share one held context, and that
  // context is released once.
  std::map<const EVP_PKEY*, HCRYPTPROV> heldKeys;
  // Held is filled only after every key has been held, so a failed import leaves no entries
  // pointing into a closed store.
  std::vector<std::pair<const velk_cert_context*, HCRYPTPROV>> withKeys;
  bool ok = true;
  for (const X509Ptr& cert : contents.certificates) {
    const int size = i2d_X509(cert.get(), nullptr);
    std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
    unsigned char* p = der.data();
    // A certificate that cannot be re-encoded, or made into a context, is skipped rather than
    // treated as an error.
    if (size <= 0 || i2d_X509(cert.get(), &p) != size) continue;
    const velk_cert_context* context = velk_cert_create(der.data(), static_cast<std::uint32_t>(der.size()));
    if (context == nullptr) continue;
    store->certificates.push_back(context);
    // Each certificate takes the first RSA key that matches it; a key that matches no certificate
    // is never held.
    for (const PkeyPtr& key : contents.keys) {
      if (!EVP_PKEY_is_a(key.get(), "RSA") || X509_check_private_key(cert.get(), key.get()) != 1)
        continue;
      HCRYPTPROV& held = heldKeys[key.get()];
      if (held == 0) {
        held = HoldKey(key.get(), (dwFlags & CRYPT_EXPORTABLE_PFX) != 0);
        if (held == 0) {
          ok = false;
          break;
        }
        // Recorded in the store at once, so that closing the store after a later failure releases
        // this context.
        store->contexts.push_back(held);
      }
      withKeys.emplace_back(context, held);
      break;
    }
    if (!ok) break;
  }
  if (!ok) {
    // The error from the failed HoldKey is kept, because closing the store calls functions that
    // may set a different one.
    const std::uint32_t error = velk_get_last_error();
    velk_PFXCloseStore(store.release());
    Fail(error);
    return nullptr;
  }
  std::lock_guard lock(HeldMutex());
  for (const auto& [context, held] : withKeys) Held()[context] = HeldKey{held, store.get()};
  return store.release();
}

VELK_API const velk_cert_context* velk_PFXEnumCertificates(VELK_HPFXSTORE store,
                                                           const velk_cert_context* prev) {
  if (store == nullptr) {
    Fail(VELK_ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Enumeration follows the store's order. Each returned certificate is a duplicate, and passing
  // it back as prev frees it, whether or not it belongs to the store.
  std::size_t next = 0;
  if (prev != nullptr) {
    const auto it = std::find(store->certificates.begin(), store->certificates.end(), prev);
    velk_cert_free(prev);
    if (it == store->certificates.end()) {
      Fail(VELK_E_INVALIDARG);
      return nullptr;
    }
    // Example: prev at index 1 of three certificates gives next 2. Prev at index 2 gives next 3
    // and the not-found error, which ends the enumeration.
    next = static_cast<std::size_t>(it - store->certificates.begin()) + 1;
  }
  if (next >= store->certificates.size()) {
    Fail(VELK_CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  return velk_cert_duplicate(store->certificates[next]);
}

VELK_API BOOL velk_PFXCloseStore(VELK_HPFXSTORE store) {
  // Closing a null store succeeds and does nothing.
  if (store == nullptr) return TRUE;
  {
    std::lock_guard lock(HeldMutex());
    // The entries are removed before the contexts are released, so any lookup that starts after
    // this point no longer finds them.
    std::erase_if(Held(), [store](const auto& entry) { return entry.second.store == store; });
  }
  for (const HCRYPTPROV context : store->contexts) velk_CryptReleaseContext(context, 0);
  for (const velk_cert_context* certificate : store->certificates) velk_cert_free(certificate);
  delete store;
  return TRUE;
}

VELK_API BOOL velk_CryptAcquireCertificatePrivateKey(const velk_cert_context* pCert,
                                                     DWORD dwFlags, void* /*pvReserved*/,
                                                     HCRYPTPROV* phCryptProv,
                                                     DWORD* pdwKeySpec,
                                                     BOOL* pfCallerFreeProv) {
  if (pCert == nullptr || phCryptProv == nullptr) {
    Fail(VELK_ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard lock(HeldMutex());
    const auto it = Held().find(pCert);
    // A certificate from an open PFX store gets that store's context. The caller must not free it,
    // because the store releases it on close.
    if (it != Held().end()) {
      *phCryptProv = it->second.context;
      if (pdwKeySpec != nullptr) *pdwKeySpec = AT_KEYEXCHANGE;
      if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = FALSE;
      return TRUE;
    }
  }
  std::uint32_t size = 0;
  // Otherwise the key comes from the certificate's key provider property, which is first asked for
  // its size.
  if (!velk_cert_get_property(pCert, VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    Fail(CRYPT_E_NO_KEY_PROPERTY);
    return FALSE;
  }
  std::vector<std::uint8_t> buffer(size);
  if (!velk_cert_get_property(pCert, VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
    Fail(CRYPT_E_NO_KEY_PROPERTY);
    return FALSE;
  }
  velk_cert_key_prov_info info{};
  // The property is copied into a struct whose name fields are then read by Narrow as UTF-16.
  std::memcpy(&info, buffer.data(), sizeof info);
  const std::string container = Narrow(info.container_name);
  const std::string provider = Narrow(info.provider_name);
  HCRYPTPROV context = 0;
  // An empty container name is passed as null, and only the silent flag is taken from the stored
  // flags.
  if (!velk_CryptAcquireContextA(&context, container.empty() ? nullptr : container.c_str(),
                                 provider.c_str(), info.provider_type,
                                 info.flags & CRYPT_SILENT))
    return FALSE;
  // With the compare flag, the key pair of the stored spec must hold the certificate's public key.
  if ((dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) != 0 &&
      !KeyMatches(context, info.key_spec, pCert)) {
    velk_CryptReleaseContext(context, 0);
    Fail(NTE_BAD_PUBLIC_KEY);
    return FALSE;
  }
  *phCryptProv = context;
  if (pdwKeySpec != nullptr) *pdwKeySpec = info.key_spec;
  // This context was acquired here, so the caller owns it and must release it.
  if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = TRUE;
  return TRUE;
}

}  // extern "C"
