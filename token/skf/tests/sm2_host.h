// The host side of the SM2 tests: OpenSSL keys from and into the SKF
// records, the Z value and digest of GM/T 0003, and OpenSSL's DER forms of
// SM2 signatures and ciphertexts converted to and from the SKF records.
#pragma once

#include "skf/skf.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace skftest::sm2 {

using Bytes = std::vector<std::uint8_t>;

// Deleters so the OpenSSL objects below are released by unique_ptr; BnFree uses BN_clear_free,
// which zeroes a private scalar before freeing it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The identity used when a test names none. Its 16 bytes give ENTL = 128, encoded as 00 80 in
// SignedDigest.
inline constexpr std::string_view kDefaultId = "1234567812345678";

// SKF coordinate and scalar fields are 64 bytes with a 256-bit value right-aligned, so the value
// is the last 32 bytes.
inline Bytes Right32(const BYTE* field64) { return Bytes(field64 + 32, field64 + 64); }

// Left-pads to 32 big-endian bytes; for example, the value 0x0102 becomes 30 zero bytes followed
// by 01 02.
inline Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(32);
  BN_bn2binpad(bn, out.data(), 32);
  return out;
}

// A fresh OpenSSL SM2 key pair.
inline Pkey Generate() { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// X and Y of a key as an ECCPUBLICKEYBLOB.
inline ECCPUBLICKEYBLOB PublicBlobOf(EVP_PKEY* key) {
  // OpenSSL gives the public key as the 65-byte uncompressed point 04 || X || Y, hence the copies
  // from offsets 1 and 33.
  std::uint8_t point[65] = {};
  std::size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  std::memcpy(blob.XCoordinate + 32, point + 1, 32);
  std::memcpy(blob.YCoordinate + 32, point + 33, 32);
  return blob;
}

inline ECCPRIVATEKEYBLOB PrivateBlobOf(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  // Takes ownership of the BIGNUM that EVP_PKEY_get_bn_param allocated, so it is cleared and freed
  // on return.
  const Bn owner(d);
  ECCPRIVATEKEYBLOB blob{};
  blob.BitLen = 256;
  BN_bn2binpad(d, blob.PrivateKey + 32, 32);
  return blob;
}

// An OpenSSL key from an ECCPUBLICKEYBLOB (and the private key).
inline Pkey KeyOf(const ECCPUBLICKEYBLOB& pub, const ECCPRIVATEKEYBLOB* pri = nullptr) {
  Bytes point = {0x04};
  const Bytes x = Right32(pub.XCoordinate), y = Right32(pub.YCoordinate);
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  // Declared outside the branch because the builder refers to d until OSSL_PARAM_BLD_to_param
  // below, so d must live past that call.
  Bn d;
  if (pri != nullptr) {
    d.reset(BN_bin2bn(pri->PrivateKey + 32, 32, nullptr));
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, SN_sm2, nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  // Imports a key pair when a private scalar was pushed, otherwise only the public key.
  EVP_PKEY_fromdata(ctx.get(), &key, pri != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// The public point d*G of a private key, as an ECCPUBLICKEYBLOB.
inline ECCPUBLICKEYBLOB PublicOfPrivate(const ECCPRIVATEKEYBLOB& pri) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  const Bn d(BN_bin2bn(pri.PrivateKey + 32, 32, nullptr));
  EC_POINT* point = EC_POINT_new(group);
  // Passing d as the generator multiplier with no other point computes d*G.
  EC_POINT_mul(group, point, d.get(), nullptr, nullptr, nullptr);
  const Bn x(BN_new()), y(BN_new());
  EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  BN_bn2binpad(x.get(), blob.XCoordinate + 32, 32);
  BN_bn2binpad(y.get(), blob.YCoordinate + 32, 32);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  return blob;
}

inline Bytes Sm3(const Bytes& in) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), then
// e = SM3(Z || message): the digest a caller hands to the signing call.
inline Bytes SignedDigest(const ECCPUBLICKEYBLOB& pub, std::string_view id, const Bytes& message) {
  // The curve's a, b and generator coordinates come from OpenSSL's SM2 group and are hashed into Z
  // as 32-byte values.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  const Bn p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), gx.get(), gy.get(), nullptr);
  EC_GROUP_free(group);
  // ENTL is the ID's length in bits as two big-endian bytes; a 16-byte ID gives 128, which is 00
  // 80.
  const std::size_t entl = id.size() * 8;
  Bytes z = {static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
  z.insert(z.end(), id.begin(), id.end());
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
    const Bytes bytes = BnBytes(v);
    z.insert(z.end(), bytes.begin(), bytes.end());
  }
  for (const BYTE* field : {pub.XCoordinate, pub.YCoordinate}) {
    const Bytes bytes = Right32(field);
    z.insert(z.end(), bytes.begin(), bytes.end());
  }
  Bytes m = Sm3(z);
  m.insert(m.end(), message.begin(), message.end());
  return Sm3(m);
}

// ---- DER ----------------------------------------------------------------

inline void PutLength(Bytes& out, std::size_t n) {
  // DER length in short form below 128, otherwise 81 n or 82 hi lo; for example, 200 becomes 81 C8
  // and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
}
inline void PutTlv(Bytes& out, std::uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  PutLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}
// A positive INTEGER from a big-endian value.
inline Bytes IntegerValue(const Bytes& v) {
  // Strips leading zero bytes, then adds one 00 when the value is zero or its top bit is set, so
  // it stays positive. For example, 00 00 12 becomes 12, and 00 85 01 keeps a single leading 00.
  auto first = std::find_if(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; });
  Bytes out(first, v.end());
  if (out.empty() || (out[0] & 0x80) != 0) out.insert(out.begin(), 0x00);
  return out;
}
inline Bytes Sequence(const Bytes& content) {
  Bytes out;
  PutTlv(out, 0x30, content);
  return out;
}

// Reads one TLV at `pos`; its value.
inline Bytes TakeTlv(const Bytes& der, std::size_t& pos, std::uint8_t tag) {
  // Handles both short and long form lengths: the long form reads n & 0x7F further bytes
  // big-endian. pos ends just past the value, ready for the next TLV.
  EXPECT_EQ(der.at(pos), tag);
  ++pos;
  std::size_t n = der.at(pos++);
  if (n & 0x80) {
    const std::size_t count = n & 0x7F;
    n = 0;
    for (std::size_t i = 0; i < count; ++i) n = (n << 8) | der.at(pos++);
  }
  Bytes value(der.begin() + static_cast<std::ptrdiff_t>(pos),
              der.begin() + static_cast<std::ptrdiff_t>(pos + n));
  pos += n;
  return value;
}
inline Bytes Fixed32(const Bytes& integer) {
  Bytes v(integer);
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  Bytes out(32 - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// ECCSIGNATUREBLOB as the DER signature OpenSSL verifies.
inline Bytes SignatureDer(const ECCSIGNATUREBLOB& sig) {
  // Builds SEQUENCE { INTEGER r, INTEGER s } from the right halves of the SKF fields.
  Bytes content;
  PutTlv(content, 0x02, IntegerValue(Right32(sig.r)));
  PutTlv(content, 0x02, IntegerValue(Right32(sig.s)));
  return Sequence(content);
}

// ECCCIPHERBLOB (164 + CipherLen bytes at `blob`) as OpenSSL's DER SM2
// ciphertext: SEQUENCE { x, y, hash, cipher }.
inline Bytes CipherDer(const std::uint8_t* blob) {
  const auto* c = reinterpret_cast<const ECCCIPHERBLOB*>(blob);
  Bytes content;
  PutTlv(content, 0x02, IntegerValue(Right32(c->XCoordinate)));
  PutTlv(content, 0x02, IntegerValue(Right32(c->YCoordinate)));
  PutTlv(content, 0x04, Bytes(c->HASH, c->HASH + 32));
  // The cipher bytes follow the fixed part of the record at offset 164, and CipherLen gives their
  // count.
  PutTlv(content, 0x04, Bytes(blob + 164, blob + 164 + c->CipherLen));
  return Sequence(content);
}

// OpenSSL's DER SM2 ciphertext as an ECCCIPHERBLOB in a zeroed record of
// `recordSize` bytes (at least 164 + the cipher).
inline Bytes CipherRecord(const Bytes& der, std::size_t recordSize) {
  std::size_t pos = 0;
  // Takes the outer SEQUENCE's content, then parses its four fields from the start of that
  // content.
  const Bytes seq = TakeTlv(der, pos, 0x30);
  pos = 0;
  const Bytes x = Fixed32(TakeTlv(seq, pos, 0x02));
  const Bytes y = Fixed32(TakeTlv(seq, pos, 0x02));
  const Bytes hash = TakeTlv(seq, pos, 0x04);
  const Bytes cipher = TakeTlv(seq, pos, 0x04);
  // The record grows beyond recordSize when the cipher needs more room.
  Bytes record(std::max(recordSize, 164 + cipher.size()), 0);
  // X and Y go into the right halves of their 64-byte fields at 0 and 64, the hash goes to 128,
  // and CipherLen goes to 160.
  std::copy(x.begin(), x.end(), record.begin() + 32);
  std::copy(y.begin(), y.end(), record.begin() + 96);
  std::copy(hash.begin(), hash.end(), record.begin() + 128);
  const auto len = static_cast<std::uint32_t>(cipher.size());
  // Writes CipherLen least significant byte first; for example, 100 becomes 64 00 00 00.
  for (int i = 0; i < 4; ++i) record[160 + i] = static_cast<std::uint8_t>(len >> (8 * i));
  std::copy(cipher.begin(), cipher.end(), record.begin() + 164);
  return record;
}

inline Bytes Encrypt(EVP_PKEY* key, const Bytes& plain) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  EVP_PKEY_encrypt_init(ctx.get());
  // The first call with no output only asks for a size bound, and the resize after the real call
  // keeps the length actually written.
  EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size());
  Bytes out(len);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()), 1);
  out.resize(len);
  return out;
}

// Empty when OpenSSL refuses the ciphertext.
inline Bytes Decrypt(EVP_PKEY* key, const Bytes& der) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t len = 0;
  EVP_PKEY_decrypt_init(ctx.get());
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) return {};
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) return {};
  out.resize(len);
  return out;
}

// OpenSSL's verdict on a signature of the digest e as it is.
inline bool VerifyDigest(EVP_PKEY* key, const Bytes& e, const ECCSIGNATUREBLOB& sig) {
  const Bytes der = SignatureDer(sig);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Checks e as the finished digest; no Z value or hashing is applied here, unlike VerifyMessage.
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// OpenSSL's verdict on a signature of the message, SM3 with the Z value of
// the identity.
inline bool VerifyMessage(EVP_PKEY* key, std::string_view id, const Bytes& message,
                          const ECCSIGNATUREBLOB& sig) {
  const Bytes der = SignatureDer(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The ID is set on a context that the digest context then uses, so DigestVerifyInit hashes Z
  // from this ID before the message. pctx stays owned by its unique_ptr and is freed after md.
  EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, pctx.get());
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace skftest::sm2
