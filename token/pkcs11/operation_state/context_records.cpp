// Operation records: hash states, key contexts, cipher contexts and the
// signature data, in the layout of the operation-state string.
#include "context_records.h"

#include <openssl/crypto.h>

#include <bitset>
#include <type_traits>

namespace halvex::state {
namespace {

// The container name takes a fixed 32 bytes in every key record, whatever the name's length;
// keyMatches compares all 32 bytes.
constexpr size_t kNameField = 32;
// Each key record ends with 128 zero bytes and a zero word; keyMatches refuses a record whose
// reserved part is not all zero.
constexpr size_t kReserved = 128;

// ---- hash states --------------------------------------------------------------
template <typename Ctx>
void writeMd32(Writer& w, const Ctx& c, const uint32_t* chain, size_t words) {
  w.words(chain, words);
  w.u32(c.Nl);
  w.u32(c.Nh);
  w.words(c.data, 16);
  w.u32(c.num);
  // Only SHA-256 records carry the digest length, so MD5 and SHA-1 records are one word shorter;
  // readMd32 mirrors this with the same compile-time test.
  if constexpr (std::is_same_v<Ctx, SHA256_CTX>) w.u32(c.md_len);
}

void writeHash(Writer& w, HashState& h) {
  switch (h.alg()) {
    case HashAlg::md5: {
      const MD5_CTX& c = h.md5();
      // The MD5 chaining values sit in separate fields, so they are gathered into an array first;
      // writeMd32 can then write every MD-style hash the same way.
      const uint32_t chain[] = {c.A, c.B, c.C, c.D};
      writeMd32(w, c, chain, 4);
      break;
    }
    case HashAlg::sha1: {
      const SHA_CTX& c = h.sha1();
      const uint32_t chain[] = {c.h0, c.h1, c.h2, c.h3, c.h4};
      writeMd32(w, c, chain, 5);
      break;
    }
    case HashAlg::sha256: {
      const SHA256_CTX& c = h.sha256();
      writeMd32(w, c, c.h, 8);
      break;
    }
    case HashAlg::sha384:
    case HashAlg::sha512: {
      const SHA512_CTX& c = h.sha512();
      for (auto v : c.h) w.u64(v);
      w.u64(c.Nl);
      w.u64(c.Nh);
      // Writes the first four bytes of each of the sixteen 8-byte words of the pending block ahead
      // of the whole block. On read, readHash demands that these heads equal the block they came
      // from.
      for (size_t i = 0; i < 16; ++i) w.bytes(std::span<const uint8_t>(c.u.p + 8 * i, 4));
      w.bytes(std::span<const uint8_t>(c.u.p, 128));
      w.u32(c.num);
      w.u32(c.md_len);
      break;
    }
    case HashAlg::none:
      break;
  }
}

// Reads what writeMd32 wrote; false when the record is short or the state
// inconsistent: the pending count within the block and matching the length,
// SHA-256's digest length 32.
template <typename Ctx>
bool readMd32(Reader& r, Ctx& c, uint32_t* chain, size_t words) {
  r.words(chain, words);
  c.Nl = r.u32();
  c.Nh = r.u32();
  r.words(c.data, 16);
  c.num = r.u32();
  if constexpr (std::is_same_v<Ctx, SHA256_CTX>) {
    c.md_len = r.u32();
    if (c.md_len != 32) return false;
  }
  // The pending count must equal the byte length modulo 64. Example: 100 bytes fed gives Nl = 800
  // bits, 800 >> 3 = 100, 100 & 63 = 36, so num must be 36.
  return r.ok() && c.num < 64 && ((c.Nl >> 3) & 63) == c.num;
}

// Reads a hash state of the context's hash into `h` when it is consistent:
// the pending count within the block and matching the length, the digest
// length that of the hash.
bool readHash(Reader& r, HashState& h) {
  switch (h.alg()) {
    case HashAlg::md5: {
      // Works on a copy and assigns it back only after every check passes, so a refused record
      // leaves `h` unchanged.
      MD5_CTX c = h.md5();
      uint32_t chain[4];
      if (!readMd32(r, c, chain, 4)) return false;
      c.A = chain[0], c.B = chain[1], c.C = chain[2], c.D = chain[3];
      h.md5() = c;
      return true;
    }
    case HashAlg::sha1: {
      SHA_CTX c = h.sha1();
      uint32_t chain[5];
      if (!readMd32(r, c, chain, 5)) return false;
      c.h0 = chain[0], c.h1 = chain[1], c.h2 = chain[2], c.h3 = chain[3], c.h4 = chain[4];
      h.sha1() = c;
      return true;
    }
    case HashAlg::sha256: {
      SHA256_CTX c = h.sha256();
      // SHA-256 keeps its chain as an array, so it is read straight into the copy with no
      // gathering step.
      if (!readMd32(r, c, c.h, 8)) return false;
      h.sha256() = c;
      return true;
    }
    case HashAlg::sha384:
    case HashAlg::sha512: {
      SHA512_CTX c = h.sha512();
      for (auto& v : c.h) v = r.u64();
      c.Nl = r.u64();
      c.Nh = r.u64();
      uint8_t heads[64];
      r.bytes(heads);
      r.bytes(std::span<uint8_t>(c.u.p, 128));
      c.num = r.u32();
      c.md_len = r.u32();
      // SHA-384 and SHA-512 share SHA512_CTX, so only the stored digest length tells them apart:
      // 48 bytes for SHA-384, 64 for SHA-512.
      const uint32_t length = h.alg() == HashAlg::sha384 ? 48 : 64;
      // Same rule as readMd32, with a 128-byte block. Example: 200 bytes fed gives Nl = 1600, 1600
      // >> 3 = 200, 200 & 127 = 72, so num must be 72.
      if (!r.ok() || c.num >= 128 || ((c.Nl >> 3) & 127) != c.num || c.md_len != length) {
        return false;
      }
      for (size_t i = 0; i < 16; ++i) {
        if (std::memcmp(heads + 4 * i, c.u.p + 8 * i, 4) != 0) return false;
      }
      h.sha512() = c;
      return true;
    }
    case HashAlg::none:
      return true;
  }
  return false;
}

// ---- key contexts ---------------------------------------------------------------
void writeRsaPublic(Writer& w, const RsaPublicKey& k) {
  w.u32(k.bits);
  w.bytes(k.modulus);
  w.bytes(k.publicExponent);
}

void writeRsaPrivate(Writer& w, const RsaPrivateKey& k) {
  w.u32(k.bits);
  w.bytes(k.modulus);
  w.bytes(k.publicExponent);
  w.bytes(k.privateExponent);
  w.bytes(k.prime1);
  w.bytes(k.prime2);
  w.bytes(k.exponent1);
  w.bytes(k.exponent2);
  w.bytes(k.coefficient);
}

void writeKey(Writer& w, const KeyContext& k) {
  w.u32(k.keyClass);
  // Always writes exactly kNameField bytes of the name buffer, with no length prefix, so the
  // record length does not depend on the name.
  w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.containerName.data()), kNameField));
  // A public and a private key record may both be present. Which ones appear depends on the
  // context alone, and keyMatches reads them in the same order.
  if (k.rsaPublic) writeRsaPublic(w, *k.rsaPublic);
  if (k.rsaPrivate) writeRsaPrivate(w, *k.rsaPrivate);
  w.zeros(kReserved);
  w.u32(0);
}

// The key part of a record must be the context's own: the same class,
// container name and key records (a string cannot swap the key).
bool keyMatches(Reader& r, const KeyContext& k) {
  // Checks run in record order and stop at the first mismatch; after a false return the reader
  // position is unspecified.
  if (r.u32() != k.keyClass) return false;
  std::array<uint8_t, kNameField> name{};
  r.bytes(name);
  if (!r.ok() || std::memcmp(name.data(), k.containerName.data(), kNameField) != 0) return false;
  if (k.rsaPublic) {
    RsaPublicKey pub;
    pub.bits = r.u32();
    r.bytes(pub.modulus);
    r.bytes(pub.publicExponent);
    // Rebuilds the key from the record and compares it with the context's own key in constant
    // time. A string can only repeat the context's key, never supply another one.
    if (!r.ok() || CRYPTO_memcmp(&pub, k.rsaPublic.get(), sizeof pub) != 0) return false;
  }
  if (k.rsaPrivate) {
    RsaPrivateKey priv;
    priv.bits = r.u32();
    r.bytes(priv.modulus);
    r.bytes(priv.publicExponent);
    r.bytes(priv.privateExponent);
    r.bytes(priv.prime1);
    r.bytes(priv.prime2);
    r.bytes(priv.exponent1);
    r.bytes(priv.exponent2);
    r.bytes(priv.coefficient);
    if (!r.ok() || CRYPTO_memcmp(&priv, k.rsaPrivate.get(), sizeof priv) != 0) return false;
  }
  return r.zeros(kReserved) && r.u32() == 0 && r.ok();
}

template <size_t N>
bool sameBytes(Reader& r, const std::array<uint8_t, N>& expected) {
  std::array<uint8_t, N> got{};
  // Reads N bytes, then compares them in constant time; a short read fails before any comparison.
  return r.bytes(got) && CRYPTO_memcmp(got.data(), expected.data(), N) == 0;
}

bool sameSchedule(Reader& r, const DES_key_schedule& expected) {
  DES_key_schedule got;
  return r.bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&got), sizeof got)) &&
         CRYPTO_memcmp(&got, &expected, sizeof got) == 0;
}

std::span<const uint8_t> scheduleBytes(const DES_key_schedule& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s), sizeof s);
}

bool isRsaCipher(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }
bool isDes(CK_MECHANISM_TYPE m) { return m == CKM_DES_ECB || m == CKM_DES_CBC || m == CKM_DES_CBC_PAD; }
bool isAes(CK_MECHANISM_TYPE m) { return m == CKM_AES_ECB || m == CKM_AES_CBC || m == CKM_AES_CBC_PAD; }
bool isDes3(CK_MECHANISM_TYPE m) {
  return m == CKM_DES3_ECB || m == CKM_DES3_CBC || m == CKM_DES3_CBC_PAD;
}
bool isSignRsa(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
         m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// ---- payloads by kind ---------------------------------------------------------------
CK_RV encodeCipher(const OPERATION_CTX& ctx, Writer& w) {
  const CK_MECHANISM_TYPE m = ctx.mechanism;
  // For a cipher whose state lives on the token, the payload is empty. decodeCipher accepts it at
  // once and reads nothing.
  if (isTokenCipherMechanism(m)) return CKR_OK;  // the state stays on the token
  if (const KeyContext* k = ctx.as<KeyContext>(); k != nullptr && isRsaCipher(m)) {
    writeKey(w, *k);
    return CKR_OK;
  }
  if (const Rc2Context* c = ctx.as<Rc2Context>(); c != nullptr && m == CKM_RC2_ECB) {
    // The RC2 schedule is written so the reader can check it is the context's own; only the carry
    // and its count are ever restored.
    w.words(c->schedule.data, 64);
    w.bytes(c->carry);
    w.u32(c->carried);
    return CKR_OK;
  }
  if (const Rc4Context* c = ctx.as<Rc4Context>(); c != nullptr && m == CKM_RC4) {
    w.words(c->state.data, 256);
    w.u32(c->state.x);
    w.u32(c->state.y);
    // Eight zero bytes and a zero word pad the RC4 payload; decodeCipher refuses any other values
    // in that place.
    w.zeros(8);
    w.u32(0);
    return CKR_OK;
  }
  if (const DesContext* c = ctx.as<DesContext>(); c != nullptr && isDes(m)) {
    w.bytes(c->key);
    w.bytes(scheduleBytes(c->schedule));
    w.bytes(c->iv);
    w.bytes(c->carry);
    w.u32(c->carried);
    return CKR_OK;
  }
  if (const Des3Context* c = ctx.as<Des3Context>(); c != nullptr && isDes3(m)) {
    for (size_t i = 0; i < 3; ++i) {
      w.bytes(c->keys[i]);
      w.bytes(scheduleBytes(c->schedules[i]));
    }
    w.bytes(c->iv);
    w.bytes(c->carry);
    w.u32(c->carried);
    // keyForm ends the triple-DES payload; on read it must equal the context's value, so a record
    // cannot change it.
    w.u32(c->keyForm);
    return CKR_OK;
  }
  if (const AesContext* c = ctx.as<AesContext>(); c != nullptr && isAes(m)) {
    w.bytes(c->key);
    w.u32(c->keyLength);
    w.bytes(c->iv);
    w.bytes(c->carry);
    w.u32(c->carried);
    return CKR_OK;
  }
  return CKR_MECHANISM_INVALID;
}

// Reads a cipher payload and checks it; with `apply` also writes it into
// the context. Keys and schedules must be the context's own.
bool decodeCipher(OPERATION_CTX& ctx, Reader& r, bool apply) {
  const CK_MECHANISM_TYPE m = ctx.mechanism;
  if (isTokenCipherMechanism(m)) return true;
  // For an RSA cipher the payload is just the key record, and nothing is applied because no data
  // has been collected. validState allows such an operation only in its init state.
  if (KeyContext* k = ctx.as<KeyContext>(); k != nullptr && isRsaCipher(m)) return keyMatches(r, *k);
  if (Rc2Context* c = ctx.as<Rc2Context>(); c != nullptr && m == CKM_RC2_ECB) {
    RC2_KEY schedule;
    r.words(schedule.data, 64);
    std::array<uint8_t, 8> carry{};
    r.bytes(carry);
    const uint32_t carried = r.u32();
    // The schedule must match the context's own, and the carry count must fit one 8-byte block.
    // The context must also be marked saveable.
    if (!r.ok() || carried > 8 || !c->keySaveable ||
        std::memcmp(&schedule, &c->schedule, sizeof schedule) != 0) {
      return false;
    }
    if (apply) {
      c->carry = carry;
      c->carried = carried;
    }
    return true;
  }
  if (Rc4Context* c = ctx.as<Rc4Context>(); c != nullptr && m == CKM_RC4) {
    RC4_KEY state;
    r.words(state.data, 256);
    state.x = r.u32();
    state.y = r.u32();
    // x and y index the 256-entry table, so each must be 255 or less. The padding must be zero.
    if (!r.zeros(8) || r.u32() != 0 || !r.ok() || !c->keySaveable || state.x > 255 || state.y > 255) {
      return false;
    }
    // 256 entries that are each at most 255, with no value seen twice, can only be every value
    // 0..255 exactly once.
    std::bitset<256> seen;  // the table is a permutation of 0..255
    for (auto v : state.data) {
      if (v > 255 || seen.test(v)) return false;
      seen.set(v);
    }
    if (apply) c->state = state;
    return true;
  }
  if (DesContext* c = ctx.as<DesContext>(); c != nullptr && isDes(m)) {
    std::array<uint8_t, 8> iv{}, carry{};
    // The key and schedule are only checked; the IV, carry and count are the only parts written
    // back when `apply` is set.
    if (!sameBytes(r, c->key) || !sameSchedule(r, c->schedule)) return false;
    r.bytes(iv);
    r.bytes(carry);
    const uint32_t carried = r.u32();
    if (!r.ok() || carried > 8 || !c->keySaveable) return false;
    if (apply) {
      c->iv = iv;
      c->carry = carry;
      c->carried = carried;
    }
    return true;
  }
  if (Des3Context* c = ctx.as<Des3Context>(); c != nullptr && isDes3(m)) {
    for (size_t i = 0; i < 3; ++i) {
      if (!sameBytes(r, c->keys[i]) || !sameSchedule(r, c->schedules[i])) return false;
    }
    std::array<uint8_t, 8> iv{}, carry{};
    r.bytes(iv);
    r.bytes(carry);
    const uint32_t carried = r.u32();
    const uint32_t form = r.u32();
    if (!r.ok() || carried > 8 || form != c->keyForm || !c->keySaveable) return false;
    if (apply) {
      c->iv = iv;
      c->carry = carry;
      c->carried = carried;
    }
    return true;
  }
  if (AesContext* c = ctx.as<AesContext>(); c != nullptr && isAes(m)) {
    if (!sameBytes(r, c->key)) return false;
    const uint32_t keyLength = r.u32();
    std::array<uint8_t, 16> iv{}, carry{};
    r.bytes(iv);
    r.bytes(carry);
    const uint32_t carried = r.u32();
    // AES blocks are 16 bytes, so up to 16 carried bytes are allowed, against 8 for the DES
    // family.
    if (!r.ok() || keyLength != c->keyLength || carried > 16 || !c->keySaveable) return false;
    if (apply) {
      c->iv = iv;
      c->carry = carry;
      c->carried = carried;
    }
    return true;
  }
  return false;
}

CK_RV encodeSignature(OPERATION_CTX& ctx, bool signing, uint32_t deviceReference, Writer& w) {
  SignContext* s = ctx.as<SignContext>();
  if (s == nullptr || !isSignRsa(ctx.mechanism)) return CKR_MECHANISM_INVALID;
  writeKey(w, s->key);
  writeHash(w, s->hash);
  w.bytes(s->collected);
  w.u32(s->collectedLength);
  w.u32(static_cast<uint32_t>(ctx.mechanism));
  // Only signing records carry the device reference. For verification, decodeSignature uses the
  // reference it is passed, so that comparison always succeeds.
  if (signing) w.u32(deviceReference);
  return CKR_OK;
}

bool decodeSignature(OPERATION_CTX& ctx, bool signing, uint32_t deviceReference, Reader& r,
                     HashState& hash) {
  SignContext* s = ctx.as<SignContext>();
  if (s == nullptr || !isSignRsa(ctx.mechanism) || !keyMatches(r, s->key)) return false;
  if (s->hash.alg() != HashAlg::none) {
    // The hash is read into the caller's scratch state. s->hash is changed only after every later
    // check passes.
    if (!hash.init(s->hash.alg()) || !readHash(r, hash)) return false;
  }
  std::array<uint8_t, kCollectedSize> collected{};
  r.bytes(collected);
  const uint32_t collectedLength = r.u32();
  const uint32_t closing = r.u32();
  const uint32_t device = signing ? r.u32() : deviceReference;
  const uint32_t bits = s->key.rsaPrivate ? s->key.rsaPrivate->bits
                        : s->key.rsaPublic ? s->key.rsaPublic->bits : 0;
  // The modulus length in bytes, rounded up. A 1024-bit key gives 128, and a 1025-bit key gives
  // 129.
  const uint32_t k = (bits + 7) / 8;
  // Hashing mechanisms keep no collected data, so their limit is 0. Raw CKM_RSA_PKCS signing can
  // collect k − 11 bytes (117 for k = 128) and verifying can collect k. A key under 11 bytes gives
  // 0 rather than wrapping.
  const uint32_t limit = ctx.mechanism != CKM_RSA_PKCS ? 0 : signing ? (k > 11 ? k - 11 : 0) : k;
  if (!r.ok() || closing != ctx.mechanism || device != deviceReference ||
      collectedLength > limit) {
    return false;
  }
  s->collected = collected;
  s->collectedLength = collectedLength;
  if (s->hash.alg() != HashAlg::none) {
    switch (hash.alg()) {
      case HashAlg::md5: s->hash.md5() = hash.md5(); break;
      case HashAlg::sha1: s->hash.sha1() = hash.sha1(); break;
      case HashAlg::sha256: s->hash.sha256() = hash.sha256(); break;
      // The default branch covers SHA-384 and SHA-512, which share the 512-bit context. `none`
      // cannot reach it because of the test just above.
      default: s->hash.sha512() = hash.sha512(); break;
    }
  }
  return true;
}

// A state the module makes: an RSA cipher takes its input in one part
// only, so it is never past its start.
bool validState(OperationKind kind, uint32_t state, CK_MECHANISM_TYPE mechanism) {
  // An RSA cipher takes its input in one part, so only its init state can be restored.
  const bool onePart = isRsaCipher(mechanism);
  switch (kind) {
    case kOpEncrypt: return state == kEncryptInit || (state == kEncryptUpdate && !onePart);
    case kOpDecrypt: return state == kDecryptInit || (state == kDecryptUpdate && !onePart);
    case kOpDigest: return state == kDigestInit || state == kDigestUpdate;
    case kOpSign: return state == kSignInit || state == kSignUpdate;
    case kOpVerify: return state == kVerifyInit || state == kVerifyUpdate;
  }
  return false;
}

}  // namespace

bool unsaveable(const Operation& op) {
  if (!op.context) return false;
  const OPERATION_CTX& ctx = *op.context;
  const KeyContext* key = ctx.as<KeyContext>();
  // A sign or verify context is judged by the key it holds, just as a bare key context is.
  if (const SignContext* s = ctx.as<SignContext>()) key = &s->key;
  // A private RSA or SM2 key that is not on a container is unsaveable, since saving it would put
  // key material into the string.
  if (key != nullptr) return (key->rsaPrivate || key->sm2Private) && !key->onContainer();
  if (const Rc2Context* c = ctx.as<Rc2Context>()) return !c->keySaveable;
  if (const Rc4Context* c = ctx.as<Rc4Context>()) return !c->keySaveable;
  if (const DesContext* c = ctx.as<DesContext>()) return !c->keySaveable;
  if (const Des3Context* c = ctx.as<Des3Context>()) return !c->keySaveable;
  if (const AesContext* c = ctx.as<AesContext>()) return !c->keySaveable;
  return false;
}

CK_RV encodeOperation(const Operation& op, OperationKind kind, uint32_t deviceReference,
                      Writer& w) {
  if (!op.context) return CKR_MECHANISM_INVALID;
  OPERATION_CTX& ctx = *op.context;
  std::vector<uint8_t> body;
  // The record is built in a separate buffer and appended only when encoding succeeds. On an error
  // `w` gains nothing.
  Writer b(body);
  b.u32(op.state);
  b.u32(static_cast<uint32_t>(op.mechanism));
  CK_RV rv = CKR_OK;
  switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt:
      rv = encodeCipher(ctx, b);
      // A cipher payload is followed by the context's mechanism; decodeOperation reads this
      // trailing word back and checks it.
      b.u32(static_cast<uint32_t>(ctx.mechanism));
      break;
    case kOpDigest: {
      DigestContext* d = ctx.as<DigestContext>();
      // A digest with no hash has no state to save, so it is treated as an invalid mechanism.
      if (d == nullptr || d->hash.alg() == HashAlg::none) return CKR_MECHANISM_INVALID;
      writeHash(b, d->hash);
      b.u32(static_cast<uint32_t>(ctx.mechanism));
      break;
    }
    case kOpSign:
    case kOpVerify:
      rv = encodeSignature(ctx, kind == kOpSign, deviceReference, b);
      break;
  }
  if (rv != CKR_OK) return rv;
  w.bytes(body);
  return CKR_OK;
}

CK_RV decodeOperation(Operation& op, OperationKind kind, uint32_t deviceReference, Reader& r) {
  const uint32_t state = r.u32();
  const uint32_t mechanism = r.u32();
  // The record's mechanism must match both the operation and its context. A record for another
  // mechanism is refused before anything is read past its head.
  if (!r.ok() || !op.context || !validState(kind, state, mechanism) || mechanism != op.mechanism ||
      mechanism != op.context->mechanism) {
    return CKR_SAVED_STATE_INVALID;
  }
  OPERATION_CTX& ctx = *op.context;
  {
    // A mechanism whose state cannot be saved cannot be restored either.
    std::vector<uint8_t> scratch;
    Writer probe(scratch);
    // Encoding into a throwaway buffer proves the context has a saveable form. In particular, a
    // digest context exists with a real hash, which the kOpDigest branch below relies on when it
    // dereferences without a null check.
    if (encodeOperation(op, kind, deviceReference, probe) != CKR_OK) return CKR_GENERAL_ERROR;
  }
  switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt: {
      // Validates on a copy of the reader first. The context is written only once the whole
      // payload and its trailing mechanism have passed, so a refused record changes nothing.
      Reader probe = r;
      if (!decodeCipher(ctx, probe, false) || probe.u32() != ctx.mechanism || !probe.ok()) {
        return CKR_SAVED_STATE_INVALID;
      }
      // This read cannot fail, because the copy above already passed the same checks on the same
      // bytes. Its result is therefore ignored, and the next read skips the trailing mechanism
      // word.
      decodeCipher(ctx, r, true);
      r.u32();
      break;
    }
    case kOpDigest: {
      DigestContext& d = *ctx.as<DigestContext>();
      // The hash is read into a local state and copied into the context only after the trailing
      // mechanism and the reader status check out.
      HashState hash;
      if (!hash.init(d.hash.alg()) || !readHash(r, hash) || r.u32() != ctx.mechanism || !r.ok()) {
        return CKR_SAVED_STATE_INVALID;
      }
      switch (hash.alg()) {
        case HashAlg::md5: d.hash.md5() = hash.md5(); break;
        case HashAlg::sha1: d.hash.sha1() = hash.sha1(); break;
        case HashAlg::sha256: d.hash.sha256() = hash.sha256(); break;
        default: d.hash.sha512() = hash.sha512(); break;
      }
      break;
    }
    case kOpSign:
    case kOpVerify: {
      HashState hash;
      if (!decodeSignature(ctx, kind == kOpSign, deviceReference, r, hash)) {
        return CKR_SAVED_STATE_INVALID;
      }
      break;
    }
  }
  // The operation state is set last, only after the payload has been accepted and applied.
  op.state = state;
  return CKR_OK;
}

}  // namespace halvex::state
