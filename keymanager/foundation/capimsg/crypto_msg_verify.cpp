/*
 * Checks a signature in one of two forms chosen by format_. For P1, Init creates a hash that
 * Update feeds with the content; Final imports the certificate's public key into the provider and
 * verifies the caller's big-endian signature against that hash. For P7, Init opens a decoder.
 * Attached messages stream through Update into the decoder, with OnMsgDecoded discarding the
 * recovered content. Detached content is buffered in content_ until Final, which feeds the
 * signature message first and the content after it. Final writes a 4-byte little-endian verdict
 * and clears the hash, message and buffered content.
 */
#include "foundation/capimsg/crypto_msg_verify.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/x509.h>

#include <algorithm>

namespace tessmoor {
namespace {

// The certificate's SubjectPublicKeyInfo in DER; empty when it cannot be
// read.
std::vector<uint8_t> PublicKeyInfo(const std::vector<uint8_t>& certDer) {
  // A parse failure or a non-positive length gives an empty vector, which FinalP1 turns into
  // KMR_INVALID_DATA.
  const unsigned char* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (cert == nullptr) return {};
  std::vector<uint8_t> spki;
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
  if (length > 0) {
    spki.resize(static_cast<size_t>(length));
    unsigned char* q = spki.data();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &q);
  }
  X509_free(cert);
  return spki;
}

}  // namespace

// The certificate is demanded here for both formats, although only Final reads it. The digest
// check and the description copy run for P7 as well.
KeyManagerResult CCryptoMsgVerify::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t, IStream*) {
  static constexpr const char* kTag = "CCryptoMsgVerify::Init";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (cert_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pVerifyCert is NULL!");
    return KMR_MISSING_STATE;
  }
  ALG_ID digest = 0;
  if (const KeyManagerResult res = ChooseDigest(kTag, alg, digest); res != KMR_SUCCESS) return res;
  if (const KeyManagerResult res = CopyDescription(kTag, param, description_); res != KMR_SUCCESS) return res;
  if (format_ == MSG_FORMAT_P1) {
    return CreateHash(kTag, prov_, digest, hash_);
  }
  // 0xFFFFFFFF is CryptoAPI's indefinite content length. The stream info is passed only for
  // attached messages; detached ones are decoded without streaming.
  const CMSG_STREAM_INFO streamInfo{0xFFFFFFFFu, &CCryptoMsgVerify::OnMsgDecoded, this};
  msg_.adopt(velk_CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                       Attached() ? 0 : CMSG_DETACHED_FLAG, 0, 0, nullptr,
                                       Attached() ? &streamInfo : nullptr));
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "CryptMsgOpenToDecode() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

BOOL CCryptoMsgVerify::OnMsgDecoded(const void*, BYTE*, DWORD length, BOOL) {
  KM_TRACE("CCryptoMsgVerify::OnMsgDecoded", "Recieved length:0x%x, no write", length);
  return TRUE;
}

KeyManagerResult CCryptoMsgVerify::Update(std::span<const uint8_t> data, bool last) {
  static constexpr const char* kTag = "CCryptoMsgVerify::Update";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (format_ == MSG_FORMAT_P1) return HashPiece(kTag, hash_, data);
  if (data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "m_hP7Msg is NULL!");
    return KMR_MISSING_STATE;
  }
  if (!Attached()) {
    // Detached content may total at most VELK_CMSG_MAX_CONTENT bytes, and a piece that would pass
    // the limit is refused whole. With 10 bytes buffered and a limit of 16, a 7-byte piece fails
    // and the 10 bytes stay.
    if (content_.size() + data.size() > VELK_CMSG_MAX_CONTENT) {
      KM_TRACE_ERROR(kTag, "ulInLen is wrong! ulInLen=0x%x", static_cast<uint32_t>(data.size()));
      return KMR_LENGTH_OUT_OF_RANGE;
    }
    content_.insert(content_.end(), data.begin(), data.end());
    return KMR_SUCCESS;
  }
  return MsgPiece(kTag, msg_, "m_hP7Msg is NULL!", data, last);
}

KeyManagerResult CCryptoMsgVerify::Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoMsgVerify::Final";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (cert_ == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pCryptoCert is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  uint8_t verdictBytes[kVerdictLength] = {};
  // A length query or a short buffer answers with a zeroed verdict and runs no verification, so
  // the hash or message survives for the real call.
  if (out == nullptr || *outLen < kVerdictLength) return CopyOut(kTag, verdictBytes, out, outLen);
  uint32_t verdict = 0;
  // verdict starts at 0, and only a successful check sets it to 1. The state is cleared whatever
  // the result, so each Init allows one verification.
  const KeyManagerResult res = format_ == MSG_FORMAT_P1 ? FinalP1(in, verdict) : FinalP7(in, verdict);
  hash_.reset();
  msg_.reset();
  content_.clear();
  // Little-endian packing: verdict 1 becomes 01 00 00 00. CopyOut's own result is ignored and res
  // is returned, so a failure still writes the 0 verdict.
  for (size_t i = 0; i < kVerdictLength; ++i) verdictBytes[i] = static_cast<uint8_t>(verdict >> (8 * i));
  CopyOut(verdictBytes, out, outLen);
  return res;
}

KeyManagerResult CCryptoMsgVerify::FinalP1(std::span<const uint8_t> signature, uint32_t& verdict) {
  static constexpr const char* kTag = "CCryptoMsgVerify::Final";
  if (!hash_) {
    KM_TRACE_ERROR(kTag, "m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  // The key is taken from the certificate's SubjectPublicKeyInfo rather than from a key in the
  // container.
  const std::vector<uint8_t> spki = PublicKeyInfo(CertificateDer(*cert_));
  if (spki.empty()) {
    KM_TRACE_ERROR(kTag, "get_CertInfo() failed!");
    return KMR_INVALID_DATA;
  }
  CapiKey key;
  if (!velk_CryptImportPublicKeyInfo(prov_, X509_ASN_ENCODING, spki.data(), static_cast<DWORD>(spki.size()),
                                     key.put())) {
    KM_TRACE_ERROR(kTag, "CryptImportPublicKeyInfo() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  // CryptoAPI takes the signature least significant byte first; the
  // caller's bytes stay as they are.
  std::vector<uint8_t> reversed(signature.rbegin(), signature.rend());
  const char* description = description_[0] != '\0' ? description_ : nullptr;
  if (velk_CryptVerifySignatureA(hash_.get(), reversed.data(), static_cast<DWORD>(reversed.size()), key.get(),
                                 description, 0)) {
    verdict = 1;
    return KMR_SUCCESS;
  }
  const uint32_t error = velk_get_last_error();
  // NTE_BAD_SIGNATURE is an answer, not an error: the result is success with verdict 0. Any other
  // failure is returned as the result, also with verdict 0.
  if (error == NTE_BAD_SIGNATURE) return KMR_SUCCESS;
  KM_TRACE_ERROR(kTag, "CryptVerifySignatureA() failed! ulRes=0x%x", error);
  return static_cast<KeyManagerResult>(error);
}

KeyManagerResult CCryptoMsgVerify::FinalP7(std::span<const uint8_t> signature, uint32_t& verdict) {
  static constexpr const char* kTag = "CCryptoMsgVerify::Final";
  if (!msg_) {
    KM_TRACE_ERROR(kTag, "m_hP7Msg is NULL!");
    return KMR_MISSING_STATE;
  }
  // In the detached case both calls are marked final; in the attached case everything has already
  // come through Update.
  if (!Attached()) {
    // The detached message first, then its content.
    if (!velk_CryptMsgUpdate(msg_.get(), signature.data(), static_cast<DWORD>(signature.size()), TRUE) ||
        !velk_CryptMsgUpdate(msg_.get(), content_.data(), static_cast<DWORD>(content_.size()), TRUE)) {
      KM_TRACE_ERROR(kTag, "CryptMsgUpdate() failed! ulRes=0x%x", velk_get_last_error());
      return LastCapiError();
    }
  }
  const std::vector<uint8_t> certDer = CertificateDer(*cert_);
  const velk_cmsg_blob certBlob{static_cast<DWORD>(certDer.size()), certDer.data()};
  // The signature is checked against the certificate blob. A bad signature makes this control
  // fail, so for P7 it returns an error code, unlike P1, where it is success with verdict 0.
  if (!velk_CryptMsgControl(msg_.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, &certBlob)) {
    KM_TRACE_ERROR(kTag, "CryptMsgControl() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  verdict = 1;
  return KMR_SUCCESS;
}

}  // namespace tessmoor
