// SM2 signing and verification with a caller's key, in software: no card
// command stands behind SKF_ExtECCSign and SKF_ExtECCVerify. The data is
// the digest e of GM/T 0003, used as it is, as the card does with
// SKF_ECCSignData.
#include "ecc_ops.h"

#include "ecc_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "velk/openssl_owner.h"

#include <array>
#include <memory>
#include <vector>

namespace {

namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// Each alias ties an OpenSSL object to its own free function, so every early return releases what
// was made. Bignum uses BN_clear_free, so the private value is wiped when it is freed.
template <auto Free>
using Deleter = velk::OpenSslDeleter<Free>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
// Releases the DER buffer that i2d_ECDSA_SIG allocates with OpenSSL's allocator.
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// Coordinates, the private value, r, s and the only data length accepted are all 32 bytes.
constexpr std::size_t kValueSize = 32;
// 04, X, Y.
constexpr std::size_t kPointSize = 1 + 2 * kValueSize;
using PointBytes = std::array<std::uint8_t, kPointSize>;

// Uses the SEC1 uncompressed form: byte 0 is 0x04, X fills bytes 1 to 32 and Y fills bytes 33 to
// 64.
PointBytes Uncompressed(pemberx::Bytes32 x, pemberx::Bytes32 y) {
  PointBytes point{0x04};
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 1 + kValueSize);
  return point;
}

// An SM2 key from its parameters: the public point, and the private value
// when `priv` is given.
Pkey FromData(const PointBytes& point, const BIGNUM* priv) {
  ParamBuild build(OSSL_PARAM_BLD_new());
  // Any failed push returns null before a key context is made. The group is always named SM2.
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (priv != nullptr &&
       OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, SN_sm2, nullptr));
  EVP_PKEY* key = nullptr;
  // The selection follows priv: a key pair when it is given, only a public key otherwise. Any
  // failure returns null, which the callers turn into SAR_INVALIDPARAMERR.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

Pkey PublicKey(const records::EccPublicKeyBlob blob) {
  const pemberx::EccPublicKey key = records::EccPublicKeyOf(blob);
  // Only the record's x and y go into the key.
  return FromData(Uncompressed(key.x, key.y), nullptr);
}

// The pair of a private value: its public point is computed here.
Pkey PrivateKey(pemberx::Bytes32 value) {
  Group group(EC_GROUP_new_by_curve_name(NID_sm2));
  Bignum priv(BN_secure_new());
  // The value is read as a big-endian integer and must lie between 1 and n-1. For example, a value
  // equal to the group order n makes BN_cmp return 0, and the function returns null.
  if (!group || !priv || BN_bin2bn(value.data(), static_cast<int>(value.size()), priv.get()) == nullptr ||
      BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return nullptr;
  }
  // The record holds no public point, but FromData needs one, so priv·G is computed and encoded.
  // Any encoding other than exactly 65 bytes returns null.
  Point point(EC_POINT_new(group.get()));
  PointBytes encoded{};
  if (!point || EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                         encoded.size(), nullptr) != encoded.size()) {
    return nullptr;
  }
  return FromData(encoded, priv.get());
}

}  // namespace

// The caller's private value becomes an SM2 key and OpenSSL signs the 32 bytes. The DER signature
// is then split into r and s, laid out as the card answers, so the record comes out in the same
// form as from Kiv_ECCSignData.
std::uint32_t Kiv_ExtECCSign(const std::uint8_t* pPriKey, const std::uint8_t* pbData,
                             std::uint32_t ulDataLen, std::uint8_t* pSignature) {
  KIV_LOG_DEBUG("Kiv_ExtECCSign begin.", ulDataLen);
  if (ecc::MissingArgument("Kiv_ExtECCSign", {{pPriKey, "pPriKey"},
                                              {pbData, "pbData"},
                                              {pSignature, "pSignature"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // The length must be exactly 32 bytes. A 20-byte digest is also refused with SAR_INDATALENERR,
  // even though it is not too long.
  if (ulDataLen != kValueSize) return ecc::TooLong("Kiv_ExtECCSign. ulDataLen", ulDataLen);
  const Pkey key = PrivateKey(records::EccPrivateKeyOf(ecc::PrivateBlob(pPriKey)));
  if (!key) {
    KIV_LOG_ERROR("Kiv_ExtECCSign. PriKey", 0);
    return SAR_INVALIDPARAMERR;
  }
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t derLen = 0;
  // The first call, with no output buffer, only returns the largest possible DER length.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &derLen, pbData, ulDataLen) != 1) {
    KIV_LOG_ERROR("Kiv_ExtECCSign->EVP_PKEY_sign", 0);
    return SAR_FAIL;
  }
  std::vector<std::uint8_t> der(derLen);
  // The second call writes the signature and lowers derLen to its real length, which the decoding
  // below then uses.
  if (EVP_PKEY_sign(ctx.get(), der.data(), &derLen, pbData, ulDataLen) != 1) {
    KIV_LOG_ERROR("Kiv_ExtECCSign->EVP_PKEY_sign", 0);
    return SAR_FAIL;
  }
  const unsigned char* p = der.data();
  const Signature sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  std::array<std::uint8_t, 4 + 2 * kValueSize> answer{};  // the card's form: lead, r, s
  // BN_bn2binpad pads on the left, so an r of 31 significant bytes gets one leading zero. A value
  // longer than 32 bytes returns -1 and fails the check.
  if (!sig ||
      BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), answer.data() + 4, kValueSize) != kValueSize ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), answer.data() + 4 + kValueSize, kValueSize) !=
          kValueSize) {
    KIV_LOG_ERROR("Kiv_ExtECCSign->d2i_ECDSA_SIG", 0);
    return SAR_FAIL;
  }
  // Here the answer always has the 68 bytes of the card's form: 4 zero bytes, then r, then s.
  records::FillEccSignature(records::EccSignatureBlobOut(pSignature, records::kEccSignatureBlobSize),
                            answer);
  KIV_LOG_DEBUG("Kiv_ExtECCSign end.", 0);
  return SAR_OK;
}

// The record's r and s are rebuilt into an ECDSA_SIG, DER-encoded, and checked by OpenSSL against
// the 32-byte digest. A mismatch and an internal error both give SAR_FAIL.
std::uint32_t Kiv_ExtECCVerify(const std::uint8_t* pPubKey, const std::uint8_t* pbData,
                               std::uint32_t ulDataLen, const std::uint8_t* pSignature) {
  KIV_LOG_DEBUG("Kiv_ExtECCVerify begin.", ulDataLen);
  if (ecc::MissingArgument("Kiv_ExtECCVerify", {{pPubKey, "pPubKey"},
                                                {pbData, "pbData"},
                                                {pSignature, "pSignature"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen != kValueSize) return ecc::TooLong("Kiv_ExtECCVerify. ulDataLen", ulDataLen);
  const Pkey key = PublicKey(ecc::PublicBlob(pPubKey));
  if (!key) {
    KIV_LOG_ERROR("Kiv_ExtECCVerify. PubKey", 0);
    return SAR_INVALIDPARAMERR;
  }
  const records::EccSignature rs = records::EccSignatureOf(ecc::SignatureBlob(pSignature));
  Signature sig(ECDSA_SIG_new());
  // Each value is read as 32 big-endian bytes.
  BIGNUM* r = BN_bin2bn(rs.r.data(), kValueSize, nullptr);
  BIGNUM* s = BN_bin2bn(rs.s.data(), kValueSize, nullptr);
  // On success, ECDSA_SIG_set0 takes ownership of r and s, so they are freed here only on failure.
  // BN_free on null does nothing.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    KIV_LOG_ERROR("Kiv_ExtECCVerify->ECDSA_SIG_set0", 0);
    return SAR_FAIL;
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  // The buffer is owned before derLen is checked, so it is freed on every path below.
  const std::unique_ptr<unsigned char, OpensslFree> derOwner(der);
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (derLen <= 0 || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLen), pbData, ulDataLen) != 1) {
    KIV_LOG_ERROR("Kiv_ExtECCVerify->EVP_PKEY_verify", 0);
    return SAR_FAIL;
  }
  KIV_LOG_DEBUG("Kiv_ExtECCVerify end.", 0);
  return SAR_OK;
}
