// OpenSSL algorithm identifiers of time-stamp tokens as the key manager's
// algorithm flags, as one table.
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/trace.h"
#include "foundation/timestamp/timestamp.h"

#include <openssl/objects.h>

#include <cstring>

namespace tessmoor {
namespace {

// One row: an OpenSSL NID and its key manager flags. A combined signature algorithm ORs its digest
// and key flags together.
struct AlgorithmRow {
  int nid;
  uint32_t flag;
};

// Searched linearly. The loop does not stop at a match, so if two rows shared a NID the later one
// would win.
constexpr AlgorithmRow kAlgorithms[] = {
    {NID_md5, ALG_DIGEST_MD5},
    {NID_rsaEncryption, ALG_KEY_RSA},
    {NID_md5WithRSAEncryption, ALG_DIGEST_MD5 | ALG_KEY_RSA},
    {NID_md5WithRSA, ALG_DIGEST_MD5 | ALG_KEY_RSA},
    {NID_sha1, ALG_DIGEST_SHA1},
    {NID_sha1WithRSAEncryption, ALG_DIGEST_SHA1 | ALG_KEY_RSA},
    {NID_sha1WithRSA, ALG_DIGEST_SHA1 | ALG_KEY_RSA},
    {NID_sha256WithRSAEncryption, ALG_DIGEST_SHA256 | ALG_KEY_RSA},
    {NID_sha384WithRSAEncryption, ALG_DIGEST_SHA384 | ALG_KEY_RSA},
    {NID_sha512WithRSAEncryption, ALG_DIGEST_SHA512 | ALG_KEY_RSA},
    {NID_sha256, ALG_DIGEST_SHA256},
    {NID_sha384, ALG_DIGEST_SHA384},
    {NID_sha512, ALG_DIGEST_SHA512},
    {NID_sm3, ALG_DIGEST_SM3},
    {NID_sm2, ALG_KEY_SM2},
    {NID_SM2_with_SM3, ALG_DIGEST_SM3 | ALG_KEY_SM2},
};

constexpr char kSm2WithSm3Oid[] = "1.2.156.10197.1.501";

}  // namespace

KeyManagerResult CTimestamp::_ConvertOpenSSLAlgToVELK(const X509_ALGOR* alg, uint32_t* velkAlg) {
  static constexpr const char* kTag = "CTimestamp::_ConvertOpenSSLAlgToVELK";
  if (alg == nullptr) {
    KM_TRACE_ERROR(kTag, "alg is NULL1");
    return KMR_BAD_ARGUMENT;
  }
  if (velkAlg == nullptr) {
    KM_TRACE_ERROR(kTag, "pulVelkAlg is NULL1");
    return KMR_BAD_ARGUMENT;
  }
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, alg);
  const int nid = OBJ_obj2nid(object);
  uint32_t flag = 0;
  // Every row is scanned. NID_undef never matches, so an identifier OpenSSL cannot name leaves
  // flag at 0.
  for (const AlgorithmRow& row : kAlgorithms) {
    if (row.nid == nid && nid != NID_undef) flag = row.flag;
  }
  // The dotted text is compared only when no row matched.
  if (flag == 0 && object != nullptr) {
    // An identifier OpenSSL does not name may still be SM2 with SM3.
    char text[64] = {};
    // A no_name of 1 gives the numeric dotted form. Text longer than the buffer is cut short and
    // then fails the comparison.
    if (OBJ_obj2txt(text, sizeof text, object, 1) > 0 && std::strcmp(text, kSm2WithSm3Oid) == 0) {
      flag = ALG_DIGEST_SM3 | ALG_KEY_SM2;
    }
  }
  KM_TRACE(kTag, "Alg oid: 0x%x, VELK Type: 0x%x", static_cast<unsigned>(nid), flag);
  *velkAlg = flag;
  // An unknown algorithm is not an error: the call succeeds and stores 0, so callers must test the
  // flag itself.
  return KMR_SUCCESS;
}

}  // namespace tessmoor
