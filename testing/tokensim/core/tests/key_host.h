// The host's side of the public-key commands: command builders, and the
// expected results computed here with OpenSSL alone (not with the card's
// code): RSA keys and PKCS#1 operations, SM2 keys, signatures and the DER
// form of SM2 ciphertexts, and the SM2 key exchange on OpenSSL's point
// arithmetic with its X9.63 KDF over SM3.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>

#include "velk/openssl_owner.h"

#include "cipher_host.h"

namespace tokensim::test {

// Supplies the host half of the public-key tests: builders that lay out each key command's data,
// and reference results from OpenSSL to check the card's answers against. OpenSSL objects are held
// by unique_ptr aliases over velk's deleter, so every early return frees them. RSA keys move
// between OpenSSL and the card's layouts through bnParam (fixed-width big-endian numbers), rpubOf
// and rsaPrivateBlob. SM2 signatures convert between the card's 64-byte r||s and DER through
// sigDer and sm2SignDigest, and ciphertexts between Sm2Parts and DER. hostExchangeKey recomputes
// the SM2 key exchange, and KeyTest adds a verified user and one container to TokenTest.
template <auto Free>
using OsslFree = velk::OpenSslDeleter<Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<&EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<&BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OsslFree<&BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OsslFree<&EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OsslFree<&EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OsslFree<&OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OsslFree<&OSSL_PARAM_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, OsslFree<&ECDSA_SIG_free>>;

// exportPublicKey maps signing to P1 0 and exchange to P1 1 from its own bool.
inline constexpr std::uint8_t kSigning = 1;
inline constexpr std::uint8_t kExchange = 0;
inline constexpr std::uint32_t kSgdSm2_3 = 0x00020400;

// Big-endian, unlike le16 and le32; only the low 16 bits of v are kept.
inline Bytes be16(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// A slice past the end fails the test and gives an empty result, so a short card answer is never
// read past its end.
inline Bytes slice(const Bytes& b, std::size_t offset, std::size_t n) {
  EXPECT_LE(offset + n, b.size());
  if (offset + n > b.size()) return {};
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// ---- Commands -------------------------------------------------------------

inline Bytes genExtRsaKey(std::uint16_t bits) {
  // Le is 580 for 1024 bits and 1156 for any other size.
  return ext4(0x80, 0x52, 0, 0, be16(bits), static_cast<std::uint16_t>(bits == 1024 ? 580 : 1156));
}
inline Bytes genRsaKeyPair(const Bytes& ref4, std::uint16_t bits) {
  // Le is the modulus length plus four, e.g. 260 for 2048 bits.
  return ext4(0x80, 0x54, 0, 0, cat({ref4, be16(bits)}), static_cast<std::uint16_t>(bits / 8 + 4));
}
inline Bytes genRsaKeyPairEx(const Bytes& ref4, std::uint8_t spec, std::uint16_t bits) {
  return ext4(0x80, 0xF6, 0, spec, cat({ref4, be16(bits)}),
              static_cast<std::uint16_t>(bits / 8 + 4));
}
inline Bytes importRsaKeyPair(const Bytes& ref4, std::uint32_t symmAlg, const Bytes& wrapped,
                              const Bytes& enciphered) {
  // Data order: Ref4, the algorithm id, the wrapped length and bytes, four zero bytes, then the
  // enciphered length and bytes; all lengths are 32-bit little-endian.
  return ext3(0x80, 0x56, 0, 0,
              cat({ref4, le32(symmAlg), le32(static_cast<std::uint32_t>(wrapped.size())), wrapped,
                   Bytes(4, 0), le32(static_cast<std::uint32_t>(enciphered.size())), enciphered}));
}
inline Bytes importRsaKeyPairEx(const Bytes& ref4, std::uint8_t spec, const Bytes& blob) {
  return ext3(0x80, 0xF1, 0, spec, cat({ref4, blob}));
}
inline Bytes rsaSignData(const Bytes& ref4, const Bytes& data) {
  return ext4(0x80, 0x58, 2, 2, cat({ref4, data}), 0);
}
inline Bytes rsaVerify(const Bytes& rpub, const Bytes& data, const Bytes& sig) {
  return ext3(0x80, 0x5E, 2, 2,
              cat({rpub, le32(static_cast<std::uint32_t>(data.size())), data,
                   le32(static_cast<std::uint32_t>(sig.size())), sig}));
}
inline Bytes rsaExportSessionKey(const Bytes& ref4, std::uint32_t algId, const Bytes& rpub) {
  return ext4(0x80, 0x5A, 0, 0, cat({ref4, le32(algId), rpub}), 0);
}
// Le comes from the caller, where most builders here send 0.
inline Bytes extRsaPubOp(const Bytes& rpub, const Bytes& input, std::uint16_t le) {
  return ext4(0x80, 0x60, 0, 0, cat({rpub, le32(static_cast<std::uint32_t>(input.size())), input}),
              le);
}
inline Bytes extRsaPriOp(std::uint32_t bits, const Bytes& crt, const Bytes& input) {
  return ext4(0x80, 0x62, 0, 0,
              cat({le32(bits), crt, le32(static_cast<std::uint32_t>(input.size())), input}), 0);
}
inline Bytes rsaPriDecrypt(const Bytes& ref4, std::uint8_t spec, const Bytes& input,
                           std::uint16_t le) {
  return ext4(0x80, 0xF3, 0, spec, cat({ref4, input}), le);
}
// The bit length is always 256.
inline Bytes genEccKeyPair(const Bytes& ref4) {
  return ext4(0x80, 0x70, 0, 0, cat({ref4, le32(256)}), 64);
}
inline Bytes genEccKeyPairEx(const Bytes& ref4, std::uint8_t spec) {
  return ext4(0x80, 0xF7, 0, spec, cat({ref4, le32(256)}), 64);
}
inline Bytes geneExtEccKey() { return ext4(0x80, 0xF5, 0, 0, {}, 0); }
inline Bytes importEccKeyPairEx(const Bytes& ref4, std::uint8_t spec, const Bytes& epub,
                                const Bytes& d) {
  return ext3(0x80, 0xF2, 0, spec, cat({ref4, epub, d}));
}
inline Bytes eccSignData(const Bytes& ref4, const Bytes& digest) {
  return ext4(0x80, 0x74, 2, 0, cat({ref4, digest}), 0);
}
inline Bytes eccVerify(const Bytes& epub, const Bytes& digest, const Bytes& rs) {
  return ext3(0x80, 0x76, 0, 0,
              cat({epub, le32(static_cast<std::uint32_t>(digest.size())), digest, rs}));
}
inline Bytes eccExportSessionKey(const Bytes& ref4, const Bytes& epub, std::uint32_t algId) {
  return ext4(0x80, 0x78, 0, 0, cat({ref4, epub, le32(algId)}), 0);
}
inline Bytes extEccEncrypt(const Bytes& epub, const Bytes& plain) {
  return ext4(0x80, 0x7A, 0, 0, cat({epub, le32(static_cast<std::uint32_t>(plain.size())), plain}),
              0);
}
inline Bytes agreementData(const Bytes& ref4, std::uint32_t algId) {
  return ext4(0x80, 0x82, 0, 0, cat({ref4, le32(algId)}), 0);
}
// The other side's two public keys and ID, then the own ID.
inline Bytes agreementKeyCommand(std::uint8_t ins, const Bytes& ref4, std::uint32_t algId,
                                 const Bytes& peerPub, const Bytes& peerTemp, const Bytes& peerId,
                                 const Bytes& ownId) {
  // Only INS 86 gets Le 4; every other INS gets 0. peerPub and peerTemp go in as given, with no
  // length fields.
  return ext4(
      0x80, ins, 0, 0,
      cat({ref4, le32(algId), peerPub, peerTemp, le32(static_cast<std::uint32_t>(peerId.size())),
           peerId, le32(static_cast<std::uint32_t>(ownId.size())), ownId}),
      ins == 0x86 ? 4 : 0);
}
inline Bytes exportPublicKey(const Bytes& ref4, bool signing) {
  return ext4(0x80, 0x88, signing ? 0 : 1, 0, ref4, 0);
}
inline Bytes importSessionKey(const Bytes& ref4, std::uint32_t algId, std::uint32_t wrappedLength,
                              const Bytes& wrappedForm) {
  // wrappedLength is sent as given; it is not derived from wrappedForm.
  return ext4(0x80, 0xA0, 0, 0, cat({ref4, le32(algId), le32(wrappedLength), wrappedForm}), 2);
}

// ---- RSA ------------------------------------------------------------------

inline PkeyPtr pkeyFromParams(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  // Builds the parameter list, then a key of `type` from it. On any failure the test fails and a
  // null key is returned.
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_TRUE(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) == 1);
  return PkeyPtr(raw);
}

inline PkeyPtr rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  // Both numbers are unsigned big-endian bytes; leading zeros do not change their values.
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), 1);
  EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), 1);
  return pkeyFromParams("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

inline PkeyPtr rsaGenerate(unsigned bits) {
  // The key uses OpenSSL's default public exponent.
  return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

// A number of a key, big-endian in `width` bytes.
inline Bytes bnParam(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  // OpenSSL hands back a new BIGNUM, which v then frees.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1);
  BnPtr v(raw);
  Bytes out(width);
  // BN_bn2binpad fills with zeros on the left up to `width`. A number wider than `width` makes it
  // return -1, so the expectation fails.
  EXPECT_EQ(BN_bn2binpad(v.get(), out.data(), static_cast<int>(width)), static_cast<int>(width));
  return out;
}

// RPub: BitLen (4, little-endian), modulus, exponent (4).
inline Bytes rpubOf(const EVP_PKEY* key) {
  // The modulus field is bits / 8 bytes: 1024 bits give 128 bytes, and the whole RPub is 4 + 128 +
  // 4 = 136. The exponent 65537 becomes 00 01 00 01.
  const unsigned bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
  return cat({le32(bits), bnParam(key, OSSL_PKEY_PARAM_RSA_N, bits / 8),
              bnParam(key, OSSL_PKEY_PARAM_RSA_E, 4)});
}

// One EVP operation with a padding mode; nullopt when OpenSSL refuses.
inline std::optional<Bytes> rsaOp(EVP_PKEY* key, bool encryptSide, bool privateSide, int padding,
                                  const Bytes& in) {
  // The four combinations of the two flags select sign, encrypt, decrypt or verify-recover, each
  // with its matching init function.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
  using Init = int (*)(EVP_PKEY_CTX*);
  // encrypt side with the private key is a signature (block type 1).
  Init init = encryptSide ? (privateSide ? &EVP_PKEY_sign_init : &EVP_PKEY_encrypt_init)
                          : (privateSide ? &EVP_PKEY_decrypt_init : &EVP_PKEY_verify_recover_init);
  Op op = encryptSide ? (privateSide ? &EVP_PKEY_sign : &EVP_PKEY_encrypt)
                      : (privateSide ? &EVP_PKEY_decrypt : &EVP_PKEY_verify_recover);
  // The first call, with no output buffer, asks for the largest result size. The second call does
  // the work and may write fewer bytes, so the result is resized.
  size_t size = 0;
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
      op(ctx.get(), nullptr, &size, in.data(), in.size()) != 1) {
    return std::nullopt;
  }
  Bytes out(size);
  if (op(ctx.get(), out.data(), &size, in.data(), in.size()) != 1) return std::nullopt;
  out.resize(size);
  return out;
}

// The DER DigestInfo of SHA-256 (RFC 8017, 9.2) and the digest.
inline Bytes sha256DigestInfo(const Bytes& message) {
  // The prefix is followed by the 32-byte SHA-256 of the message, which is the input that rsaOp
  // signs with block type 1.
  return cat(
      {fromHex("3031300d060960864801650304020105000420"), opensslDigest(EVP_sha256(), message)});
}

// A standard PKCS#1 v1.5 SHA-256 signature check of a message.
inline bool verifySha256Pkcs1(EVP_PKEY* key, const Bytes& message, const Bytes& sig) {
  std::unique_ptr<EVP_MD_CTX, OsslFree<&EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md's context, so it is not freed separately; the padding is set on it after
  // init.
  return md && EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// RSAPRIVATEKEYBLOBEX of a key: BitLen, then each number right-aligned in
// its 256- or 128-byte field.
inline Bytes rsaPrivateBlob(const EVP_PKEY* key) {
  const unsigned bits = static_cast<unsigned>(EVP_PKEY_get_bits(key));
  // The widths do not follow the key size, so a 1024-bit modulus still fills 256 bytes with
  // leading zeros. The blob is always 4 + 256 + 4 + 256 + 5 × 128 = 1160 bytes.
  return cat({le32(bits), bnParam(key, OSSL_PKEY_PARAM_RSA_N, 256),
              bnParam(key, OSSL_PKEY_PARAM_RSA_E, 4), bnParam(key, OSSL_PKEY_PARAM_RSA_D, 256),
              bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 128),
              bnParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 128),
              bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128),
              bnParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128),
              bnParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128)});
}

// PKCS#1 RSAPrivateKey DER.
inline Bytes privateKeyDer(EVP_PKEY* key) {
  // The first i2d call only measures; the second writes the DER and advances out.
  Bytes der(static_cast<std::size_t>(i2d_PrivateKey(key, nullptr)));
  unsigned char* out = der.data();
  EXPECT_EQ(i2d_PrivateKey(key, &out), static_cast<int>(der.size()));
  return der;
}

// ---- SM2 ------------------------------------------------------------------

struct Sm2Host {
  // Each of x, y and d is a 32-byte big-endian copy of the key's number.
  PkeyPtr key;
  Bytes x, y, d;
  // EPub: BitLen (4, little-endian, 256), X, Y.
  Bytes epub() const { return cat({le32(256), x, y}); }
};

inline Sm2Host sm2Generate() {
  Sm2Host h;
  // A failed generation fails the test here, and bnParam then fails on each field.
  h.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  EXPECT_TRUE(h.key);
  h.x = bnParam(h.key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32);
  h.y = bnParam(h.key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32);
  h.d = bnParam(h.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  return h;
}

inline PkeyPtr sm2PublicKey(const Bytes& x, const Bytes& y) {
  // OpenSSL takes the public key as an uncompressed point: 04, then X and Y.
  const Bytes octets = cat({Bytes{0x04}, x, y});
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  EXPECT_EQ(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0), 1);
  EXPECT_EQ(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(),
                                             octets.size()),
            1);
  return pkeyFromParams("SM2", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

// rs holds r and then s, each 32 bytes big-endian. ECDSA_SIG_set0 takes ownership of both new
// numbers, and the DER is measured and then written.
inline Bytes sigDer(const Bytes& rs) {
  SigPtr sig(ECDSA_SIG_new());
  EXPECT_EQ(ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr),
                           BN_bin2bn(rs.data() + 32, 32, nullptr)),
            1);
  Bytes der(static_cast<std::size_t>(i2d_ECDSA_SIG(sig.get(), nullptr)));
  unsigned char* out = der.data();
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// SM2 verification of a 32-byte value taken as the digest e, as given.
inline bool sm2VerifyDigest(EVP_PKEY* key, const Bytes& digest, const Bytes& rs) {
  // There is no Z value and no hashing: EVP_PKEY_verify checks the 32 bytes directly as e.
  const Bytes der = sigDer(rs);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// The standard SM2 signature check of a message: e = SM3(Z || message).
inline bool sm2VerifyMessage(EVP_PKEY* key, const Bytes& id, const Bytes& message,
                             const Bytes& rs) {
  const Bytes der = sigDer(rs);
  std::unique_ptr<EVP_MD_CTX, OsslFree<&EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The id is set on the key context, and the context is attached to md so that DigestVerifyInit,
  // given a null pctx, uses it to compute Z.
  if (!md || !pctx ||
      EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), static_cast<int>(id.size())) != 1) {
    return false;
  }
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

inline Bytes sm2SignDigest(EVP_PKEY* key, const Bytes& digest) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t size = 0;
  EXPECT_TRUE(ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
              EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) == 1);
  Bytes der(size);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()), 1);
  // OpenSSL's DER signature is parsed back, and r and s are each left-padded to 32 bytes, giving
  // the card's 64-byte form.
  const unsigned char* p = der.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  Bytes rs(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32);
  return rs;
}

// An SM2 ciphertext in parts: C1 = (x, y), C3 = hash, C2 = cipher.
struct Sm2Parts {
  // x, y and hash are 32 bytes each; cipher is as long as the plaintext.
  Bytes x, y, hash, cipher;
  // ECiph in command data: X, Y, HASH, CipherLen (4, little-endian), cipher.
  Bytes commandForm() const {
    return cat({x, y, hash, le32(static_cast<std::uint32_t>(cipher.size())), cipher});
  }
};

// ECCPriDecrypt: Ref4, X, Y, HASH, CipherLen (4), the 512-byte cipher area
// (C2, then `filler`); Lc 0268, Le CipherLen.
inline Bytes eccPriDecrypt(const Bytes& ref4, std::uint8_t spec, const Sm2Parts& p,
                           std::uint8_t filler = 0) {
  // Lc 0268 is 616: 4 bytes of Ref4, 96 for X, Y and HASH, 4 for CipherLen and 512 for the area.
  // filler fills the area after C2, while CipherLen and Le count only C2.
  Bytes area = p.cipher;
  area.resize(512, filler);
  return ext4(
      0x80, 0xF4, 0, spec,
      cat({ref4, p.x, p.y, p.hash, le32(static_cast<std::uint32_t>(p.cipher.size())), area}),
      static_cast<std::uint16_t>(p.cipher.size()));
}

// OpenSSL's form: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
inline Bytes sm2PartsToDer(const Sm2Parts& p) {
  using TypeStack = std::unique_ptr<STACK_OF(ASN1_TYPE), decltype([](STACK_OF(ASN1_TYPE) * s) {
                                      sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
                                    })>;
  // Each element is an ASN1_TYPE owned by the stack, so the stack's deleter frees them all. BnPtr
  // frees each temporary number after BN_to_ASN1_INTEGER has made its own integer from it.
  TypeStack seq(sk_ASN1_TYPE_new_null());
  for (const Bytes* coordinate : {&p.x, &p.y}) {
    BnPtr bn(BN_bin2bn(coordinate->data(), static_cast<int>(coordinate->size()), nullptr));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
    sk_ASN1_TYPE_push(seq.get(), t);
  }
  for (const Bytes* octets : {&p.hash, &p.cipher}) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, octets->data(), static_cast<int>(octets->size()));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    sk_ASN1_TYPE_push(seq.get(), t);
  }
  // Given a null buffer, i2d allocates the DER, which is copied out and then freed with
  // OPENSSL_free; a failed encoding gives an empty result.
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

inline Sm2Parts sm2PartsFromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  Sm2Parts parts;
  // Any shape other than four elements fails the test and returns empty parts.
  EXPECT_TRUE(seq != nullptr && sk_ASN1_TYPE_num(seq) == 4);
  if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4) return parts;
  for (int i = 0; i < 2; ++i) {
    BnPtr bn(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr));
    Bytes& out = i == 0 ? parts.x : parts.y;
    // Coordinates are left-padded to 32 bytes, because DER integers drop leading zeros.
    out.resize(32);
    BN_bn2binpad(bn.get(), out.data(), 32);
  }
  for (int i = 2; i < 4; ++i) {
    const ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq, i)->value.octet_string;
    Bytes& out = i == 2 ? parts.hash : parts.cipher;
    out.assign(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return parts;
}

inline Sm2Parts sm2Encrypt(EVP_PKEY* key, const Bytes& plain) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t size = 0;
  EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) == 1);
  Bytes der(size);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &size, plain.data(), plain.size()), 1);
  der.resize(size);
  // OpenSSL answers in DER, which is split here into the card's parts.
  return sm2PartsFromDer(der);
}

inline std::optional<Bytes> sm2Decrypt(EVP_PKEY* key, const Sm2Parts& parts) {
  const Bytes der = sm2PartsToDer(parts);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t size = 0;
  // Returns nullopt when OpenSSL refuses the ciphertext.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, der.data(), der.size()) != 1) {
    return std::nullopt;
  }
  Bytes out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, der.data(), der.size()) != 1)
    return std::nullopt;
  out.resize(size);
  return out;
}

// The card's ciphertext answer: 00 00 01 00, X, Y, HASH, CipherLen (4,
// big-endian), cipher.
inline Sm2Parts partsOfAnswer(const Bytes& a) {
  // 104 bytes cover the header, X, Y, HASH and the length; slice then checks that the cipher fits
  // in the rest.
  EXPECT_GE(a.size(), 104u);
  if (a.size() < 104) return {};
  // be32(256) is the 00 00 01 00 header.
  EXPECT_EQ(slice(a, 0, 4), be32(256));
  // Unlike commandForm, CipherLen here is big-endian, in bytes 100 to 103.
  const std::size_t length = (std::size_t{a[100]} << 24) | (std::size_t{a[101]} << 16) |
                             (std::size_t{a[102]} << 8) | a[103];
  return {slice(a, 4, 32), slice(a, 36, 32), slice(a, 68, 32), slice(a, 104, length)};
}

// ---- SM2 key exchange, host side -------------------------------------------

// K = KDF(xV || yV || ZA || ZB) with V = (d + x̄own·r)(P + x̄peer·R),
// x̄ = 2^127 + (x mod 2^127); the KDF is OpenSSL's X9.63 KDF over SM3.
inline Bytes hostExchangeKey(const Bytes& d, const Bytes& r, const Bytes& peerX, const Bytes& peerY,
                             const Bytes& peerTempX, const Bytes& peerTempY, const Bytes& zA,
                             const Bytes& zB, std::size_t length) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnCtxPtr ctx(BN_CTX_new());
  const auto bn = [](const Bytes& b) {
    return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  };
  // BN_mask_bits keeps the low 127 bits, and BN_set_bit then adds 2^127.
  const auto xBar = [&](const Bytes& x) {
    auto v = bn(x);
    BN_mask_bits(v.get(), 127);
    BN_set_bit(v.get(), 127);
    return v;
  };
  const auto point = [&](const Bytes& x, const Bytes& y) {
    EcPointPtr p(EC_POINT_new(group.get()));
    EXPECT_EQ(
        EC_POINT_set_affine_coordinates(group.get(), p.get(), bn(x).get(), bn(y).get(), ctx.get()),
        1);
    return p;
  };
  // The own temporary public key's x.
  EcPointPtr ownTemp(EC_POINT_new(group.get()));
  BnPtr ownTempX(BN_new());
  // The own temporary point R = r·G is computed only to get its x for x̄own.
  EC_POINT_mul(group.get(), ownTemp.get(), bn(r).get(), nullptr, nullptr, ctx.get());
  EC_POINT_get_affine_coordinates(group.get(), ownTemp.get(), ownTempX.get(), nullptr, ctx.get());
  Bytes ownX(32);
  BN_bn2binpad(ownTempX.get(), ownX.data(), 32);

  BnPtr t(BN_new());
  // t = (d + x̄own·r) mod n, where n is the group order.
  BN_mod_mul(t.get(), xBar(ownX).get(), bn(r).get(), EC_GROUP_get0_order(group.get()), ctx.get());
  BN_mod_add(t.get(), t.get(), bn(d).get(), EC_GROUP_get0_order(group.get()), ctx.get());
  const auto peerTemp = point(peerTempX, peerTempY);
  const auto peer = point(peerX, peerY);
  EcPointPtr sum(EC_POINT_new(group.get()));
  // sum = x̄peer·Rpeer + Ppeer; V below is t·sum.
  EC_POINT_mul(group.get(), sum.get(), nullptr, peerTemp.get(), xBar(peerTempX).get(), ctx.get());
  EC_POINT_add(group.get(), sum.get(), sum.get(), peer.get(), ctx.get());
  EcPointPtr v(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), v.get(), nullptr, sum.get(), t.get(), ctx.get());
  BnPtr vx(BN_new());
  BnPtr vy(BN_new());
  EC_POINT_get_affine_coordinates(group.get(), v.get(), vx.get(), vy.get(), ctx.get());
  // xV and yV, each 32 bytes big-endian, followed by ZA and ZB, form the KDF input.
  Bytes secret(64);
  BN_bn2binpad(vx.get(), secret.data(), 32);
  BN_bn2binpad(vy.get(), secret.data() + 32, 32);
  secret = cat({secret, zA, zB});

  std::unique_ptr<EVP_KDF, OsslFree<&EVP_KDF_free>> kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, OsslFree<&EVP_KDF_CTX_free>> kctx(EVP_KDF_CTX_new(kdf.get()));
  char digest[] = "SM3";
  // Only the digest and the key are given, so the X9.63 KDF runs with no shared info and yields
  // `length` bytes.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes key(length);
  EXPECT_EQ(EVP_KDF_derive(kctx.get(), key.data(), key.size(), params), 1);
  return key;
}

// The public point of a scalar, for the test's temporary keys.
inline std::pair<Bytes, Bytes> hostPublicOf(const Bytes& scalar) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr k(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  EcPointPtr p(EC_POINT_new(group.get()));
  BnPtr x(BN_new());
  BnPtr y(BN_new());
  // k·G on the SM2 curve, returned as two 32-byte big-endian coordinates.
  EC_POINT_mul(group.get(), p.get(), k.get(), nullptr, nullptr, ctx.get());
  EC_POINT_get_affine_coordinates(group.get(), p.get(), x.get(), y.get(), ctx.get());
  Bytes bx(32), by(32);
  BN_bn2binpad(x.get(), bx.data(), 32);
  BN_bn2binpad(y.get(), by.data(), 32);
  return {bx, by};
}

// ---- A token with a container, the user PIN verified ------------------------

class KeyTest : public TokenTest {
 protected:
  // After the base setup the user PIN is verified, so container and key commands run with user
  // rights; ref4_ names the container "keys".
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
    ref4_ = container("keys");
  }
  // Ref4 of a new container.
  Bytes container(std::string_view name) {
    // Ref4 is the two-byte application id followed by the two bytes that createContainer answers.
    return cat({idBytes(app_), data(createContainer(app_, name))});
  }
  // Encrypts one block with a session key on the card (SM4-ECB, no padding).
  Bytes cardEncrypt(const Bytes& keyRef, const Bytes& block) {
    // ECB takes no IV. The init status is checked here; the encrypt's status is checked by data(),
    // which requires 0x9000.
    EXPECT_EQ(sw(blockInit(ins::encryptInit, keyRef, kSm4Ecb, {}, 0)), 0x9000);
    return data(keyStep(ins::encrypt, keyRef, block));
  }
  // Whether the card's session key of `keyRef` is `key`: both encrypt a
  // block alike.
  void expectCardKey(const Bytes& keyRef, const Bytes& key) {
    // One 16-byte block is enough to tell keys apart; the host encrypts the same block under `key`
    // for comparison.
    const Bytes block = patterned(16, 0x3C);
    EXPECT_EQ(cardEncrypt(keyRef, block), opensslSm4(true, false, false, key, {}, block));
  }

  Bytes ref4_;
};

}  // namespace tokensim::test
