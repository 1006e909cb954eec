/*
 * Signs and verifies messages on an SKF token by hashing on the token first. Init splits the
 * algorithm value into a digest and a key algorithm, then starts a CGMMsgHash, with the SM2 Z
 * value for SM3. Update feeds that hash; for an attached P7 signature it also keeps a copy of the
 * content. Final reads the digest and hands it to CGMDigestSign or CGMDigestVerify. Init refuses
 * while a hash exists, and Final releases it once the digest is read, so each message needs its
 * own Init.
 */
#include "devices/gm_msg_sign.h"

#include "devices/device_types.h"
#include "devices/gm_digest_sign.h"
#include "devices/gm_digest_verify.h"
#include "devices/length_rule.h"
#include "devices/skf_error.h"
#include "devices/skf_key_records.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/trace.h"

#include <array>
#include <cstring>

namespace tessmoor {
namespace {

// Capacity for the digest read back from CGMMsgHash::Final.
constexpr uint32_t kDigestBuffer = 128;
// Base length requested for a P7 signature; Final adds the attached content and, with the
// certificate included, this amount again.
constexpr uint32_t kP7Request = 4096;

// The signer id of an SM3 hash: the parameter up to its first zero byte,
// which must not be empty.
KeyManagerResult ReadUserId(const char* tag, std::span<const uint8_t> param, std::string& userId) {
  // Example: param bytes 'a','b','c',0,'x' give userId "abc", while an empty parameter or a
  // leading zero byte is refused. strnlen is bounded by the copied size, so a parameter with no
  // zero byte is kept whole.
  if (param.empty() || param[0] == 0) {
    KM_TRACE_ERROR(tag, "User ID is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  userId.assign(param.begin(), param.end());
  userId.resize(strnlen(userId.c_str(), userId.size()));
  return KMR_SUCCESS;
}

// An Update needs a started hash and some data.
KeyManagerResult CheckUpdate(const char* tag, const CGMMsgHash* hash, std::span<const uint8_t> data) {
  if (hash == nullptr) {
    KM_TRACE_ERROR(tag, "m_pHashMsg is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(tag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  return KMR_SUCCESS;
}

}  // namespace

// Splits a combined algorithm value into a digest flag and an SKF asymmetric identifier. result is
// written only when false is returned: KMR_ALGORITHM_NOT_SUPPORTED for no digest, KMR_BAD_ARGUMENT
// for a key type other than RSA or SM2.
bool SelectSignAlgorithms(const char* tag, uint32_t alg, uint32_t& hashAlg, uint32_t& asymAlg,
                          KeyManagerResult& result) {
  hashAlg = SelectDigest(alg);
  if (hashAlg == 0) {
    KM_TRACE_ERROR(tag, "Hash alg is wrong! ulAlg=0x%x", alg);
    result = KMR_ALGORITHM_NOT_SUPPORTED;
    return false;
  }
  const uint32_t key = SelectKeyType(alg);
  if (key == ALG_KEY_RSA) {
    asymAlg = SGD_RSA;
  } else if (key == ALG_KEY_SM2) {
    asymAlg = SGD_SM2_1;
  } else {
    KM_TRACE_ERROR(tag, "Sign alg is wrong! ulAlg=0x%x", alg);
    result = KMR_BAD_ARGUMENT;
    return false;
  }
  return true;
}

// The SM2 key for the Z value comes from the signing certificate when one is set and holds an SM2
// key. Otherwise (no certificate, another key type or a failed read) the container's signing
// public key is exported from the token straight into key.
KeyManagerResult CGMMsgSign::SigningPublicKey(const char* tag, ECCPUBLICKEYBLOB& key) const {
  if (m_pSignCert != nullptr) {
    PublicKeyBlob blob{};
    const KeyManagerResult rc = const_cast<CX509Certificate*>(m_pSignCert)->get_PublicKey(&blob);
    if (rc == KMR_SUCCESS && blob.keyAlgorithm == KEY_ALG_SM2) {
      key.BitLen = blob.key.sm2.bitLength;
      std::memcpy(key.XCoordinate, blob.key.sm2.x, sizeof key.XCoordinate);
      std::memcpy(key.YCoordinate, blob.key.sm2.y, sizeof key.YCoordinate);
      return KMR_SUCCESS;
    }
    KM_TRACE_ERROR(tag, "get_PublicKey() failed! ulRes=0x%x", rc);
  }
  ULONG length = sizeof key;
  const ULONG skf =
      m_pGMProxy->Call(&SkfEntryPoints::SKF_ExportPublicKey, m_hCon, TRUE, reinterpret_cast<BYTE*>(&key), &length);
  if (skf != SAR_OK) {
    KM_TRACE_ERROR(tag, "SKF_ExportPublicKey() failed! ulRes=0x%x", skf);
    return ConvertSkfError(skf);
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgSign::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t /*totalLen*/,
                                  IStream* /*out*/) {
  static constexpr const char* kTag = "CGMMsgSign::Init";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr || m_hCon == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_pHashMsg) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  uint32_t hashAlg = 0, asymAlg = 0;
  KeyManagerResult rc = KMR_SUCCESS;
  if (!SelectSignAlgorithms(kTag, alg, hashAlg, asymAlg, rc)) return rc;

  // The hash is built in a local and moved into the object only after every step succeeds. A
  // failed Init therefore leaves the object unchanged, and the local's destructor closes any
  // handle it opened.
  auto hash = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
  std::string userId;
  if (hashAlg == ALG_DIGEST_SM3) {
    if (rc = ReadUserId(kTag, param, userId); rc != KMR_SUCCESS) return rc;
    // The Z value comes from the container's own signing key.
    ECCPUBLICKEYBLOB key{};
    if (rc = SigningPublicKey(kTag, key); rc != KMR_SUCCESS) return rc;
    hash->set_PublicKey(key);
  }
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(userId.data()), userId.size());
  if (rc = hash->Init(hashAlg, id, 0, nullptr); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Init() failed! ulRes=0x%x", rc);
    return rc;
  }
  velk::ComPtr<IStream> content;
  // Only an attached P7 signature needs the content itself; it is collected in a memory stream for
  // the signer.
  if (m_dataFormat == GM_SIGN_P7 && (m_flags & VELK_SIGNATTACH_MSG) != 0) {
    const HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, content.put());
    if (FAILED(hr)) {
      KM_TRACE_ERROR(kTag, "CreateStreamOnHGlobal() failed! ulRes=0x%x", static_cast<uint32_t>(hr));
      return KMR_FAILED;
    }
  }
  m_pHashMsg = std::move(hash);
  m_hashAlg = hashAlg;
  m_asymAlg = asymAlg;
  m_userId = std::move(userId);
  m_content = std::move(content);
  m_contentLen = 0;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgSign::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CGMMsgSign::Update";
  if (const KeyManagerResult checked = CheckUpdate(kTag, m_pHashMsg.get(), data);
      checked != KMR_SUCCESS) {
    return checked;
  }
  // Written as a subtraction so no sum can overflow; m_contentLen never exceeds
  // kMaxAttachedContent because each piece is checked before it is counted. The check comes before
  // hashing, so a refused piece is neither hashed nor stored.
  if (m_content && data.size() > kMaxAttachedContent - m_contentLen) {
    KM_TRACE_ERROR(kTag, "Plain text is too large, with DATA_SIGNATTACH_MSG flag!");
    return KMR_TOO_LARGE;
  }
  if (const KeyManagerResult rc = m_pHashMsg->Update(data, last); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Update() failed! ulRes=0x%x", rc);
    return rc;
  }
  if (m_content) {
    ULONG written = 0;
    const HRESULT hr = m_content->Write(data.data(), static_cast<ULONG>(data.size()), &written);
    // A short write fails the call, although the piece has already gone into the hash.
    if (FAILED(hr) || written != data.size()) {
      KM_TRACE_ERROR(kTag, "Write data to stream failed! ulRes=0x%x", static_cast<uint32_t>(hr));
      return KMR_STREAM_WRITE_FAILED;
    }
    m_contentLen += written;
  }
  return KMR_SUCCESS;
}

// Releases the hash, whose destructor closes its handle, and the content; after this Final fails
// until Init runs again.
void CGMMsgSign::Drop() {
  m_pHashMsg.reset();
  m_content.reset();
  m_contentLen = 0;
}

KeyManagerResult CGMMsgSign::Final(std::span<const uint8_t> /*in*/, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMMsgSign::Final";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr || !m_pHashMsg) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_pHashMsg is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Length query: nothing is read or released, so Final can be called again with a buffer. Example
  // for P7 with both flags and 300 content bytes: 4096 + 300 + 4096 = 8492.
  if (out == nullptr) {
    uint32_t needed = kGmSignatureRequest;
    if (m_dataFormat == GM_SIGN_P7) {
      needed = kP7Request;
      if ((m_flags & VELK_SIGNATTACH_MSG) != 0) needed += m_contentLen;
      if ((m_flags & VELK_SIGN_INCLUDE_CERT) != 0) needed += kP7Request;
    }
    // The signer's own check refuses a short buffer with this same length.
    return *CheckOutLength(LengthLog{kTag, "Return requested length:0x%x!", nullptr}, needed, out, outLen);
  }

  // Reading the digest ends the hash, and every return after this point drops the state.
  std::array<uint8_t, kDigestBuffer> digest{};
  uint32_t digestLen = digest.size();
  KeyManagerResult rc = m_pHashMsg->Final({}, digest.data(), &digestLen);
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Final() failed! ulRes=0x%x", rc);
    Drop();
    return rc;
  }
  CGMDigestSign signer(m_pGMProxy, m_hDev, m_hCon);
  // Declared outside the branch so an exported certificate stays alive until Sign returns.
  CX509Certificate signCert;
  // Only an SM3 signature gets a certificate: the one given, or else the container's signing
  // certificate exported from the token.
  if (m_hashAlg == ALG_DIGEST_SM3 && m_pSignCert != nullptr) {
    signer.set_SignCert(m_pSignCert);
  } else if (m_hashAlg == ALG_DIGEST_SM3) {
    std::vector<uint8_t> der;
    const uint32_t skf = ExportContainerCertificate(*m_pGMProxy, m_hCon, true, der);
    if (skf != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_ExportCertificate() failed! rv = 0x%x", skf);
      Drop();
      return ConvertSkfOrKeyManagerResult(skf);
    }
    if (rc = signCert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())); rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pSignCert->FromBuffer() failed! rv = 0x%x", rc);
      Drop();
      return rc;
    }
    signer.set_SignCert(&signCert);
  }
  const uint32_t signed_ = signer.Sign(m_asymAlg, digest.data(), digestLen, m_hashAlg, m_dataFormat, m_flags,
                                       m_content.get(), m_contentLen, m_userId.c_str(), out, outLen);
  // State is dropped before the result is checked, so a failed signature also needs a new Init.
  Drop();
  if (signed_ != SAR_OK) {
    KM_TRACE_ERROR(kTag, "Sign data failed! ulRes=0x%x", signed_);
    return ConvertSkfOrKeyManagerResult(signed_);
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgVerify::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t /*totalLen*/,
                                    IStream* /*out*/) {
  static constexpr const char* kTag = "CGMMsgVerify::Init";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hProv is NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_pHashMsg) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  if (m_pVerifyCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  uint32_t hashAlg = 0, asymAlg = 0;
  KeyManagerResult rc = KMR_SUCCESS;
  if (!SelectSignAlgorithms(kTag, alg, hashAlg, asymAlg, rc)) return rc;
  // An SM2 signature is accepted only over SM3; RSA keeps whatever digest the algorithm value
  // names.
  if (asymAlg == SGD_SM2_1 && hashAlg != ALG_DIGEST_SM3) {
    KM_TRACE_ERROR(kTag, "MUST use SM3 as hash alg when use SM2 signature! ulAlg=0x%x", alg);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  auto hash = std::make_unique<CGMMsgHash>(m_pGMProxy, m_hDev);
  std::string userId;
  if (hashAlg == ALG_DIGEST_SM3) {
    if (rc = ReadUserId(kTag, param, userId); rc != KMR_SUCCESS) return rc;
    PublicKeyBlob blob;
    if (rc = CertificatePublicKey(*m_pVerifyCert, blob); rc != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "get_PublicKey() failed! ulRes=0x%x", rc);
      return rc;
    }
    // The Z value belongs to SM2 keys; an RSA key with SM3 hashes the data
    // alone, as its signer does.
    if (blob.keyAlgorithm == KEY_ALG_SM2) hash->set_PublicKey(SkfEccPublicKey(blob));
  }
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>(userId.data()), userId.size());
  // As in the signer's Init, state is stored only once the hash has started.
  if (rc = hash->Init(hashAlg, id, 0, nullptr); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Init() failed! ulRes=0x%x", rc);
    return rc;
  }
  m_pHashMsg = std::move(hash);
  m_hashAlg = hashAlg;
  m_asymAlg = asymAlg;
  m_userId = std::move(userId);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgVerify::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CGMMsgVerify::Update";
  if (const KeyManagerResult checked = CheckUpdate(kTag, m_pHashMsg.get(), data);
      checked != KMR_SUCCESS) {
    return checked;
  }
  if (const KeyManagerResult rc = m_pHashMsg->Update(data, last); rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Update() failed! ulRes=0x%x", rc);
    return rc;
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgVerify::Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMMsgVerify::Final";
  KM_TRACE_BEGIN(kTag);
  if (m_pGMProxy == nullptr || !m_pHashMsg || m_pVerifyCert == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_pHashMsg or m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  // in is the signature to check against the digest.
  if (in.data() == nullptr || in.empty()) {
    KM_TRACE_ERROR(kTag, "lpFinalData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // When CheckOutLength gives an answer, Final returns it before the digest is read, so the hash
  // is still there for another call.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, "Buffer is too small! Requested length:0x%x!"},
                                          kVerdictLength, out, outLen)) {
    return *answered;
  }
  std::array<uint8_t, kDigestBuffer> digest{};
  uint32_t digestLen = digest.size();
  const KeyManagerResult rc = m_pHashMsg->Final({}, digest.data(), &digestLen);
  // Released at once: after this point the object needs a new Init, whatever the outcome.
  m_pHashMsg.reset();
  if (rc != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "m_pHashMsg->Final() failed! ulRes=0x%x", rc);
    return rc;
  }
  CGMDigestVerify verifier(m_pGMProxy, m_hDev, m_pVerifyCert);
  const uint32_t verified = verifier.Verify(digest.data(), digestLen, m_hashAlg, in.data(),
                                            static_cast<uint32_t>(in.size()), m_userId.c_str());
  // The verdict is kVerdictLength bytes, all zero on failure; success sets only the first byte to
  // 1.
  std::fill_n(out, kVerdictLength, 0);
  *outLen = kVerdictLength;
  if (verified != SAR_OK) {
    KM_TRACE_ERROR(kTag, "pDigestVerify->Verify() failed! ulRes=0x%x", verified);
    return ConvertSkfOrKeyManagerResult(verified);
  }
  out[0] = 1;
  KM_TRACE(kTag, "Verify successfully!");
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
