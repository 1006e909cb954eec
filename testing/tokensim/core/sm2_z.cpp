/*
 * Computes the SM2 Z value. It reads the curve parameters a and b and the generator's coordinates
 * from OpenSSL's SM2 group, and checks that the given public point lies on that curve. It then
 * writes ENTL, the ID, those four numbers and the point into one buffer and hashes the buffer once
 * with SM3. Every OpenSSL object is held in an Owned pointer, so each early nullopt return frees
 * whatever was already allocated.
 */
#include "sm2_z.h"

#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "bytes.h"

namespace tokensim {

namespace {

// One deleter is overloaded for each OpenSSL type used here, so Owned<T> selects the matching free
// function by argument type.
struct OsslFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OsslFree>;

// ENTL is two bytes of bits.
constexpr std::size_t kIdMax = 0xFFFF / 8;

bool appendNumber(std::vector<std::uint8_t>& out, const BIGNUM* n) {
  // Each number is written as exactly 32 bytes, big-endian and left-padded with zeros; a value too
  // large for 32 bytes fails.
  std::uint8_t field[kSm2CoordinateSize];
  if (BN_bn2binpad(n, field, sizeof field) != static_cast<int>(sizeof field)) return false;
  out.insert(out.end(), field, field + sizeof field);
  return true;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> sm2Z(std::span<const std::uint8_t, kSm2CoordinateSize> x,
                                                 std::span<const std::uint8_t, kSm2CoordinateSize> y,
                                                 std::span<const std::uint8_t> id) {
  // kIdMax is 8191: 8191 bytes is 65528 bits, the largest multiple of 8 that fits the 16-bit ENTL,
  // while 8192 bytes would need 65536.
  if (id.size() > kIdMax) return std::nullopt;
  Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
  Owned<BN_CTX> ctx(BN_CTX_new());
  Owned<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  Owned<BIGNUM> px(BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr));
  Owned<BIGNUM> py(BN_bin2bn(y.data(), static_cast<int>(y.size()), nullptr));
  if (!group || !ctx || !p || !a || !b || !gx || !gy || !px || !py) return std::nullopt;
  Owned<EC_POINT> point(EC_POINT_new(group.get()));
  if (!point ||
      EC_POINT_set_affine_coordinates(group.get(), point.get(), px.get(), py.get(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1 ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(),
                                      gy.get(), ctx.get()) != 1) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> input;
  // ENTL counts bits; for example, a 16-byte ID gives 128, written as 00 80.
  ByteWriter(input).u16BE(static_cast<std::uint16_t>(id.size() * 8));
  input.insert(input.end(), id.begin(), id.end());
  if (!appendNumber(input, a.get()) || !appendNumber(input, b.get()) ||
      !appendNumber(input, gx.get()) || !appendNumber(input, gy.get())) {
    return std::nullopt;
  }
  input.insert(input.end(), x.begin(), x.end());
  input.insert(input.end(), y.begin(), y.end());

  std::array<std::uint8_t, 32> z{};
  unsigned int length = 0;
  Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), input.data(), input.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), z.data(), &length) != 1 || length != z.size()) {
    return std::nullopt;
  }
  return z;
}

}  // namespace tokensim
