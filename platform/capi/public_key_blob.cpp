// PUBLICKEYBLOB <-> DER SubjectPublicKeyInfo.
#include "public_key_blob.h"

#include "blob_bytes.h"

#include "velk/openssl_owner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <string>

namespace velk::capi {
namespace {

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_free>;
using ParamBldPtr = OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamsPtr = OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// The BLOBHEADER is eight bytes (type, version, two zero bytes, then the 32-bit algorithm id), so
// the magic is read at this offset.
constexpr std::size_t kHeaderSize = 8;
// Header, magic, bit length and exponent take 8 + 4 + 4 + 4 = 20 bytes before the modulus. The
// same value is the smallest blob SpkiFromPublicKeyBlob reads, which keeps its reads at offsets 8,
// 12 and 16 in range.
constexpr std::size_t kRsaFixedSize = 20;
// The 20 bytes of header and fields, plus X and Y of 32 bytes each: 20 + 64 = 84.
constexpr std::size_t kSm2BlobSize = 84;
constexpr std::size_t kCoordinateSize = 32;

void WriteHeader(Bytes& out, ALG_ID alg) {
  out.insert(out.end(), {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0});
  WriteLe32(out, alg);
}

// Two passes of i2d_PUBKEY: the first, with no buffer, gives the DER length, and the second writes
// and must produce that same length or the result is dropped.
std::optional<Bytes> Encode(const EVP_PKEY* key) {
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) return std::nullopt;
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != size) return std::nullopt;
  return der;
}

// Returns null if building the parameters, creating the context or the import fails; the key is
// imported with the public-key selection only.
PkeyPtr FromParams(const char* type, OSSL_PARAM_BLD* builder) {
  ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return PkeyPtr(key);
}

// Example: a 2048-bit key has bits 2048, a 256-byte modulus and a blob of exactly 20 + 256 = 276
// bytes. A blob one byte longer or shorter, or bits not a multiple of 8, is refused.
std::optional<Bytes> RsaSpki(std::span<const std::uint8_t> blob) {
  const std::uint32_t bits = ReadLe32(blob, 12);
  const std::uint32_t exponent = ReadLe32(blob, 16);
  if (bits == 0 || bits % 8 != 0 || bits > 16384 || blob.size() != kRsaFixedSize + bits / 8 ||
      exponent == 0)
    return std::nullopt;
  Bytes modulus(blob.begin() + kRsaFixedSize, blob.end());
  // The blob holds the modulus little-endian while BN_bin2bn reads big-endian, hence the reversal.
  std::reverse(modulus.begin(), modulus.end());
  // The int cast holds because bits of at most 16384 cap the modulus at 2048 bytes.
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_new());
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  // OpenSSL builds a key of a zero modulus, which then has no size and
  // exports nothing: no key.
  if (!n || BN_is_zero(n.get()) || !e || !builder || BN_set_word(e.get(), exponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return std::nullopt;
  const PkeyPtr key = FromParams("RSA", builder.get());
  return key ? Encode(key.get()) : std::nullopt;
}

// Only the coordinate length at offset 12 is checked; the field at offset 16 is not read.
std::optional<Bytes> Sm2Spki(std::span<const std::uint8_t> blob) {
  if (blob.size() != kSm2BlobSize || ReadLe32(blob, 12) != kCoordinateSize) return std::nullopt;
  // X and Y, already big-endian in the blob, follow a 0x04 prefix to form the 65-byte uncompressed
  // point.
  Bytes point{0x04};
  point.insert(point.end(), blob.begin() + 20, blob.end());
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return std::nullopt;
  const PkeyPtr key = FromParams("SM2", builder.get());
  return key ? Encode(key.get()) : std::nullopt;
}

// The big-endian value of a key parameter, left-padded to `size` bytes.
std::optional<Bytes> BnParam(const EVP_PKEY* key, const char* name, std::size_t size) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return std::nullopt;
  const BnPtr value(raw);
  // A value wider than the field is refused rather than cut; an RSA exponent above 32 bits, for
  // example, cannot fit the blob's 4-byte exponent.
  if (static_cast<std::size_t>(BN_num_bytes(value.get())) > size) return std::nullopt;
  Bytes out(size);
  // BN_bn2binpad left-pads with zeros: exponent 65537 fills 3 bytes and becomes 00 01 00 01 in a
  // 4-byte field.
  if (BN_bn2binpad(value.get(), out.data(), static_cast<int>(size)) < 0) return std::nullopt;
  return out;
}

// Accepts a key typed SM2, or an EC key whose group name is "SM2". A group name that doesn't fit
// the 64-byte buffer makes the fetch fail and the answer false.
bool IsSm2(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &length) == 1 &&
         std::string(group) == "SM2";
}

}  // namespace

// Only the type byte of the header is checked, not the version or algorithm id. The magic alone
// picks the layout, and each layout parser then demands its exact size.
std::optional<Bytes> SpkiFromPublicKeyBlob(std::span<const std::uint8_t> blob) {
  if (blob.size() < kRsaFixedSize || blob[0] != PUBLICKEYBLOB) return std::nullopt;
  const std::uint32_t magic = ReadLe32(blob, kHeaderSize);
  if (magic == RSA1_MAGIC) return RsaSpki(blob);
  if (magic == ECC1_MAGIC) return Sm2Spki(blob);
  return std::nullopt;
}

std::optional<Bytes> PublicKeyBlobFromSpki(std::span<const std::uint8_t> der) {
  // Empty input and input above INT_MAX bytes are refused before the length is handed to
  // d2i_PUBKEY as a long.
  if (der.empty() || der.size() > INT_MAX) return std::nullopt;
  const unsigned char* p = der.data();
  const PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY advances p past what it parsed, so any bytes trailing the SubjectPublicKeyInfo make
  // the input refused.
  if (!key || p != der.data() + der.size()) return std::nullopt;
  Bytes blob;
  if (EVP_PKEY_is_a(key.get(), "RSA")) {
    const int bits = EVP_PKEY_get_bits(key.get());
    // The same 16384-bit ceiling as RsaSpki, so every RSA blob made here can be read back there.
    if (bits <= 0 || bits > 16384) return std::nullopt;
    // Rounds up to whole bytes: a 1023-bit modulus gives 128 bytes and a blob bit length of 1024.
    const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
    std::optional<Bytes> modulus = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N, bytes);
    std::optional<Bytes> exponent = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
    if (!modulus || !exponent) return std::nullopt;
    WriteHeader(blob, CALG_RSA_KEYX);
    WriteLe32(blob, RSA1_MAGIC);
    WriteLe32(blob, static_cast<std::uint32_t>(bytes * 8));
    // BnParam gave the exponent as four big-endian bytes; they are reassembled into a number so
    // that WriteLe32 stores it little-endian, as RsaSpki reads it.
    WriteLe32(blob, std::uint32_t{(*exponent)[0]} << 24 | std::uint32_t{(*exponent)[1]} << 16 |
                        std::uint32_t{(*exponent)[2]} << 8 | (*exponent)[3]);
    // Reverse iterators write the big-endian modulus little-endian.
    blob.insert(blob.end(), modulus->rbegin(), modulus->rend());
    return blob;
  }
  if (IsSm2(key.get())) {
    std::optional<Bytes> x = BnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, kCoordinateSize);
    std::optional<Bytes> y = BnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, kCoordinateSize);
    if (!x || !y) return std::nullopt;
    WriteHeader(blob, CALG_SM2_SIGN);
    WriteLe32(blob, ECC1_MAGIC);
    // The coordinate length, then a zero for the field at offset 16 that Sm2Spki skips. With X and
    // Y added, the blob is the 84 bytes Sm2Spki requires.
    WriteLe32(blob, kCoordinateSize);
    WriteLe32(blob, 0);
    blob.insert(blob.end(), x->begin(), x->end());
    blob.insert(blob.end(), y->begin(), y->end());
    return blob;
  }
  return std::nullopt;
}

}  // namespace velk::capi
