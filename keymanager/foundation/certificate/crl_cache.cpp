/*
 * Gets the full and delta CRL for one certificate. Initialize reads the LDAP distribution point
 * from the certificate, rejects unsafe server and CN names, finds an issuer whose signature on the
 * certificate verifies, and prepares the cache folder. It then calls Fetch once per LDAP
 * attribute. Fetch prefers a current, genuine cached file, else downloads, checks and saves.
 * Genuine reads cert_ and issuer_, so both must be set by Initialize before any Fetch. A failure
 * after the full CRL arrives leaves full_ set and delta_ empty.
 */
#include "foundation/certificate/crl_cache.h"

#include "foundation/certificate/crl_url.h"
#include "foundation/certificate/issuer_search.h"
#include "foundation/certificate/ldap_download.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/signeddata/asn1_time.h"
#include "foundation/support/trace.h"

#include <openssl/x509v3.h>

namespace tessmoor {
namespace {

// This one tag is used by Initialize and by Genuine's traces.
constexpr const char* kTag = "CCertCRLHelper::Initialize";

// SM2 CRL signatures use the default identity, which X509_CRL_verify does
// not set; they are checked over the signed part directly.
bool VerifyCrlSignature(X509_CRL* crl, EVP_PKEY* key) {
  // Non-SM2 keys take the ordinary library check.
  if (!IsSm2Key(key)) return X509_CRL_verify(crl, key) == 1;
  unsigned char* tbs = nullptr;
  // Re-encodes the signed part of the CRL. A failed encoding fails verification outright.
  const int length = i2d_re_X509_CRL_tbs(crl, &tbs);
  if (length <= 0) return false;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_CRL_get0_signature(crl, &signature, nullptr);
  DigestContext ctx;
  bool ok = false;
  // A missing signature or a failed context setup leaves ok false.
  if (signature != nullptr && NewDigestVerifyContext(key, EVP_sm3(), {}, ctx) == KMR_SUCCESS) {
    ok = EVP_DigestVerify(ctx.mdCtx.get(), ASN1_STRING_get0_data(signature),
                          static_cast<size_t>(ASN1_STRING_length(signature)), tbs, static_cast<size_t>(length)) == 1;
  }
  OPENSSL_free(tbs);
  return ok;
}

}  // namespace

int64_t SystemClockNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The CRL is stale only strictly after nextUpdate. With nextUpdate equal to now it is still
// current, and a time that cannot be converted counts as stale.
bool IsCrlStale(const X509_CRL* crl, int64_t now) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (next == nullptr) return true;
  int error = 0;
  const int64_t when = _ConvertGeneralizedToTime(next, &error);
  return error != ASN1_TIME_OK || now > when;
}

std::string _GetCRLDistPointLDAP(X509* cert) {
  static constexpr const char* kDpTag = "CCertCRLHelper::_GetCRLDistPointLDAP";
  int critical = 0;
  // A certificate without the extension yields an empty URL, which Initialize rejects.
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, &critical, nullptr));
  if (points == nullptr) {
    KM_TRACE_ERROR(kDpTag, "CertFindExtension() failed! ulRes = 0x%x", 0x80092004u);
    return {};
  }
  std::string url;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // Only full names (type 0) are read, and only the first general name of each point.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    if (sk_GENERAL_NAME_num(names) < 1) continue;
    const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
    if (first->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = first->d.uniformResourceIdentifier;
    // Each later matching point overwrites url, which is why the last one wins.
    url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  if (!url.empty()) KM_TRACE(kDpTag, "LDAP URL: %s", url.c_str());
  return url;
}

// Compares the CRL's issuer name with the certificate's issuer, then verifies with issuer_'s
// public key. A null CRL fails at once.
bool CCertCRLHelper::Genuine(X509_CRL* crl) const {
  if (crl == nullptr) return false;
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_issuer_name(cert_.get())) != 0) {
    KM_TRACE_ERROR(kTag, "The CRL was not issued by the certificate's issuer!");
    return false;
  }
  if (!VerifyCrlSignature(crl, X509_get0_pubkey(issuer_.get()))) {
    KM_TRACE_ERROR(kTag, "The CRL has an invalid signature!");
    return false;
  }
  return true;
}

X509CrlPtr CCertCRLHelper::Fetch(const std::string& file, const std::string& url, const char* attribute) {
  // A stale file and a current one that fails Genuine both fall through to a download. The old
  // file is overwritten only once a genuine CRL is saved.
  if (X509CrlPtr cached = LoadCrlFile(file)) {
    if (IsCrlStale(cached.get(), clock_())) {
      KM_TRACE("CCertCRLHelper::_LoadCRLFromCache", "The cache CRL need to update!");
    } else if (Genuine(cached.get())) {
      return cached;
    }
  }
  const std::optional<CrlServer> server = _GetServerNameFromLDAP(url);
  const std::optional<std::string> base = _GetBaseNameFromLDAP(url);
  if (!base) {
    KM_TRACE_ERROR("CCertCRLHelper::_DownloadCRLFromLDAP", "_GetBaseNameFromLDAP() failed!");
    return nullptr;
  }
  KM_TRACE("CCertCRLHelper::_DownloadCRLFromLDAP", "LDAP BaseName: %s", base->c_str());
  X509CrlPtr downloaded = DownloadCrlFromLdap(server->server, server->port, *base, attribute);
  // A downloaded CRL that is not genuine is neither returned nor saved.
  if (!Genuine(downloaded.get())) return nullptr;
  // A failed save is only traced; the downloaded CRL is still returned.
  if (const uint32_t err = SaveCrlFile(file, downloaded.get()); err != 0) {
    KM_TRACE_ERROR("CCertCRLHelper::_SaveCRLToFile", "WriteFile() failed! ulRes = 0x%x", err);
  }
  return downloaded;
}

KeyManagerResult CCertCRLHelper::Initialize(const velk_cert_context* cert) {
  KM_TRACE_BEGIN(kTag);
  // Both CRLs are cleared first so that a failed call never leaves results from an earlier
  // certificate.
  full_.reset();
  delta_.reset();
  if (cert == nullptr) {
    KM_TRACE_ERROR(kTag, "pCertContext is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  cert_ = ToX509(cert);
  if (!cert_) {
    KM_TRACE_ERROR(kTag, "pCertContext is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const std::string url = _GetCRLDistPointLDAP(cert_.get());
  // URLs longer than kMaxCrlUrl, 1023 characters, are refused here as well as in the parser.
  if (url.empty() || url.size() > kMaxCrlUrl) {
    KM_TRACE_ERROR(kTag, "_GetCRLDistPointLDAP() failed!");
    return KMR_FAILED;
  }
  const std::optional<CrlServer> server = _GetServerNameFromLDAP(url);
  if (!server || !IsSafeCrlName(server->server)) {
    KM_TRACE_ERROR(kTag, "_GetServerNameFromLDAP() failed!");
    return KMR_FAILED;
  }
  KM_TRACE(kTag, "LDAP Server: %s, Port: %d", server->server.c_str(), server->port);
  const std::optional<std::string> cn = _GetCNNameFromLDAP(url);
  // The base name is checked here so the parse of it inside Fetch can be relied on.
  if (!cn || !IsSafeCrlName(*cn) || !_GetBaseNameFromLDAP(url)) {
    KM_TRACE_ERROR(kTag, "_GetCNNameFromLDAP() failed!");
    return KMR_FAILED;
  }
  KM_TRACE(kTag, "LDAP CN: %s", cn->c_str());
  // Only an issuer whose signature on the certificate verifies may vouch
  // for a CRL; without one nothing is fetched.
  const CertContextPtr issuer = FindVerifiedIssuer(cert);
  issuer_ = issuer ? ToX509(issuer.get()) : nullptr;
  if (!issuer_) {
    KM_TRACE_ERROR(kTag, "The issuer of the certificate is not found!");
    return KMR_FAILED;
  }
  uint32_t err = 0;
  const std::optional<std::string> folder = MakeCrlCacheFolder(server->server, err);
  if (!folder) {
    KM_TRACE_ERROR(kTag, "MakeSureDirectoryPathExists() failed! ulRes = 0x%x", err);
    return err;
  }
  // Example: CN "Test CA" gives "<folder>/Test CA.crl" and "<folder>/Test CA_Delta.crl".
  const std::string fullFile = *folder + "/" + *cn + ".crl";
  const std::string deltaFile = *folder + "/" + *cn + "_Delta.crl";

  full_ = Fetch(fullFile, url, "certificateRevocationList");
  if (!full_) {
    KM_TRACE_ERROR(kTag, "_DownloadCRLFromLDAP() with certificateRevocationList failed!");
    return KMR_FAILED;
  }
  // The delta CRL is fetched only after the full one succeeds. Its failure fails the whole call.
  delta_ = Fetch(deltaFile, url, "deltaRevocationList");
  if (!delta_) {
    KM_TRACE_ERROR(kTag, "_DownloadCRLFromLDAP() with deltaRevocationList failed!");
    return KMR_FAILED;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
