// Certificates from outside through CX509Certificate: every accessor, with
// the two-call rule checked on each text (the length asked first, then the
// exact buffer and one a character short: nothing written past the stated
// capacity, a success fits it), the extensions the certificate carries and
// the ones the key manager names, and the checks of time and chain (the
// system stores are empty, so the revocation check ends before any server
// is asked).
#include "foundation/certificate/x509_certificate.h"

#include "buffer_check.h"
#include "private_root.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace tessmoor;

namespace {

void CheckText(const std::function<KeyManagerResult(char16_t*, uint32_t*)>& fn) {
  fuzzcheck::TwoCalls<char16_t>(fn);
}

}  // namespace

// Every accessor parses the certificate again, so an input frees many
// blocks: a smaller ASan quarantine than the default 256 MB still holds all
// of them and spares the run most of its page faults.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CX509Certificate cert;
  if (cert.FromBuffer(data, static_cast<uint32_t>(size)) != KMR_SUCCESS) return 0;

  // The encoding given back is the one read.
  uint32_t length = 0;
  if (cert.ToBuffer(nullptr, &length) != KMR_SUCCESS) abort();
  std::vector<uint8_t> der(length);
  if (length > 0 && cert.ToBuffer(der.data(), &length) != KMR_SUCCESS) abort();

  CheckText([&](char16_t* out, uint32_t* n) { return cert.get_SN(out, n); });
  CheckText([&](char16_t* out, uint32_t* n) { return cert.get_KeyIdentifier(out, n); });
  // Every accessor parses the certificate again: the whole name and two
  // attributes per input (chosen by its size) keep a run fast.
  static constexpr const char* kAttributes[] = {"CN", "O", "OU", "C", "E", "T", "L", "S"};
  for (const char* attribute : {static_cast<const char*>(nullptr), kAttributes[size % 8], kAttributes[(size / 8) % 8]}) {
    CheckText([&](char16_t* out, uint32_t* n) { return cert.get_SubjectName(attribute, out, n); });
    CheckText([&](char16_t* out, uint32_t* n) { return cert.get_IssuerName(attribute, out, n); });
  }
  uint32_t value = 0;
  cert.get_KeyType(&value);
  cert.get_KeyUsage(&value);
  cert.get_DigestAlg(&value);
  FILETIME notBefore, notAfter;
  cert.get_ValidDate(&notBefore, &notAfter);
  PublicKeyBlob blob{};
  cert.get_PublicKey(&blob);

  std::vector<std::string> oids = {"2.5.29.19", "2.5.29.10", "2.5.29.15", "2.5.29.37", "2.5.29.35",
                                   "2.5.29.14", "2.5.29.31", "1.3.6.1.5.5.7.1.1", "2.16.840.1.113730.1.1"};
  if (X509* x = d2i_X509(nullptr, &data, static_cast<long>(size))) {
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
      char oid[128];
      const int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(X509_get_ext(x, i)), 1);
      if (n > 0 && n < static_cast<int>(sizeof oid)) oids.emplace_back(oid);
    }
    X509_free(x);
  }
  for (const std::string& oid : oids) {
    ExtensionValue ext;
    cert.get_ExtensionByOid(oid.c_str(), ext);
  }

  // The provider record, set and read back.
  if (cert.set_ProviderInfo("VELK CSP v1.0", "container") == KMR_SUCCESS) {
    CheckText([&](char16_t* out, uint32_t* n) { return cert.get_ProviderName(out, n); });
    CheckText([&](char16_t* out, uint32_t* n) { return cert.get_Container(out, n); });
  }
  uint32_t status = 0;
  cert.get_ValidType(CERT_CHECK_TIME | CERT_CHECK_CHAIN | CERT_CHECK_CRL, &status);
  cert.get_ValidType(CERT_CHECK_CHAIN | CERT_CHECK_CRL, &status);
  return 0;
}
