/*
 * Computes one message digest at a time in three steps over an OpenSSL context held in ctx_: Init,
 * one or more Update calls, then Final. Init refuses while a context is live; Final and a failing
 * Update both drop the context, so a new Init can start. For SM3 with useZ_ set, Init first hashes
 * a 32-byte Z value built from the user identity, the curve constants and the public key from
 * set_PublicKey. set_PublicKey must therefore come before Init.
 */
#include "foundation/crypto/openssl_msg_hash.h"

#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <algorithm>

namespace tessmoor {
namespace {

// The recommended curve of GM/T 0003.5: a, b and the base point G.
constexpr uint8_t kSm2CurveParams[4 * 32] = {
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // xG
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // yG
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// Only these four digests are accepted, whatever else DigestName might name; any other id makes
// Init return KMR_ALGORITHM_NOT_SUPPORTED.
const char* HashName(uint32_t digest) {
  switch (digest) {
    case ALG_DIGEST_MD5:
    case ALG_DIGEST_SHA1:
    case ALG_DIGEST_SHA256:
    case ALG_DIGEST_SM3:
      return DigestName(digest);
    default:
      return nullptr;
  }
}

}  // namespace

// The coordinates are read only by _gm_sm3_getZ.
void COpenSSLMsgHash::set_PublicKey(std::span<const uint8_t, kSm2CoordinateLength> x,
                                    std::span<const uint8_t, kSm2CoordinateLength> y) {
  std::copy(x.begin(), x.end(), x_.begin());
  std::copy(y.begin(), y.end(), y_.begin());
}

KeyManagerResult COpenSSLMsgHash::Init(uint32_t digest, std::span<const uint8_t> userId) {
  static constexpr const char* kTag = "COpenSSLMsgHash::Init";
  KM_TRACE_BEGIN(kTag);
  // Every failure below returns before ctx_ is assigned, so a failed Init leaves the object ready
  // for another.
  if (ctx_) {
    KM_TRACE_ERROR(kTag, "m_ctx is NOT NULL!");
    return KMR_ALREADY_INITIALIZED;
  }
  const char* name = HashName(digest);
  if (name == nullptr) {
    KM_TRACE_ERROR(kTag, "Hash alg is wrong! ulAlg=0x%x", digest);
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  InitializeOpenSsl();
  EvpMdPtr md(EVP_MD_fetch(nullptr, name, nullptr));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    KM_TRACE_ERROR(kTag, "EVP_MD_CTX_new() failed!");
    return KMR_FAILED;
  }
  if (!md || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    KM_TRACE_ERROR(kTag, "EVP_DigestInit_ex() failed!");
    return KMR_FAILED;
  }
  // userId is needed only for SM3 with Z; every other digest ignores it.
  if (digest == ALG_DIGEST_SM3 && useZ_) {
    if (userId.empty()) {
      KM_TRACE_ERROR(kTag, "user_id is NULL!");
      return KMR_BAD_ARGUMENT;
    }
    std::array<uint8_t, 32> z{};
    if (const KeyManagerResult res = _gm_sm3_getZ(userId, z); res != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "_gm_sm3_getZ() failed!");
      return res;
    }
    if (EVP_DigestUpdate(ctx.get(), z.data(), z.size()) != 1) {
      KM_TRACE_ERROR(kTag, "EVP_DigestUpdate() failed!");
      return KMR_FAILED;
    }
  }
  // This is kept for Final's length answer: 32 for SHA-256 and SM3, 20 for SHA-1, 16 for MD5.
  digestLen_ = static_cast<uint32_t>(EVP_MD_get_size(md.get()));
  ctx_ = std::move(ctx);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgHash::Update(std::span<const uint8_t> data) {
  static constexpr const char* kTag = "COpenSSLMsgHash::Update";
  KM_TRACE_BEGIN(kTag);
  if (!ctx_) {
    KM_TRACE_ERROR(kTag, "m_ctx is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Empty input is refused rather than treated as a no-op, and the context stays live.
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL or ulInLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    // A failed update ends the operation, so the next call must be a new Init.
    ctx_.reset();
    KM_TRACE_ERROR(kTag, "EVP_DigestUpdate() failed!");
    return KMR_FAILED;
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLMsgHash::Final(uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLMsgHash::Final";
  KM_TRACE_BEGIN(kTag);
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (!ctx_) {
    KM_TRACE_ERROR(kTag, "m_ctx is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // A length query or a short buffer returns here with the context still live, so Final can be
  // called again with a buffer.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, "Buffer is too small! Requested length:0x%x"},
                                          digestLen_, out, outLen)) {
    if (out == nullptr) KM_TRACE_END(kTag);
    return *answered;
  }
  EvpMdCtxPtr ctx = std::move(ctx_);  // ends the operation whatever happens
  unsigned int n = 0;
  // The context was moved out above, so even this failure leaves the object needing a new Init.
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    KM_TRACE_ERROR(kTag, "EVP_DigestFinal_ex() failed! res=0x%x", KMR_DIGEST_FINAL_FAILED);
    return KMR_DIGEST_FINAL_FAILED;
  }
  *outLen = n;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), fed in that order below.
KeyManagerResult COpenSSLMsgHash::_gm_sm3_getZ(std::span<const uint8_t> userId, std::span<uint8_t, 32> z) const {
  static constexpr const char* kTag = "COpenSSLMsgHash::_gm_sm3_getZ";
  if (userId.data() == nullptr || userId.empty()) {
    KM_TRACE_ERROR(kTag, "userId is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (userId.size() > kSm2MaxUserIdLength) {
    KM_TRACE_ERROR(kTag, "userId is too long! ulLen=0x%zx", userId.size());
    return KMR_BAD_ARGUMENT;
  }
  // ENTL is the identity's length in bits as two big-endian bytes: a 16-byte identity gives 128,
  // so entl is 0x00, 0x80.
  const auto bits = static_cast<uint16_t>(userId.size() * 8);
  const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  InitializeOpenSsl();
  EvpMdPtr sm3(EVP_MD_fetch(nullptr, "SM3", nullptr));
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int n = 0;
  // Fed piece by piece: the identity's length is bounded only by ENTL.
  const bool ok = sm3 && ctx && EVP_DigestInit_ex(ctx.get(), sm3.get(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), entl, sizeof entl) == 1 &&
                  EVP_DigestUpdate(ctx.get(), userId.data(), userId.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), kSm2CurveParams, sizeof kSm2CurveParams) == 1 &&
                  EVP_DigestUpdate(ctx.get(), x_.data(), x_.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), y_.data(), y_.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), z.data(), &n) == 1 && n == z.size();
  // n is also compared with 32, so only a full digest counts as success.
  if (!ok) {
    KM_TRACE_ERROR(kTag, "SM3 of the Z input failed!");
    return KMR_FAILED;
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
