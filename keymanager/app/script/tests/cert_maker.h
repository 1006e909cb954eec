// Certificates made in the test with OpenSSL: any subject attributes,
// private extensions holding text, key usage, serial number, validity and
// key type, signed by a test issuer's RSA key.
#ifndef TESSMOOR_APP_SCRIPT_TESTS_CERT_MAKER_H
#define TESSMOOR_APP_SCRIPT_TESTS_CERT_MAKER_H

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/support/base64.h"

namespace script_test {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct CertSpec {
  Pairs subject{{"CN", "Holder"}};
  Pairs issuer{{"O", "VELK Test CA"}, {"CN", "VELK Test Issuer"}};
  Pairs textExtensions;       // OID, the extension's raw text
  std::string keyUsage;       // as in an openssl extension line, "" for none
  long serial = 0x1234;
  time_t notBefore = 0;       // 0: an hour ago
  time_t notAfter = 0;        // 0: a year on
  bool sm2 = false;           // an SM2 public key instead of RSA
  const EVP_MD* digest = nullptr;  // SHA-256 when null
  EVP_PKEY* key = nullptr;    // the subject's key; a shared one when null
};

inline EVP_PKEY* SharedKey(bool sm2) {
  static std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  static std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> sm(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"),
                                                                EVP_PKEY_free);
  return sm2 ? sm.get() : rsa.get();
}

inline EVP_PKEY* IssuerKey() {
  static std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  return key.get();
}

inline void AddNames(X509_NAME* name, const Pairs& parts) {
  for (const auto& [field, value] : parts) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
}

inline Bytes MakeCert(const CertSpec& spec) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  const time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), spec.notBefore != 0 ? spec.notBefore : now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x), spec.notAfter != 0 ? spec.notAfter : now + 365 * 86400);
  AddNames(X509_get_subject_name(x), spec.subject);
  AddNames(X509_get_issuer_name(x), spec.issuer);
  X509_set_pubkey(x, spec.key != nullptr ? spec.key : SharedKey(spec.sm2));
  if (!spec.keyUsage.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, spec.keyUsage.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  for (const auto& [oid, text] : spec.textExtensions) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
  }
  X509_sign(x, IssuerKey(), spec.digest != nullptr ? spec.digest : EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

inline std::string Base64(const Bytes& der) { return tessmoor::Base64Encode(der); }

}  // namespace script_test

#endif
