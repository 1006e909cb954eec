/*
 * Computes a digest with a CryptoAPI hash kept in hash_. Init creates it, each Update adds a
 * piece, and Final reads the size and value. Final destroys the hash once the value is taken or
 * reading it fails.
 */
#include "foundation/capimsg/crypto_msg_hash.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

namespace tessmoor {

KeyManagerResult CCryptoMsgHash::Init(uint32_t alg, std::span<const uint8_t>, uint32_t, IStream*) {
  static constexpr const char* kTag = "CCryptoMsgHash::Init";
  KM_TRACE_BEGIN(kTag);
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (hash_) {
    KM_TRACE_ERROR(kTag, "m_hHash is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  ALG_ID digest = 0;
  // alg must equal one flag exactly: SHA-1 and MD5 bits set together leave digest 0, unlike the
  // first-bit rule of ChooseDigest.
  if (alg == ALG_DIGEST_SHA1) digest = CALG_SHA1;
  else if (alg == ALG_DIGEST_SHA256) digest = CALG_SHA_256;
  else if (alg == ALG_DIGEST_MD5) digest = CALG_MD5;
  if (digest == 0) {
    KM_TRACE_ERROR(kTag, "Hash alg is not supported!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  return CreateHash(kTag, prov_, digest, hash_);
}

KeyManagerResult CCryptoMsgHash::Update(std::span<const uint8_t> data, bool) {
  static constexpr const char* kTag = "CCryptoMsgHash::Update";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  // The `last` flag plays no part; an empty piece is refused by HashPiece.
  return HashPiece(kTag, hash_, data);
}

KeyManagerResult CCryptoMsgHash::Final(std::span<const uint8_t>, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoMsgHash::Final";
  if (const KeyManagerResult res = RequireProvider(kTag, prov_); res != KMR_SUCCESS) return res;
  if (!hash_) {
    KM_TRACE_ERROR(kTag, "m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulOutLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  DWORD size = 0;
  DWORD sizeLength = sizeof size;
  if (!velk_CryptGetHashParam(hash_.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0)) {
    KM_TRACE_ERROR(kTag, "CryptGetHashParam() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  std::vector<uint8_t> value(size);
  // A length query leaves the hash open; for SHA-256 the answer is 32.
  if (out == nullptr) {
    KM_TRACE(kTag, "Return HASH length:0x%x", size);
    return CopyOut(value, out, outLen);
  }
  // A buffer shorter than the digest goes to CopyOut without the value being read, and the hash
  // stays open for a retry.
  if (*outLen < size) return CopyOut(kTag, value, out, outLen);
  DWORD length = size;
  // Reading HP_HASHVAL finishes the CryptoAPI hash, so the handle is released on either outcome.
  if (!velk_CryptGetHashParam(hash_.get(), HP_HASHVAL, value.data(), &length, 0)) {
    KM_TRACE_ERROR(kTag, "CryptGetHashParam() failed! ulRes=0x%x", velk_get_last_error());
    hash_.reset();
    return LastCapiError();
  }
  value.resize(length);
  hash_.reset();
  return CopyOut(kTag, value, out, outLen);
}

}  // namespace tessmoor
