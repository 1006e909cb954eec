/*
 * Decodes RSA and SM2 keys and X.509 certificates from DER or encoded points, and wraps public-key
 * encryption and decryption. The key decoders go through DecodeWhole, which refuses empty,
 * oversize or trailing-byte input. An EC key on the SM2 curve read from a certificate is rebuilt
 * as an SM2 key: EcPublicPoint extracts its point and Sm2PublicKeyFromPoint rebuilds it, then
 * checks that the point is valid. Encrypt and decrypt call OpenSSL twice: first to learn the
 * output size, then to fill a buffer of that size.
 */
#include "foundation/crypto/software_keys.h"

#include "foundation/crypto/sm2_policy.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace tessmoor {
namespace {

using OsslParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<OSSL_PARAM_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<OSSL_PARAM_BLD_free>>;

// 0x04 followed by two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr size_t kSm2PointSize = 65;

// The d2i calls read a DER object; trailing bytes make the input something
// else, so they are refused.
template <typename Decode>
EvpPkeyPtr DecodeWhole(std::span<const uint8_t> der, Decode decode) {
  // Lengths are capped at INT32_MAX before the cast to long.
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* p = der.data();
  EvpPkeyPtr key(decode(&p, static_cast<long>(der.size())));
  // d2i moves p to the end of what it decoded; anything left over means a null result.
  if (!key || p != der.data() + der.size()) return nullptr;
  return key;
}

EvpPkeyPtr Sm2FromEcKey(EVP_PKEY* ec) {
  // OpenSSL 3 has no alias type any more: an EC key on the SM2 curve is
  // rebuilt as an SM2 key from its point.
  return Sm2PublicKeyFromPoint(EcPublicPoint(ec));
}

bool OnSm2Curve(EVP_PKEY* key) {
  // A group name that does not fit in 64 bytes fails the get, so the key reads as not on the SM2
  // curve.
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
         std::string_view(group, len) == "SM2";
}

}  // namespace

EvpPkeyPtr RsaPublicKeyFromDer(std::span<const uint8_t> der) {
  return DecodeWhole(der, [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
}

EvpPkeyPtr RsaPrivateKeyFromDer(std::span<const uint8_t> der) {
  return DecodeWhole(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
}

EvpPkeyPtr Sm2PrivateKeyFromDer(std::span<const uint8_t> der) {
  InitializeOpenSsl();
  EvpPkeyPtr key =
      DecodeWhole(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_SM2, nullptr, p, n); });
  // The decoded key must also report itself as SM2; any other type is refused.
  if (!key || !IsSm2Key(key.get())) return nullptr;
  return key;
}

EvpPkeyPtr Sm2PublicKeyFromPoint(std::span<const uint8_t> point) {
  // Only the 65-byte uncompressed form is accepted. An empty point from a failed EcPublicPoint
  // ends here as null.
  if (point.size() != kSm2PointSize || point[0] != 0x04) return nullptr;
  InitializeOpenSsl();
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  // Ownership is taken before the check, so a failing check frees the key.
  EvpPkeyPtr owned(key);
  // fromdata does not check that the point lies on the curve.
  EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

X509Ptr DecodeCertificate(std::span<const uint8_t> der) {
  if (der.empty() || der.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* p = der.data();
  // Returns null for empty, oversize or undecodable input.
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

EvpPkeyPtr CertificatePublicKey(X509* cert) {
  if (cert == nullptr) return nullptr;
  InitializeOpenSsl();
  EvpPkeyPtr key(X509_get_pubkey(cert));
  // EC keys on the SM2 curve are rebuilt as SM2 keys, and a failed rebuild gives null. Every other
  // key is returned as decoded.
  if (key && EVP_PKEY_is_a(key.get(), "EC") == 1 && OnSm2Curve(key.get())) return Sm2FromEcKey(key.get());
  return key;
}

bool IsRsaKey(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1; }

bool IsEcOrSm2Key(const EVP_PKEY* key) { return key != nullptr && (EVP_PKEY_is_a(key, "EC") == 1 || IsSm2Key(key)); }

std::vector<uint8_t> RsaPublicKeyDer(EVP_PKEY* key) {
  if (!IsRsaKey(key)) return {};
  unsigned char* der = nullptr;
  const int len = i2d_PublicKey(key, &der);
  if (len <= 0) return {};
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> EcPublicPoint(EVP_PKEY* key) {
  if (!IsEcOrSm2Key(key)) return {};
  // 133 bytes is 1 + 2 × 66, room for an uncompressed point with 66-byte coordinates.
  std::vector<uint8_t> point(133);
  size_t len = 0;
  // The point as encoded: the key manager's keys are always uncompressed.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) != 1 ||
      len == 0 || point[0] != 0x04) {
    return {};
  }
  // The buffer is trimmed to the real encoding, e.g. 65 bytes for an SM2 point.
  point.resize(len);
  return point;
}

// The first EVP_PKEY_encrypt call, without a buffer, gives a size bound, and the second sets len
// to the actual length. out changes only on success.
bool PkeyEncrypt(EVP_PKEY* key, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  InitializeOpenSsl();
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) {
    return false;
  }
  std::vector<uint8_t> buf(len);
  if (EVP_PKEY_encrypt(ctx.get(), buf.data(), &len, in.data(), in.size()) != 1) return false;
  buf.resize(len);
  out = std::move(buf);
  return true;
}

bool PkeyDecrypt(EVP_PKEY* key, std::span<const uint8_t> in, SecureBytes& out) {
  InitializeOpenSsl();
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) {
    return false;
  }
  // The plaintext lives in SecureBytes, so its storage is wiped. shrink wipes the unused tail, out
  // receives a copy, and buf wipes itself when destroyed.
  SecureBytes buf(len);
  if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &len, in.data(), in.size()) != 1) return false;
  buf.shrink(len);
  out.assign(buf.span());
  return true;
}

}  // namespace tessmoor
