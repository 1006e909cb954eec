/*
 * Implements SM2 key generation and checking, signing, C1 C3 C2 encryption and key exchange on
 * OpenSSL's SM2 curve. Each public function builds its own Curve, a group plus number context, and
 * passes it to the helpers. The helpers convert between the fixed 32-byte Sm2Value/Sm2Point forms
 * and OpenSSL numbers and points. Private scalars pass through scalarOf, which limits them to [1,
 * n-2], and points pass through pointOf, which rejects coordinates off the curve. Encryption and
 * decryption share keyStream and checkValue, so both derive the same stream and C3 from the shared
 * point.
 */
#include "sm2_keys.h"

#include "decoded_keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>

#include "bytes.h"
#include "openssl_owners.h"

namespace tokensim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The half-width of the exchange: w = ceil(ceil(log2 n) / 2) - 1 = 127.
constexpr int kExchangeW = 127;
// The most fresh random k values sm2Encrypt tries before giving up. A retry happens when k is zero
// or the key stream comes out all zero.
constexpr int kEncryptTries = 8;

// The curve and a number context for one operation.
struct Curve {
  ossl::EcGroup group{EC_GROUP_new_by_curve_name(NID_sm2)};
  ossl::BnCtx ctx{BN_CTX_new()};
  bool ok() const { return group && ctx; }
  const BIGNUM* order() const { return EC_GROUP_get0_order(group.get()); }
};

// Turns big-endian coordinates into an OpenSSL point and returns nullptr on any failure, so
// callers use it both to convert and to validate a point.
ossl::EcPoint pointOf(const Curve& c, const Sm2Point& p) {
  ossl::EcPoint point(EC_POINT_new(c.group.get()));
  const auto x = ossl::bnFrom(p.x);
  const auto y = ossl::bnFrom(p.y);
  // Setting the coordinates checks that the point is on the curve.
  if (!point || !x || !y ||
      EC_POINT_set_affine_coordinates(c.group.get(), point.get(), x.get(), y.get(), c.ctx.get()) !=
          1) {
    return nullptr;
  }
  return point;
}

// Writes v as exactly 32 bytes, left-padded with zeros. A value needing more than 32 bytes makes
// BN_bn2binpad fail, and the copy reports false.
bool copyValue(const BIGNUM* v, Sm2Value& out) {
  return v != nullptr && BN_bn2binpad(v, out.data(), static_cast<int>(out.size())) == kSm2Size;
}

// The point at infinity has no affine form, so it is refused explicitly as nullopt; sm2ExchangeKey
// relies on this to detect a failed agreement.
std::optional<Sm2Point> affineOf(const Curve& c, const EC_POINT* point) {
  auto x = ossl::newBn();
  auto y = ossl::newBn();
  Sm2Point p;
  if (!x || !y || EC_POINT_is_at_infinity(c.group.get(), point) == 1 ||
      EC_POINT_get_affine_coordinates(c.group.get(), point, x.get(), y.get(), c.ctx.get()) != 1 ||
      !copyValue(x.get(), p.x) || !copyValue(y.get(), p.y)) {
    return std::nullopt;
  }
  return p;
}

// A private scalar in [1, n-2].
ossl::Bn scalarOf(const Curve& c, std::span<const std::uint8_t> bytes) {
  // Only input of exactly 32 bytes is taken. The bound is inclusive, so d = n-2 passes and d = n-1
  // is refused.
  if (bytes.size() != kSm2Size) return nullptr;
  auto d = ossl::bnFrom(bytes);
  auto limit = ossl::Bn(BN_dup(c.order()));
  if (!d || !limit || BN_sub_word(limit.get(), 2) != 1 || BN_is_zero(d.get()) ||
      BN_cmp(d.get(), limit.get()) > 0) {
    return nullptr;
  }
  // The constant-time flag makes OpenSSL use its constant-time paths when d later enters a
  // multiplication.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

std::optional<Sm2Point> publicOf(const Curve& c, const BIGNUM* d) {
  ossl::EcPoint p(EC_POINT_new(c.group.get()));
  if (!p || EC_POINT_mul(c.group.get(), p.get(), d, nullptr, nullptr, c.ctx.get()) != 1) {
    return std::nullopt;
  }
  return affineOf(c, p.get());
}

bool sm3(std::initializer_list<std::span<const std::uint8_t>> parts,
         std::span<std::uint8_t, kSm2Size> out) {
  // Hashes the parts, in the order given, as one SM3 message. Returns false on any library failure
  // or a digest other than 32 bytes.
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) != 1) return false;
  for (const auto part : parts) {
    if (EVP_DigestUpdate(md.get(), part.data(), part.size()) != 1) return false;
  }
  unsigned int size = 0;
  return EVP_DigestFinal_ex(md.get(), out.data(), &size) == 1 && size == kSm2Size;
}

// KDF(Z, klen): SM3(Z || ct) for ct = 1, 2, ... (32 bits, big-endian),
// concatenated and cut to `length` bytes.
std::optional<Bytes> kdf(std::span<const std::uint8_t> z, std::size_t length) {
  Bytes out;
  out.reserve(length + kSm2Size);
  // For length 40 the loop runs with counter 1 and 2, producing 64 bytes, and the resize keeps the
  // first 40. For length 0 it never runs and the result is empty.
  for (std::uint32_t counter = 1; out.size() < length; ++counter) {
    std::vector<std::uint8_t> ct;
    ByteWriter(ct).u32BE(counter);
    Sm2Value block{};
    if (!sm3({z, ct}, block)) return std::nullopt;
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The key stream for the shared point (x2, y2); nullopt when it is all zero.
std::optional<Bytes> keyStream(const Sm2Point& shared, std::size_t length) {
  Bytes z = concat({shared.x, shared.y});
  auto t = kdf(z, length);
  // z holds the shared point's coordinates, so it is wiped as soon as the stream is derived.
  OPENSSL_cleanse(z.data(), z.size());
  if (!t || std::all_of(t->begin(), t->end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  return t;
}

// C3 = SM3(x2 || M || y2). Encryption and decryption both call this, so the order of the parts
// matches on both sides.
std::optional<Sm2Value> checkValue(const Sm2Point& shared, std::span<const std::uint8_t> plain) {
  Sm2Value c3{};
  if (!sm3({shared.x, plain, shared.y}, c3)) return std::nullopt;
  return c3;
}

std::optional<Sm2Point> multiply(const Curve& c, const EC_POINT* point, const BIGNUM* k) {
  ossl::EcPoint out(EC_POINT_new(c.group.get()));
  if (!out || EC_POINT_mul(c.group.get(), out.get(), nullptr, point, k, c.ctx.get()) != 1) {
    return std::nullopt;
  }
  return affineOf(c, out.get());
}

ossl::Pkey evpKey(const Sm2Point& pub, const BIGNUM* priv) {
  // OpenSSL receives the public key as an uncompressed point: the 0x04 prefix, then x, then y, 65
  // bytes in all.
  Bytes octets{0x04};
  octets.insert(octets.end(), pub.x.begin(), pub.x.end());
  octets.insert(octets.end(), pub.y.begin(), pub.y.end());
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, octets.data(),
                                       octets.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return nullptr;
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  // With a private scalar the key is imported as a key pair; without one, as a public key only,
  // which is how sm2Verify calls it.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return nullptr;
  }
  return ossl::Pkey(raw);
}

// x̄ = 2^w + (x & (2^w - 1)).
ossl::Bn xBar(const Sm2Value& x) {
  // Masking to 127 bits and then setting bit 127 keeps the low 127 bits of x and adds 2^127. For
  // example, an x whose low bits are 5 yields 2^127 + 5.
  auto v = ossl::bnFrom(x);
  if (!v || BN_mask_bits(v.get(), kExchangeW) != 1 || BN_set_bit(v.get(), kExchangeW) != 1) {
    return nullptr;
  }
  return v;
}

}  // namespace

std::optional<KeyPair> generateSm2Key() {
  const Curve c;
  if (!c.ok()) return std::nullopt;
  auto d = ossl::newBn();
  if (!d) return std::nullopt;
  // A scalar in [1, n-2]: random below n-2, plus one.
  auto limit = ossl::Bn(BN_dup(c.order()));
  // The range produced here is the one scalarOf accepts, so a generated scalar is taken by
  // sm2PublicOf and the signing path.
  if (!limit || BN_sub_word(limit.get(), 2) != 1 || BN_priv_rand_range(d.get(), limit.get()) != 1 ||
      BN_add_word(d.get(), 1) != 1) {
    return std::nullopt;
  }
  KeyPair k;
  k.algorithm = KeyAlgorithm::sm2;
  k.bits = kSm2Bits;
  k.privateKey.resize(kSm2Size);
  if (BN_bn2binpad(d.get(), k.privateKey.data(), kSm2Size) != kSm2Size) return std::nullopt;
  return k;
}

std::optional<Sm2Point> sm2PublicOf(std::span<const std::uint8_t> privateKey) {
  const Curve c;
  if (!c.ok()) return std::nullopt;
  const auto d = scalarOf(c, privateKey);
  return d ? publicOf(c, d.get()) : std::nullopt;
}

std::optional<KeyPair> sm2KeyFrom(const Sm2Point& publicKey,
                                  std::span<const std::uint8_t> privateKey) {
  // The given point is compared, in constant time, with the one derived from the scalar. A
  // mismatch or an out-of-range scalar yields nullopt.
  const auto derived = sm2PublicOf(privateKey);
  if (!derived || CRYPTO_memcmp(derived->x.data(), publicKey.x.data(), kSm2Size) != 0 ||
      CRYPTO_memcmp(derived->y.data(), publicKey.y.data(), kSm2Size) != 0) {
    return std::nullopt;
  }
  KeyPair k;
  k.algorithm = KeyAlgorithm::sm2;
  k.bits = kSm2Bits;
  k.privateKey.assign(privateKey.begin(), privateKey.end());
  return k;
}

bool sm2PointValid(const Sm2Point& point) {
  const Curve c;
  return c.ok() && pointOf(c, point) != nullptr;
}

std::optional<std::array<std::uint8_t, 2 * kSm2Size>> sm2Sign(
    const KeyPair& key, std::span<const std::uint8_t> digest) {
  const Curve c;
  if (!c.ok() || digest.size() != kSm2Size) return std::nullopt;
  // The lambda handed to decodedKey builds the EVP key from the stored scalar: it derives the
  // public point and then imports both.
  const auto pkey = decodedKey(key, [&]() -> ossl::Pkey {
    const auto d = scalarOf(c, key.privateKey);
    const auto pub = d ? publicOf(c, d.get()) : std::nullopt;
    return pub ? evpKey(*pub, d.get()) : nullptr;
  });
  ossl::PkeyCtx ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
  std::size_t size = 0;
  // The first EVP_PKEY_sign call, with a null buffer, only asks for the maximum DER signature
  // size.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1) {
    return std::nullopt;
  }
  Bytes der(size);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) != 1)
    return std::nullopt;
  // OpenSSL returns a DER-encoded signature. Decoding it gives r and s, each padded to 32 bytes,
  // which form the 64-byte r || s result.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, ossl::Deleter<&ECDSA_SIG_free>> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return std::nullopt;
  std::array<std::uint8_t, 2 * kSm2Size> rs{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), kSm2Size) != kSm2Size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + kSm2Size, kSm2Size) != kSm2Size) {
    return std::nullopt;
  }
  return rs;
}

bool sm2Verify(const Sm2Point& key, std::span<const std::uint8_t> digest,
               std::span<const std::uint8_t> signature) {
  const Curve c;
  if (!c.ok() || digest.size() != kSm2Size || signature.size() != 2 * kSm2Size ||
      !pointOf(c, key)) {
    return false;
  }
  std::unique_ptr<ECDSA_SIG, ossl::Deleter<&ECDSA_SIG_free>> sig(ECDSA_SIG_new());
  auto r = ossl::bnFrom(signature.first(kSm2Size));
  auto s = ossl::bnFrom(signature.subspan(kSm2Size));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();  // owned by sig now
  s.release();
  // The raw r || s is re-encoded as DER because EVP_PKEY_verify takes that form. This first call
  // only measures the encoded size.
  const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return false;
  Bytes der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != size) return false;
  const auto pkey = evpKey(key, nullptr);
  ossl::PkeyCtx ctx(pkey ? EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr) : nullptr);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

std::optional<Sm2Cipher> sm2Encrypt(const Sm2Point& key, std::span<const std::uint8_t> plain) {
  const Curve c;
  if (!c.ok() || plain.empty()) return std::nullopt;
  const auto recipient = pointOf(c, key);
  if (!recipient) return std::nullopt;
  for (int attempt = 0; attempt < kEncryptTries; ++attempt) {
    auto k = ossl::newBn();
    if (!k || BN_priv_rand_range(k.get(), c.order()) != 1) return std::nullopt;
    // k is drawn from [0, n-1]; a zero k is skipped and another one is drawn.
    if (BN_is_zero(k.get())) continue;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // C1 = k·G goes into the ciphertext. The shared point k·PB feeds both the key stream and C3.
    const auto c1 = publicOf(c, k.get());
    const auto shared = multiply(c, recipient.get(), k.get());
    if (!c1 || !shared) return std::nullopt;
    const auto t = keyStream(*shared, plain.size());
    if (!t) continue;  // an all-zero key stream: another k
    Sm2Cipher out;
    out.c1 = *c1;
    // C2 = M XOR t, byte by byte, where t is exactly as long as M.
    out.cipher.resize(plain.size());
    std::transform(plain.begin(), plain.end(), t->begin(), out.cipher.begin(),
                   [](std::uint8_t m, std::uint8_t s) { return static_cast<std::uint8_t>(m ^ s); });
    const auto c3 = checkValue(*shared, plain);
    if (!c3) return std::nullopt;
    out.hash = *c3;
    return out;
  }
  return std::nullopt;
}

std::optional<Bytes> sm2Decrypt(std::span<const std::uint8_t> privateKey, const Sm2Cipher& cipher) {
  const Curve c;
  if (!c.ok() || cipher.cipher.empty()) return std::nullopt;
  const auto d = scalarOf(c, privateKey);
  const auto c1 = pointOf(c, cipher.c1);
  if (!d || !c1) return std::nullopt;
  // d·C1 equals k·PB, so this recovers the same shared point, and with it the same key stream, as
  // encryption used.
  const auto shared = multiply(c, c1.get(), d.get());
  if (!shared) return std::nullopt;
  const auto t = keyStream(*shared, cipher.cipher.size());
  if (!t) return std::nullopt;
  Bytes plain(cipher.cipher.size());
  std::transform(cipher.cipher.begin(), cipher.cipher.end(), t->begin(), plain.begin(),
                 [](std::uint8_t m, std::uint8_t s) { return static_cast<std::uint8_t>(m ^ s); });
  const auto c3 = checkValue(*shared, plain);
  // C3 is recomputed over the recovered plaintext and compared in constant time. On a mismatch the
  // plaintext is wiped before nullopt is returned.
  if (!c3 || CRYPTO_memcmp(c3->data(), cipher.hash.data(), kSm2Size) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// tA = (d + x̄own · r) mod n; V = tA · (Ppeer + x̄peer · Rpeer) (cofactor 1);
// K = KDF(xV || yV || ZA || ZB, klen).
std::optional<Bytes> sm2ExchangeKey(const Sm2ExchangeInput& in) {
  const Curve c;
  if (!c.ok() || in.length == 0) return std::nullopt;
  const auto d = scalarOf(c, in.ownPrivate);
  const auto r = scalarOf(c, in.ownTempPrivate);
  const auto peer = pointOf(c, in.peerPublic);
  const auto peerTemp = pointOf(c, in.peerTempPublic);
  if (!d || !r || !peer || !peerTemp) return std::nullopt;
  // The own temporary public point is recomputed from r rather than taken as input, so x̄own
  // always matches the scalar used in tA.
  const auto ownTemp = publicOf(c, r.get());
  if (!ownTemp) return std::nullopt;
  const auto ownBar = xBar(ownTemp->x);
  const auto peerBar = xBar(in.peerTempPublic.x);
  auto t = ossl::newBn();
  if (!ownBar || !peerBar || !t ||
      BN_mod_mul(t.get(), ownBar.get(), r.get(), c.order(), c.ctx.get()) != 1 ||
      BN_mod_add(t.get(), t.get(), d.get(), c.order(), c.ctx.get()) != 1) {
    return std::nullopt;
  }
  BN_set_flags(t.get(), BN_FLG_CONSTTIME);
  ossl::EcPoint sum(EC_POINT_new(c.group.get()));
  if (!sum ||
      EC_POINT_mul(c.group.get(), sum.get(), nullptr, peerTemp.get(), peerBar.get(), c.ctx.get()) !=
          1 ||
      EC_POINT_add(c.group.get(), sum.get(), sum.get(), peer.get(), c.ctx.get()) != 1) {
    return std::nullopt;
  }
  const auto v = multiply(c, sum.get(), t.get());
  if (!v) return std::nullopt;  // the point at infinity: no agreement
  // The KDF input is xV, yV, the initiator's Z, then the responder's Z, whichever side runs this,
  // so both sides hash the same bytes.
  Bytes z = concat({v->x, v->y, in.zInitiator, in.zResponder});
  auto key = kdf(z, in.length);
  // z contains the agreed point, so it is wiped once the KDF is done; only the derived key is
  // returned.
  OPENSSL_cleanse(z.data(), z.size());
  return key;
}

}  // namespace tokensim
