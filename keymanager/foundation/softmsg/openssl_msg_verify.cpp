/*
 * Verifies a signature over streamed data in software. Init picks the digest and key type from the
 * algorithm flags. For SM3 it also takes the certificate's SM2 public point and the caller's
 * identity so that the hasher prefixes Z. Update feeds the hasher. Final finishes the digest and
 * hands it, with the signature and certificate DER, to COpenSSLDigestVerify::verify, then writes a
 * 4-byte verdict. hash_ marks an open operation: Init sets it only on success and Final takes it,
 * so calls run set_VerifyCert, Init, Update, then Final.
 */
#include "foundation/softmsg/openssl_msg_verify.h"

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/crypto/software_keys.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

namespace tessmoor {

KeyManagerResult COpenSSLMsgVerify::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t, IStream*) {
  static constexpr const char* kTag = "COpenSSLMsgVerify::Init";
  KM_TRACE_BEGIN(kTag);
  // A second Init while an operation is open is refused.
  if (hash_) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  const uint32_t digest = SelectDigest(alg);
  if (digest == 0) {
    KM_TRACE_ERROR(kTag, "Hash alg is wrong! ulAlg=0x%x", alg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  // SM3 needs the identity and certificate already at Init for Z; other digests need the
  // certificate only by Final.
  if (digest == ALG_DIGEST_SM3) {
    if (param.data() == nullptr || param.empty()) {
      KM_TRACE_ERROR(kTag, "lpInitData is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    if (cert_.empty()) {
      KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
      return KMR_MISSING_STATE;
    }
  }
  const uint32_t keyAlg = SelectKeyType(alg);
  if (keyAlg == 0) {
    KM_TRACE_ERROR(kTag, "Sign alg is wrong! ulAlg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  auto hash = std::make_unique<COpenSSLMsgHash>();
  if (digest == ALG_DIGEST_SM3) {
    std::vector<uint8_t> der;
    if (const KeyManagerResult res = cert_.Der(kTag, "m_pVerifyCert", der); res != KMR_SUCCESS) return res;
    X509Ptr cert = DecodeCertificate(der);
    EvpPkeyPtr key = cert ? CertificatePublicKey(cert.get()) : nullptr;
    const std::vector<uint8_t> point = key ? EcPublicPoint(key.get()) : std::vector<uint8_t>();
    // 65 bytes is a 0x04 prefix then 32-byte x and y, read at offsets 1 and 33. Any other size,
    // including a key that is not EC, fails with KMR_CERT_PUBLIC_KEY_FAILED.
    if (point.size() != 65) {
      KM_TRACE_ERROR(kTag, "m_pVerifyCert->get_PublicKey() failed! ulRes=0x%x", KMR_CERT_PUBLIC_KEY_FAILED);
      return KMR_CERT_PUBLIC_KEY_FAILED;
    }
    hash->set_UseZ(true);
    hash->set_PublicKey(std::span<const uint8_t, 32>(point.data() + 1, 32),
                        std::span<const uint8_t, 32>(point.data() + 33, 32));
  }
  if (const KeyManagerResult res = hash->Init(digest, param); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Init() failed! ulRes=0x%x", res);
    return res;
  }
  // State is committed only after the hasher started, so a failed Init leaves the handler able to
  // retry.
  hash_ = std::move(hash);
  keyAlg_ = keyAlg;
  digest_ = digest;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgVerify::Update(std::span<const uint8_t> data, bool) {
  static constexpr const char* kTag = "COpenSSLMsgVerify::Update";
  KM_TRACE_BEGIN(kTag);
  if (!hash_) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL or ulInLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (const KeyManagerResult res = hash_->Update(data); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Update() failed! ulRes=0x%x", res);
    return res;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgVerify::Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLMsgVerify::Final";
  KM_TRACE_BEGIN(kTag);
  if (cert_.empty() || !hash_) {
    KM_TRACE_ERROR(kTag, cert_.empty() ? "m_pVerifyCert is NULL!" : "m_pHashMsg is NULL!");
    return KMR_MISSING_STATE;
  }
  if (in.data() == nullptr || in.empty()) {
    KM_TRACE_ERROR(kTag, "lpFinalData is NULL or ulFinalLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A null buffer only asks the length, 4, and leaves hash_ in place so Final can be called again
  // with a buffer.
  if (out == nullptr) {
    const KeyManagerResult asked = *CheckOutLength(LengthLog{}, kVerdictLength, out, outLen);
    KM_TRACE_END(kTag);
    return asked;
  }
  // From here on the operation ends, whatever the outcome.
  std::unique_ptr<COpenSSLMsgHash> hash = std::move(hash_);
  // The hasher is already taken here, so a buffer shorter than 4 bytes ends the operation.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, "Buffer is too small! Requested length:0x%x"},
                                          kVerdictLength, out, outLen)) {
    return *answered;
  }
  // 64 bytes holds the longest digest offered, SHA-512.
  uint8_t digest[64];
  uint32_t digestLen = sizeof digest;
  if (const KeyManagerResult res = hash->Final(digest, &digestLen); res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Final() failed! res=0x%x", res);
    return res;
  }
  std::vector<uint8_t> der;
  if (const KeyManagerResult res = cert_.Der(kTag, "m_pVerifyCert", der); res != KMR_SUCCESS) return res;
  // digest_ is the flag SelectDigest chose, so the verifier knows which hash produced the digest.
  const KeyManagerResult res =
      COpenSSLDigestVerify::verify(digest, digestLen, digest_, in.data(), static_cast<uint32_t>(in.size()),
                                   der.data(), static_cast<uint32_t>(der.size()));
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "pDigestVerify->verify() failed! res=0x%x", res);
    return res;
  }
  // The verdict is written only for a valid signature; on failure out is left as it was and the
  // error is returned.
  out[0] = 1;
  out[1] = 0;
  out[2] = 0;
  out[3] = 0;
  *outLen = kVerdictLength;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
