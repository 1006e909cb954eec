// RSA key pairs <-> PRIVATEKEYBLOB and PUBLICKEYBLOB.
#include "private_key_blob.h"

#include "blob_bytes.h"
#include "public_key_blob.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

namespace velk::capi {
namespace {

using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Eight bytes of blob header (type, version, two reserved bytes, algorithm), then the magic, the
// bit length and the public exponent, four bytes each.
constexpr std::size_t kHeader = 20;
constexpr std::uint32_t kMaxBits = 16384;

// The parts of the private blob after the header, in blob order, with
// their sizes as a fraction of the modulus size (2: n, 1: n/2).
struct Part {
  const char* name;
  int halves;
};
// The order must match the blob layout, and both directions walk this table. The sizes add up to 9
// halves: 2 + 5 + 2.
constexpr std::array<Part, 7> kParts = {{{OSSL_PKEY_PARAM_RSA_N, 2},
                                         {OSSL_PKEY_PARAM_RSA_FACTOR1, 1},
                                         {OSSL_PKEY_PARAM_RSA_FACTOR2, 1},
                                         {OSSL_PKEY_PARAM_RSA_EXPONENT1, 1},
                                         {OSSL_PKEY_PARAM_RSA_EXPONENT2, 1},
                                         {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1},
                                         {OSSL_PKEY_PARAM_RSA_D, 2}}};

// The value of a key parameter, least significant byte first in `size`
// bytes; false when it does not fit.
bool AppendLittleEndian(const EVP_PKEY* key, const char* name, std::size_t size, SecretBytes& out) {
  // BN_bn2lebinpad fails on a value that needs more than size bytes, and pads a shorter value with
  // zeros.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  const BnPtr value(raw);
  const std::size_t at = out.size();
  // out grows before the write, so after a failure it holds a partial part; callers drop the blob
  // in that case.
  out.resize(at + size);
  return BN_bn2lebinpad(value.get(), out.data() + at, static_cast<int>(size)) ==
         static_cast<int>(size);
}

std::optional<std::uint32_t> PublicExponent(const EVP_PKEY* key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return std::nullopt;
  const BnPtr e(raw);
  // Zero is rejected, and an exponent wider than 32 bits would not fit the header's four bytes;
  // 65537 passes.
  if (BN_num_bits(e.get()) > 32 || BN_is_zero(e.get())) return std::nullopt;
  return static_cast<std::uint32_t>(BN_get_word(e.get()));
}

}  // namespace

std::optional<SecretBytes> PrivateKeyBlobFromKey(const EVP_PKEY* key, ALG_ID algorithm) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  const int bits = EVP_PKEY_get_bits(key);
  const std::optional<std::uint32_t> exponent = PublicExponent(key);
  // The multiple of 16 makes half a whole number of bytes.
  if (bits <= 0 || bits % 16 != 0 || static_cast<std::uint32_t>(bits) > kMaxBits || !exponent)
    return std::nullopt;
  // Example: 2048 bits gives half = 128. The modulus and private exponent take 256 bytes each, the
  // five other parts 128 bytes each, and the blob is 20 + 9 × 128 = 1172 bytes.
  const std::size_t half = static_cast<std::size_t>(bits) / 16;
  SecretBytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  blob.reserve(kHeader + 9 * half);
  WriteLe32(blob, algorithm);
  WriteLe32(blob, RSA2_MAGIC);
  WriteLe32(blob, static_cast<std::uint32_t>(bits));
  WriteLe32(blob, *exponent);
  for (const Part& part : kParts)
    if (!AppendLittleEndian(key, part.name, half * static_cast<std::size_t>(part.halves), blob))
      return std::nullopt;
  return blob;
}

PkeyPtr KeyFromPrivateKeyBlob(std::span<const std::uint8_t> blob, ALG_ID* algorithm) {
  // Only the type, the version and the RSA2 magic are checked; the reserved bytes and the
  // algorithm are not.
  if (blob.size() < kHeader || blob[0] != PRIVATEKEYBLOB || blob[1] != CUR_BLOB_VERSION ||
      ReadLe32(blob, 8) != RSA2_MAGIC)
    return nullptr;
  const std::uint32_t bits = ReadLe32(blob, 12);
  const std::uint32_t exponent = ReadLe32(blob, 16);
  // The exact size check keeps every part below inside the blob, and kMaxBits keeps the part sizes
  // well within int.
  if (bits == 0 || bits % 16 != 0 || bits > kMaxBits || exponent == 0 ||
      blob.size() != kHeader + 9 * std::size_t{bits} / 16)
    return nullptr;
  const std::size_t half = bits / 16;
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  BnPtr e(BN_new());
  if (!builder || !e || BN_set_word(e.get(), exponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  // The builder refers to the numbers until the parameters are made.
  std::vector<BnPtr> numbers;
  std::size_t at = kHeader;
  for (const Part& part : kParts) {
    const std::size_t size = half * static_cast<std::size_t>(part.halves);
    // Each part is read as a little-endian number of exactly its size, and at then moves to the
    // next part.
    BnPtr n(BN_lebin2bn(blob.data() + at, static_cast<int>(size), nullptr));
    at += size;
    if (!n || OSSL_PARAM_BLD_push_BN(builder.get(), part.name, n.get()) != 1) return nullptr;
    numbers.push_back(std::move(n));
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return nullptr;
  PkeyPtr key(raw);
  // A blob whose numbers do not belong together would sign wrongly.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The bit check also rejects a blob whose modulus has leading zero bytes and is therefore
  // shorter than its header says.
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1 ||
      EVP_PKEY_get_bits(key.get()) != static_cast<int>(bits))
    return nullptr;
  // The algorithm is written only for a key that passed every check.
  if (algorithm != nullptr) *algorithm = ReadLe32(blob, 4);
  return key;
}

std::optional<std::vector<std::uint8_t>> RsaPublicKeyBlobFromKey(const EVP_PKEY* key,
                                                                 ALG_ID algorithm) {
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return std::nullopt;
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != size) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> blob = PublicKeyBlobFromSpki(der);
  if (!blob) return std::nullopt;
  // Bytes 4 to 7 are overwritten with the requested algorithm, least significant byte first.
  for (int i = 0; i < 4; ++i) (*blob)[4 + i] = static_cast<std::uint8_t>(algorithm >> (8 * i));
  return blob;
}

PkeyPtr RsaKeyFromPublicKeyBlob(std::span<const std::uint8_t> blob, ALG_ID* algorithm) {
  // Only the RSA1 magic is checked here; the rest is left to SpkiFromPublicKeyBlob.
  if (blob.size() < kHeader || ReadLe32(blob, 8) != RSA1_MAGIC) return nullptr;
  const std::optional<std::vector<std::uint8_t>> der = SpkiFromPublicKeyBlob(blob);
  if (!der) return nullptr;
  const unsigned char* p = der->data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  // The algorithm is written only when the key parsed.
  if (key && algorithm != nullptr) *algorithm = ReadLe32(blob, 4);
  return key;
}

}  // namespace velk::capi
