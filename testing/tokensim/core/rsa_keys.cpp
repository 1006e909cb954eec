/*
 * Runs the RSA work on OpenSSL's EVP interface and keeps each key as the DER from i2d_PrivateKey
 * in a KeyPair. Private operations get an EVP_PKEY back through decodedKey with pkeyFromDer, and
 * public ones build theirs from modulus and exponent alone. kFields drives both export
 * (rsaNumbersOf) and import (rsaKeyFromNumbers). Import checks the numbers, and a DER import is
 * cut into numbers and checked the same way. Raw inputs are zero-padded on the left to the modulus
 * length, and padTo gives every signing and raw result that same length.
 */
#include "rsa_keys.h"

#include "decoded_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>

#include "openssl_owners.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Most trailing bytes rsaKeyFromDer accepts after the DER.
constexpr std::size_t kPaddingMax = 16;

// The numbers of a key in OpenSSL's parameter names, in record order.
struct NumberField {
  const char* param;
  Bytes RsaNumbers::*field;
  bool half;  // bits/16 bytes wide rather than bits/8
};

// rsaKeyFromNumbers reads v[0]..v[7] by position, so this order (n, e, d, p, q, dp, dq, qinv) must
// not change.
constexpr std::array<NumberField, 8> kFields = {{
    {OSSL_PKEY_PARAM_RSA_N, &RsaNumbers::modulus, false},
    {OSSL_PKEY_PARAM_RSA_E, &RsaNumbers::exponent, false},
    {OSSL_PKEY_PARAM_RSA_D, &RsaNumbers::privateExponent, false},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, &RsaNumbers::prime1, true},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, &RsaNumbers::prime2, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &RsaNumbers::exponent1, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, &RsaNumbers::exponent2, true},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &RsaNumbers::coefficient, true},
}};

// The exponent is always 4 bytes whatever its flag says. For 2048 bits the half fields are 256
// bytes and the others 256, so 128 and 256.
std::size_t widthOf(const NumberField& f, std::uint32_t bits) {
  if (f.field == &RsaNumbers::exponent) return kRsaExponentSize;
  return f.half ? bits / 16 : bits / 8;
}

std::size_t modulusBytes(std::uint32_t bits) { return bits / 8; }

// d2i_PrivateKey moves p past what it parsed, so `used` is the DER's own length and lets the
// caller count trailing bytes. It is only meaningful when the key is non-null.
ossl::Pkey pkeyFromDer(std::span<const std::uint8_t> der, long* used = nullptr) {
  const unsigned char* p = der.data();
  ossl::Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (used != nullptr) *used = static_cast<long>(p - der.data());
  return key;
}

// EVP_PKEY_fromdata takes a non-const array, hence the cast. Any failed step gives a null key, and
// the context is freed by its owner.
ossl::Pkey pkeyFromParams(const OSSL_PARAM* params, int selection) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return ossl::Pkey(raw);
}

// Only n and e go in, and key.bits is not looked at here. rsaVerify compares the signature length
// with it separately.
ossl::Pkey publicPkey(const RsaPublic& key) {
  const auto n = ossl::bnFrom(key.modulus);
  const auto e = ossl::bnFrom(key.exponent);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  return params ? pkeyFromParams(params.get(), EVP_PKEY_PUBLIC_KEY) : nullptr;
}

// Rejects any size but 1024 or 2048 bits. The first i2d call only measures, and the second writes
// into the sized buffer. A length that differs between the two calls counts as failure.
std::optional<KeyPair> keyPairOf(EVP_PKEY* pkey) {
  const int bits = EVP_PKEY_get_bits(pkey);
  if (bits < 0 || !rsaBitsSupported(static_cast<std::uint32_t>(bits))) return std::nullopt;
  const int size = i2d_PrivateKey(pkey, nullptr);
  if (size <= 0) return std::nullopt;
  KeyPair k;
  k.algorithm = KeyAlgorithm::rsa;
  k.bits = static_cast<std::uint32_t>(bits);
  k.privateKey.resize(static_cast<std::size_t>(size));
  unsigned char* out = k.privateKey.data();
  if (i2d_PrivateKey(pkey, &out) != size) return std::nullopt;
  return k;
}

// An EVP operation on one input with the padding given.
using PkeyOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
using PkeyInit = int (*)(EVP_PKEY_CTX*);

// Two-call EVP pattern: with a null buffer `op` reports the largest output, then the real call
// writes it. The final resize matters where the result is shorter than that bound, as with an
// unwrapped secret. On a failed write the partial output is wiped.
std::optional<Bytes> run(EVP_PKEY* pkey, PkeyInit init, PkeyOp op, int padding,
                         std::span<const std::uint8_t> input) {
  if (pkey == nullptr) return std::nullopt;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
    return std::nullopt;
  }
  std::size_t size = 0;
  if (op(ctx.get(), nullptr, &size, input.data(), input.size()) != 1) return std::nullopt;
  Bytes out(size);
  if (op(ctx.get(), out.data(), &size, input.data(), input.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// A raw input as the full block: left-padded with zero bytes to the
// modulus length; nullopt when longer.
std::optional<Bytes> fullBlock(std::span<const std::uint8_t> input, std::size_t k) {
  // With RSA_NO_PADDING OpenSSL needs the input to be exactly the modulus length. For a 1024-bit
  // key (k = 128), a 100-byte input becomes 28 zero bytes followed by the input.
  if (input.size() > k) return std::nullopt;
  Bytes block(k - input.size(), 0);
  block.insert(block.end(), input.begin(), input.end());
  return block;
}

// Puts back leading zero bytes so an answer is always k bytes. A 127-byte result for k = 128 gets
// one zero in front, and a result longer than k is refused.
std::optional<Bytes> padTo(std::optional<Bytes> out, std::size_t k) {
  if (!out || out->size() > k) return std::nullopt;
  out->insert(out->begin(), k - out->size(), 0);
  return out;
}

}  // namespace

// The only two sizes every function here accepts.
bool rsaBitsSupported(std::uint32_t bits) { return bits == 1024 || bits == 2048; }

// The public exponent is left at OpenSSL's default, since none is set here.
std::optional<KeyPair> generateRsaKey(std::uint32_t bits) {
  if (!rsaBitsSupported(bits)) return std::nullopt;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return std::nullopt;
  }
  // The owner frees the generated key once keyPairOf has copied its DER.
  const ossl::Pkey pkey(raw);
  return keyPairOf(pkey.get());
}

// Each number is fetched as a BIGNUM and written big-endian at its fixed width. Any failure makes
// the whole result nullopt.
std::optional<RsaNumbers> rsaNumbersOf(const KeyPair& key) {
  if (key.algorithm != KeyAlgorithm::rsa || !rsaBitsSupported(key.bits)) return std::nullopt;
  const auto pkey = decodedKey(key, [&] { return pkeyFromDer(key.privateKey); });
  if (!pkey) return std::nullopt;
  RsaNumbers n;
  n.bits = key.bits;
  for (const auto& f : kFields) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), f.param, &raw) != 1) return std::nullopt;
    const ossl::Bn value(raw);
    auto bytes = ossl::bytesOf(value.get(), widthOf(f, key.bits));
    if (!bytes) return std::nullopt;
    n.*f.field = std::move(*bytes);
  }
  return n;
}

// Nothing from `numbers` is used until every check passes, and each failure gives nullopt.
std::optional<KeyPair> rsaKeyFromNumbers(const RsaNumbers& numbers) {
  if (!rsaBitsSupported(numbers.bits)) return std::nullopt;
  ossl::BnCtx bnCtx(BN_CTX_new());
  std::array<ossl::Bn, kFields.size()> v;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    v[i] = ossl::bnFrom(numbers.*kFields[i].field);
    if (!v[i]) return std::nullopt;
  }
  const BIGNUM *n = v[0].get(), *e = v[1].get(), *d = v[2].get(), *p = v[3].get(), *q = v[4].get(),
               *dp = v[5].get(), *dq = v[6].get(), *qinv = v[7].get();
  // Scratch values for pq and p-1, q-1, and `t` is shared by both lambdas below.
  auto product = ossl::newBn();
  auto pm1 = ossl::newBn();
  auto qm1 = ossl::newBn();
  auto t = ossl::newBn();
  if (!bnCtx || !product || !pm1 || !qm1 || !t) return std::nullopt;
  // The modulus must have exactly `bits` bits. A 2048-bit claim whose n has a clear top bit has
  // 2047 bits and is refused. e must be odd and not 1, and neither prime may be zero.
  if (BN_num_bits(n) != static_cast<int>(numbers.bits) || !BN_is_odd(e) || BN_is_one(e) ||
      BN_is_zero(p) || BN_is_zero(q)) {
    return std::nullopt;
  }
  // n = pq; dp, dq the exponent's residues and e's inverses mod p-1, q-1;
  // qinv the inverse of q mod p.
  const auto equalsMod = [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                             const BIGNUM* want) {
    return BN_mod_mul(t.get(), a, b, m, bnCtx.get()) == 1 && BN_cmp(t.get(), want) == 0;
  };
  const auto residue = [&](const BIGNUM* a, const BIGNUM* m, const BIGNUM* want) {
    return BN_nnmod(t.get(), a, m, bnCtx.get()) == 1 && BN_cmp(t.get(), want) == 0;
  };
  // Checked in this order: pq = n, p-1 and q-1 non-zero, dp = d mod p-1, dq = d mod q-1, e·dp = 1
  // mod p-1, e·dq = 1 mod q-1, and qinv·q = 1 mod p.
  if (BN_mul(product.get(), p, q, bnCtx.get()) != 1 || BN_cmp(product.get(), n) != 0 ||
      !BN_sub(pm1.get(), p, BN_value_one()) || !BN_sub(qm1.get(), q, BN_value_one()) ||
      BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) || !residue(d, pm1.get(), dp) ||
      !residue(d, qm1.get(), dq) || !equalsMod(e, dp, pm1.get(), BN_value_one()) ||
      !equalsMod(e, dq, qm1.get(), BN_value_one()) || !equalsMod(qinv, q, p, BN_value_one())) {
    return std::nullopt;
  }

  // The checked BIGNUMs are pushed under their OpenSSL names in kFields order. keyPairOf then
  // re-encodes them as DER.
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::nullopt;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (OSSL_PARAM_BLD_push_BN(bld.get(), kFields[i].param, v[i].get()) != 1) return std::nullopt;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return std::nullopt;
  const auto pkey = pkeyFromParams(params.get(), EVP_PKEY_KEYPAIR);
  if (!pkey) return std::nullopt;
  return keyPairOf(pkey.get());
}

std::optional<KeyPair> rsaKeyFromDer(std::span<const std::uint8_t> der) {
  long used = 0;
  const auto pkey = pkeyFromDer(der, &used);
  // Block padding adds 1 to 16 bytes (a whole block when the DER fills its
  // last one); none at all is accepted too.
  if (!pkey || der.size() - static_cast<std::size_t>(used) > kPaddingMax) return std::nullopt;
  const auto key = keyPairOf(pkey.get());
  if (!key) return std::nullopt;
  // The same checks as a key given in numbers.
  const auto numbers = rsaNumbersOf(*key);
  return numbers ? rsaKeyFromNumbers(*numbers) : std::nullopt;
}

RsaPublic rsaPublicOf(const RsaNumbers& numbers) {
  return RsaPublic{numbers.bits, numbers.modulus, numbers.exponent};
}

// No digest is set on the context, so EVP_PKEY_sign pads and signs the bytes as given. OpenSSL
// refuses data longer than the modulus length less 11.
std::optional<Bytes> rsaSign(const KeyPair& key, std::span<const std::uint8_t> data) {
  const auto pkey = decodedKey(key, [&] { return pkeyFromDer(key.privateKey); });
  return padTo(run(pkey.get(), &EVP_PKEY_sign_init, &EVP_PKEY_sign, RSA_PKCS1_PADDING, data),
               modulusBytes(key.bits));
}

bool rsaVerify(const RsaPublic& key, std::span<const std::uint8_t> data,
               std::span<const std::uint8_t> signature) {
  const auto pkey = publicPkey(key);
  // The signature must be exactly the modulus length. Only a return of 1 from EVP_PKEY_verify
  // counts as a match, while 0 and negative values give false.
  if (!pkey || signature.size() != modulusBytes(key.bits)) return false;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) ==
             1;
}

// Decryption with RSA_NO_PADDING is the bare private power of the block. A block not below the
// modulus fails inside OpenSSL and comes back as nullopt.
std::optional<Bytes> rsaPrivateRaw(const KeyPair& key, std::span<const std::uint8_t> input) {
  const auto block = fullBlock(input, modulusBytes(key.bits));
  if (!block) return std::nullopt;
  const auto pkey = decodedKey(key, [&] { return pkeyFromDer(key.privateKey); });
  return padTo(run(pkey.get(), &EVP_PKEY_decrypt_init, &EVP_PKEY_decrypt, RSA_NO_PADDING, *block),
               modulusBytes(key.bits));
}

// Same shape as rsaPrivateRaw, but with the encrypt operation on a key built from modulus and
// exponent.
std::optional<Bytes> rsaPublicRaw(const RsaPublic& key, std::span<const std::uint8_t> input) {
  const auto block = fullBlock(input, modulusBytes(key.bits));
  if (!block) return std::nullopt;
  const auto pkey = publicPkey(key);
  return padTo(run(pkey.get(), &EVP_PKEY_encrypt_init, &EVP_PKEY_encrypt, RSA_NO_PADDING, *block),
               modulusBytes(key.bits));
}

// m1 = c^dp mod p, m2 = c^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + h q.
std::optional<Bytes> rsaCrtRaw(std::uint32_t bits, const RsaNumbers& crt,
                               std::span<const std::uint8_t> input) {
  // `bits` only sets the most input bytes, the upper bound on pq and the output width. The modulus
  // is derived from the given primes.
  if (!rsaBitsSupported(bits) || input.size() > modulusBytes(bits)) return std::nullopt;
  ossl::BnCtx bnCtx(BN_CTX_new());
  const auto p = ossl::bnFrom(crt.prime1);
  const auto q = ossl::bnFrom(crt.prime2);
  const auto dp = ossl::bnFrom(crt.exponent1);
  const auto dq = ossl::bnFrom(crt.exponent2);
  const auto qinv = ossl::bnFrom(crt.coefficient);
  const auto c = ossl::bnFrom(input);
  auto n = ossl::newBn();
  auto cp = ossl::newBn();
  auto cq = ossl::newBn();
  auto m1 = ossl::newBn();
  auto m2 = ossl::newBn();
  auto h = ossl::newBn();
  auto m = ossl::newBn();
  if (!bnCtx || !p || !q || !dp || !dq || !qinv || !c || !n || !cp || !cq || !m1 || !m2 || !h ||
      !m) {
    return std::nullopt;
  }
  // Montgomery exponentiation needs odd moduli; an even "prime" is no key.
  if (!BN_is_odd(p.get()) || !BN_is_odd(q.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) {
    return std::nullopt;
  }
  // Marks the private exponents for the constant-time exponentiation below.
  BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
  BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
  // c must be below n = pq, and n may not exceed `bits` bits. BN_mod_sub keeps h in [0, p), so m =
  // m2 + h·q stays below n.
  if (BN_mul(n.get(), p.get(), q.get(), bnCtx.get()) != 1 || BN_cmp(c.get(), n.get()) >= 0 ||
      BN_num_bits(n.get()) > static_cast<int>(bits) ||
      BN_nnmod(cp.get(), c.get(), p.get(), bnCtx.get()) != 1 ||
      BN_nnmod(cq.get(), c.get(), q.get(), bnCtx.get()) != 1 ||
      BN_mod_exp_mont_consttime(m1.get(), cp.get(), dp.get(), p.get(), bnCtx.get(), nullptr) != 1 ||
      BN_mod_exp_mont_consttime(m2.get(), cq.get(), dq.get(), q.get(), bnCtx.get(), nullptr) != 1 ||
      BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), bnCtx.get()) != 1 ||
      BN_mod_mul(h.get(), h.get(), qinv.get(), p.get(), bnCtx.get()) != 1 ||
      BN_mul(m.get(), h.get(), q.get(), bnCtx.get()) != 1 ||
      BN_add(m.get(), m.get(), m2.get()) != 1) {
    return std::nullopt;
  }
  // Written at the modulus width, like padTo's results.
  return ossl::bytesOf(m.get(), modulusBytes(bits));
}

// PKCS#1 type 2 padding lets the secret be at most the modulus length less 11. OpenSSL refuses
// longer ones, and the output is the modulus length.
std::optional<Bytes> rsaWrap(const RsaPublic& key, std::span<const std::uint8_t> secret) {
  const auto pkey = publicPkey(key);
  return run(pkey.get(), &EVP_PKEY_encrypt_init, &EVP_PKEY_encrypt, RSA_PKCS1_PADDING, secret);
}

std::optional<Bytes> rsaUnwrap(const KeyPair& key, std::span<const std::uint8_t> wrapped) {
  // The wrapped block must be exactly the modulus length. The result is the recovered secret,
  // which is shorter than that block.
  if (wrapped.size() != modulusBytes(key.bits)) return std::nullopt;
  const auto pkey = decodedKey(key, [&] { return pkeyFromDer(key.privateKey); });
  return run(pkey.get(), &EVP_PKEY_decrypt_init, &EVP_PKEY_decrypt, RSA_PKCS1_PADDING, wrapped);
}

}  // namespace tokensim
