// Certificates made in the test: EC P-256 keys, names, optional subject and
// authority key identifiers, signed by a given issuer key.
#ifndef VELK_PLATFORM_CERTSTORE_TESTS_TEST_CERTS_H
#define VELK_PLATFORM_CERTSTORE_TESTS_TEST_CERTS_H

#include "velk/openssl_owner.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace certtest {

using KeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using Bytes = std::vector<std::uint8_t>;

// Each call makes a fresh key pair on the P-256 curve; the caller owns it through KeyPtr, while
// CertSpec only borrows the raw pointer.
inline KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

struct CertSpec {
  // Names and key IDs are taken by value and moved in; signer defaults to null, which MakeCert
  // reads as self-signed with subjectKey.
  CertSpec(std::string subject, std::string issuer, EVP_PKEY* subjectKey, EVP_PKEY* signer = nullptr,
           long serialNumber = 1, Bytes subjectKeyId = {}, Bytes authorityKeyId = {})
      : subjectCn(std::move(subject)),
        issuerCn(std::move(issuer)),
        key(subjectKey),
        issuerKey(signer),
        serial(serialNumber),
        ski(std::move(subjectKeyId)),
        aki(std::move(authorityKeyId)) {}

  std::string subjectCn;
  std::string issuerCn;
  EVP_PKEY* key = nullptr;        // the subject's key
  EVP_PKEY* issuerKey = nullptr;  // signs
  long serial = 1;
  Bytes ski;  // empty: none
  Bytes aki;  // empty: none
};

// Builds the extension through the config parser, with the certificate as both issuer and subject
// of the context, and appends it at the end (-1); the certificate keeps its own copy, so the one
// made here is freed.
inline void AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// Upper-case hex with sep between bytes: {0x0A, 0xFF} gives "0A:FF" with ":" and "0AFF" with "".
inline std::string Hex(const Bytes& b, const char* sep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) s += sep;
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 0xF];
  }
  return s;
}

inline Bytes MakeCert(const CertSpec& spec) {
  velk::OpenSslPtr<X509, X509_free> x(X509_new());
  // Version value 2 is X.509 v3, the version that can carry extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // Valid from now until 86400 seconds, one day, later.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.subjectCn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.issuerCn.c_str()), -1, -1, 0);
  X509_set_pubkey(x.get(), spec.key);
  // The subject key ID goes through the config parser as plain hex digits with no separator.
  if (!spec.ski.empty()) AddExtension(x.get(), NID_subject_key_identifier, Hex(spec.ski, ""));
  if (!spec.aki.empty()) {
    // keyid:hex is not accepted by the config parser; build the extension.
    AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
    akid->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(akid->keyid, spec.aki.data(), static_cast<int>(spec.aki.size()));
    X509_add1_ext_i2d(x.get(), NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(akid);
  }
  // With no issuer key, the certificate is signed by its own subject key.
  X509_sign(x.get(), spec.issuerKey != nullptr ? spec.issuerKey : spec.key, EVP_sha256());
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length; the bytes are
  // copied into out before the buffer is freed.
  const int length = i2d_X509(x.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace certtest

#endif
