// CRLs from outside on the revocation check's path, without a server: the
// input is the cached full and delta CRL of a certificate whose issuer is
// trusted; the check reads the cache, judges staleness by its clock, checks
// the issuer and signature, and looks the certificate up. The input:
//   flags (1 byte): bit 0 re-sign the CRL as the issuer (its name and key),
//     so that its contents reach the lookup; bit 1 a different delta (the
//     rest split in two); bits 2-3 the clock (now, 1970, far future, the
//     CRL's own lastUpdate)
//   the CRL's DER (and the delta's)
// A CRL that is stale or not genuine makes the check ask the distribution
// point, a closed port on the loopback: it fails at once, and the result is
// "revocation unknown", never "valid".
#include "foundation/certificate/crl_cache.h"
#include "foundation/certificate/crl_files.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/folders.h"
#include "private_root.h"
#include "root_store.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace tessmoor;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kUrl[] = "ldap://127.0.0.1:1/CN=FuzzCRL,O=Test?certificateRevocationList?base";

struct Pki {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  Bytes leaf;
  std::string fullFile, deltaFile;
};
Pki g;

Bytes Der(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) abort();
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

X509* Issue(const char* cn, EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, long serial, bool withPoint) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  X509_set_pubkey(x, key);
  BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
  constraints->ca = issuer == nullptr ? 0xFF : 0;
  X509_add1_ext_i2d(x, NID_basic_constraints, constraints, issuer == nullptr ? 1 : 0, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS_free(constraints);
  if (withPoint) {
    // Built, not configured: configuration text would split the URL at its comma.
    GENERAL_NAME* uri = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, kUrl, -1);
    GENERAL_NAME_set0_value(uri, GEN_URI, text);
    DIST_POINT* point = DIST_POINT_new();
    point->distpoint = DIST_POINT_NAME_new();
    point->distpoint->type = 0;
    point->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
    sk_GENERAL_NAME_push(point->distpoint->name.fullname, uri);
    STACK_OF(DIST_POINT)* points = sk_DIST_POINT_new_null();
    sk_DIST_POINT_push(points, point);
    X509_add1_ext_i2d(x, NID_crl_distribution_points, points, 0, X509V3_ADD_DEFAULT);
    sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  }
  if (X509_sign(x, signer, EVP_sha256()) <= 0) abort();
  return x;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The CRL as the cache would hold it: as given, or re-signed by the issuer.
Bytes Cached(const uint8_t* data, size_t size, bool resign) {
  if (!resign) return Bytes(data, data + size);
  const unsigned char* p = data;
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(size));
  if (crl == nullptr) return Bytes(data, data + size);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(g.ca));
  Bytes out;
  if (X509_CRL_sign(crl, g.caKey, EVP_sha256()) > 0) {
    unsigned char* der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  X509_CRL_free(crl);
  return out;
}

int64_t LastUpdateOf(const Bytes& der) {
  const unsigned char* p = der.data();
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  int64_t when = 0;
  if (crl != nullptr) {
    ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
    int days = 0, seconds = 0;
    if (X509_CRL_get0_lastUpdate(crl) != nullptr &&
        ASN1_TIME_diff(&days, &seconds, epoch, X509_CRL_get0_lastUpdate(crl)) == 1)
      when = int64_t{days} * 86400 + seconds;
    ASN1_TIME_free(epoch);
    X509_CRL_free(crl);
  }
  return when;
}

}  // namespace

// Each input frees a few megabytes (OpenSSL, the registry's SQLite): with
// ASan's default 256 MB quarantine the run spent most of its time taking
// fresh pages; a smaller one still holds every block an input frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();

  g.caKey = EVP_EC_gen("P-256");
  EVP_PKEY* leafKey = EVP_EC_gen("P-256");
  if (g.caKey == nullptr || leafKey == nullptr) abort();
  g.ca = Issue("Fuzz CA", g.caKey, g.caKey, nullptr, 1, false);
  X509* leaf = Issue("fuzz leaf", leafKey, g.caKey, g.ca, 0x1234, true);
  g.leaf = Der(leaf);
  X509_free(leaf);
  EVP_PKEY_free(leafKey);
  // The issuer is trusted: in the machine's root store.
  fuzzinput::AddToRootStore(Der(g.ca));
  uint32_t err = 0;
  const auto folder = MakeCrlCacheFolder("127.0.0.1", err);
  if (!folder) abort();
  g.fullFile = *folder + "/FuzzCRL.crl";
  g.deltaFile = *folder + "/FuzzCRL_Delta.crl";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  size_t fullSize = size;
  if (flags & 2) fullSize = size / 2;
  const Bytes full = Cached(data, fullSize, flags & 1);
  const Bytes delta = (flags & 2) ? Cached(data + fullSize, size - fullSize, flags & 1) : full;
  WriteFile(g.fullFile, full);
  WriteFile(g.deltaFile, delta);

  int64_t now = SystemClockNow();
  switch ((flags >> 2) & 3) {
    case 1: now = 0; break;
    case 2: now = int64_t{1} << 40; break;
    case 3: now = LastUpdateOf(full); break;
    default: break;
  }
  // The helper on its own, and the certificate's check through it.
  {
    CCertCRLHelper helper([now] { return now; });
    const velk_cert_context* ctx = velk_cert_create(g.leaf.data(), static_cast<uint32_t>(g.leaf.size()));
    if (ctx == nullptr) abort();
    const KeyManagerResult result = helper.Initialize(ctx);
    if (result == KMR_SUCCESS && (helper.FullCrl() == nullptr || helper.DeltaCrl() == nullptr)) abort();
    if (result == KMR_SUCCESS && (IsCrlStale(helper.FullCrl(), now) || IsCrlStale(helper.DeltaCrl(), now))) abort();
    velk_cert_free(ctx);
  }
  CX509Certificate cert;
  if (cert.FromBuffer(g.leaf.data(), static_cast<uint32_t>(g.leaf.size())) != KMR_SUCCESS) abort();
  cert.set_crl_clock([now] { return now; });
  uint32_t status = 0;
  const KeyManagerResult result = cert.get_ValidType(CERT_CHECK_CRL, &status);
  if (result == KMR_SUCCESS && status != 0 && status != CERT_STATUS_REVOKED) abort();
  if (result != KMR_SUCCESS && (status & CERT_STATUS_REVOCATION_UNKNOWN) == 0) abort();
  return 0;
}
