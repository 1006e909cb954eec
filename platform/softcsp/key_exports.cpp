// Keys: RSA key pairs kept in the container, public keys, and DES, 3DES
// and AES session keys; their parameters, blobs and ciphers.
#include "blob_bytes.h"
#include "crypto_ops.h"
#include "objects.h"
#include "pairs.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

using namespace velk::softcsp;

namespace {

// A simple blob starts with 12 bytes: the 8-byte blob header (type, version, two reserved bytes,
// session algorithm) and then the algorithm of the wrapping RSA key, as ExportSimple builds it and
// ImportSimple reads it.
constexpr std::size_t kSimpleHeader = 12;
constexpr DWORD kDefaultRsaBits = 1024;
// RSA encryption accepts at most the modulus size minus this many bytes of plaintext. For example,
// a 2048-bit key has a 256-byte modulus, so it takes at most 245 bytes.
constexpr std::size_t kRsaPadding = 11;
// KP_CERTIFICATE is given no length, so the DER header is the only bound; certificates over 64 KiB
// are refused.
constexpr std::size_t kMaxCertificate = 64 * 1024;

using velk::capi::ReadLe32;
using velk::capi::WriteLe32;

std::uint32_t Le32(const BYTE* p) { return ReadLe32({p, 4}, 0); }

// Turns the sole owner into a shared one freed with EVP_PKEY_free, so a HeldPair and each key
// handle made from it can hold the same EVP_PKEY.
std::shared_ptr<EVP_PKEY> Shared(PkeyPtr key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// DES and 3DES report their effective key bits rather than 8 times keyBytes; other algorithms
// report keyBytes times 8, so a keyBytes of 16 gives 128. CPGenKey and CPDeriveKey check the
// requested bits against this value, and CPGetKeyParam reports it as KP_KEYLEN.
DWORD SessionBits(const SessionAlgorithm& a) {
  if (a.algorithm == CALG_DES) return 56;
  if (a.algorithm == CALG_3DES_112) return 112;
  if (a.algorithm == CALG_3DES) return 168;
  return static_cast<DWORD>(a.keyBytes * 8);
}

BOOL AddSessionKey(HCRYPTPROV hProv, const SessionAlgorithm& a, std::span<const std::uint8_t> bytes,
                   bool exportable, HCRYPTKEY* phKey) {
  auto key = std::make_shared<Key>();
  key->owner = hProv;
  key->kind = KeyKind::Session;
  key->algorithm = a.algorithm;
  key->exportable = exportable;
  key->secret.assign(bytes.begin(), bytes.end());
  // Each new session key starts with an all-zero IV of one block and the CBC mode that Key
  // defaults to, until KP_IV or KP_MODE changes them.
  key->iv.assign(a.blockBytes, 0);
  *phKey = Keys().Add(std::move(key));
  return TRUE;
}

BOOL GenPair(HCRYPTPROV hProv, Context& context, DWORD spec, DWORD dwFlags, HCRYPTKEY* phKey) {
  // A verification context has no container to persist a generated pair in.
  if (context.verify) return Fail(NTE_BAD_KEYSET);
  // The key size travels in the upper 16 bits of the flags. For example, dwFlags 0x08000001 gives
  // 0x0800 = 2048 bits and leaves the exportable bit.
  DWORD bits = dwFlags >> 16;
  if (bits == 0) bits = kDefaultRsaBits;
  if (bits != 1024 && bits != 2048) return Fail(NTE_BAD_FLAGS);
  PkeyPtr generated(EVP_RSA_gen(bits));
  if (!generated) return Fail(NTE_FAIL);
  HeldPair pair;
  pair.spec = spec;
  pair.algorithm = AlgorithmOfSpec(spec);
  pair.exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  pair.key = Shared(std::move(generated));
  // The pair is stored before a handle is made, so a failed store leaves no handle behind.
  if (const std::uint32_t error = StorePair(context, pair)) return Fail(error);
  *phKey = AddPairKey(hProv, pair);
  return TRUE;
}

// The length of a DER value from its header; 0 when it is not one.
std::size_t DerLength(const BYTE* p) {
  // Only a SEQUENCE tag is accepted. The short form 30 45 gives 2 + 0x45 = 71 bytes. The long form
  // 30 82 01 F4 has 2 length octets, 0x01F4 = 500, so it gives 2 + 2 + 500 = 504.
  if (p[0] != 0x30) return 0;
  if (p[1] < 0x80) return 2 + std::size_t{p[1]};
  const std::size_t octets = p[1] & 0x7F;
  // Zero length octets (the indefinite form) or more than three return 0, which CPSetKeyParam
  // treats as bad data.
  if (octets == 0 || octets > 3) return 0;
  std::size_t length = 0;
  for (std::size_t i = 0; i < octets; ++i) length = length << 8 | p[2 + i];
  return 2 + octets + length;
}

// The caller holds key.mutex while the secret is read. Any key carrying RSA, whether a pair or an
// imported public key, can wrap the secret.
BOOL ExportSimple(Key& key, HCRYPTPROV hProv, HCRYPTKEY hPubKey, BYTE* pbData, DWORD* pcbDataLen) {
  if (key.kind != KeyKind::Session) return Fail(NTE_BAD_KEY);
  if (!key.exportable) return Fail(NTE_BAD_KEY_STATE);
  if (hPubKey == 0) return Fail(NTE_NO_KEY);
  const std::shared_ptr<Key> wrapping = KeyOf(hProv, hPubKey);
  if (!wrapping) return FALSE;
  if (!wrapping->rsa) return Fail(NTE_BAD_KEY);
  const std::size_t size = kSimpleHeader + static_cast<std::size_t>(EVP_PKEY_get_size(wrapping->rsa.get()));
  // The size is known from the modulus alone, so a size query or short buffer is answered before
  // any encryption. For example, a 2048-bit wrapping key gives 12 + 256 = 268 bytes.
  if (pbData == nullptr || *pcbDataLen < size) return PutBytes(nullptr, size, pbData, pcbDataLen);
  Bytes blob = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0};
  // WriteLe32 appends, so these two writes complete the 12-byte header after the four header bytes
  // above.
  WriteLe32(blob, key.algorithm);
  WriteLe32(blob, CALG_RSA_KEYX);
  Bytes wrapped;
  if (!RsaEncrypt(wrapping->rsa.get(), key.secret, wrapped)) return Fail(NTE_FAIL);
  blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  return PutBytes(blob.data(), blob.size(), pbData, pcbDataLen);
}

BOOL ImportSimple(HCRYPTPROV hProv, std::span<const std::uint8_t> blob, HCRYPTKEY hPubKey,
                  DWORD dwFlags, HCRYPTKEY* phKey) {
  if (blob.size() < kSimpleHeader) return Fail(NTE_BAD_DATA);
  // The session algorithm sits at offset 4 and the wrapping algorithm at offset 8. Any other
  // wrapping algorithm is refused.
  const SessionAlgorithm* a = SessionAlgorithmOf(Le32(blob.data() + 4));
  if (a == nullptr || Le32(blob.data() + 8) != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
  if (hPubKey == 0) return Fail(NTE_NO_KEY);
  const std::shared_ptr<Key> unwrapping = KeyOf(hProv, hPubKey);
  if (!unwrapping) return FALSE;
  // Unwrapping needs the private half, so an imported public key is refused here even though it
  // carries RSA.
  if (unwrapping->kind != KeyKind::Pair) return Fail(NTE_BAD_KEY);
  SecretBytes secret;
  if (const std::uint32_t error =
          RsaDecrypt(unwrapping->rsa.get(), blob.subspan(kSimpleHeader), secret))
    return Fail(error);
  // The unwrapped secret must be exactly the algorithm's key size; a shorter or longer one is bad
  // data.
  if (secret.size() != a->keyBytes) return Fail(NTE_BAD_DATA);
  // Exportability comes from the import flags, not from anything in the blob.
  return AddSessionKey(hProv, *a, secret, (dwFlags & CRYPT_EXPORTABLE) != 0, phKey);
}

BOOL ImportPrivate(HCRYPTPROV hProv, Context& context, std::span<const std::uint8_t> blob,
                   DWORD dwFlags, HCRYPTKEY* phKey) {
  ALG_ID algorithm = 0;
  PkeyPtr key = velk::capi::KeyFromPrivateKeyBlob(blob, &algorithm);
  if (!key) return Fail(NTE_BAD_DATA);
  // The blob's algorithm must name a key exchange or signature key. The pair's algorithm is then
  // set from the spec, not copied from the blob.
  const DWORD spec = SpecOf(algorithm);
  if (spec == 0) return Fail(NTE_BAD_ALGID);
  HeldPair pair;
  pair.spec = spec;
  pair.algorithm = AlgorithmOfSpec(spec);
  pair.exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  pair.key = Shared(std::move(key));
  // StorePair replaces any pair of the same spec, so importing over an existing key drops the old
  // key and its certificate.
  if (const std::uint32_t error = StorePair(context, pair)) return Fail(error);
  *phKey = AddPairKey(hProv, pair);
  return TRUE;
}

// Hashes the plaintext of a piece into the hash of an encrypt or decrypt
// call, when one is given.
BOOL HashPlaintext(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* data, DWORD length) {
  // With no hash, or on a size query with no data, there is nothing to hash and the call succeeds.
  if (hHash == 0 || data == nullptr) return TRUE;
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  std::lock_guard lock(hash->mutex);
  // Once CPDeriveKey or another caller has finished a hash, its value is fixed and no more data
  // may be added.
  if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
  return EVP_DigestUpdate(hash->ctx.get(), data, length) == 1 ? TRUE : Fail(NTE_FAIL);
}

}  // namespace

extern "C" {

BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::shared_ptr<Context> context = Contexts().Find(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  if (phKey == nullptr) return Fail(NTE_BAD_DATA);
  // A key spec or an RSA algorithm id makes a key pair; anything else must name a session
  // algorithm.
  if (const DWORD spec = SpecOf(Algid)) return GenPair(hProv, *context, spec, dwFlags, phKey);
  const SessionAlgorithm* a = SessionAlgorithmOf(Algid);
  if (a == nullptr) return Fail(NTE_BAD_ALGID);
  const DWORD bits = dwFlags >> 16;
  // Requested bits must be 0 or match SessionBits exactly. For 3DES, only 0 or 168 (0x00A8 << 16)
  // pass.
  if (bits != 0 && bits != SessionBits(*a)) return Fail(NTE_BAD_FLAGS);
  SecretBytes bytes(a->keyBytes);
  if (RAND_priv_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Fail(NTE_FAIL);
  return AddSessionKey(hProv, *a, bytes, (dwFlags & CRYPT_EXPORTABLE) != 0, phKey);
}

BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                 HCRYPTKEY* phKey) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hBaseData);
  if (!hash) return FALSE;
  if (phKey == nullptr) return Fail(NTE_BAD_DATA);
  const SessionAlgorithm* a = SessionAlgorithmOf(Algid);
  if (a == nullptr) return Fail(NTE_BAD_ALGID);
  const DWORD bits = dwFlags >> 16;
  if (bits != 0 && bits != SessionBits(*a)) return Fail(NTE_BAD_FLAGS);
  SecretBytes value;
  {
    std::lock_guard lock(hash->mutex);
    // Deriving finishes the hash and caches its value, so a second derivation from the same hash
    // reuses that value, and later hashing into it fails.
    if (!hash->finished) {
      unsigned int size = EVP_MAX_MD_SIZE;
      hash->value.resize(size);
      if (EVP_DigestFinal_ex(hash->ctx.get(), hash->value.data(), &size) != 1)
        return Fail(NTE_FAIL);
      hash->value.resize(size);
      hash->finished = true;
    }
    value.assign(hash->value.begin(), hash->value.end());
  }
  if (value.size() < a->keyBytes) {
    // Longer keys come from the hash value spread over two blocks of 64
    // bytes (0x36 and 0x5C, each XORed with the value) and hashed again.
    const EVP_MD* md = DigestOf(hash->algorithm);
    // The value is XORed into the front of each block; the rest of the block keeps its fill byte.
    SecretBytes derived;
    for (const BYTE fill : {BYTE{0x36}, BYTE{0x5C}}) {
      SecretBytes block(64, fill);
      for (std::size_t i = 0; i < value.size(); ++i) block[i] ^= value[i];
      SecretBytes out(EVP_MAX_MD_SIZE);
      unsigned int size = 0;
      if (EVP_Digest(block.data(), block.size(), out.data(), &size, md, nullptr) != 1)
        return Fail(NTE_FAIL);
      // The two digests are joined, so a 20-byte SHA-1 value becomes 40 bytes, which covers a
      // 24-byte 3DES key once truncated below.
      derived.insert(derived.end(), out.begin(), out.begin() + size);
    }
    value = std::move(derived);
  }
  // The hash is still too short for the key even after expansion.
  if (value.size() < a->keyBytes) return Fail(NTE_BAD_ALGID);
  // Extra bytes are dropped from the end. An MD5 value of 16 bytes feeds a 16-byte key as is, with
  // no expansion.
  value.resize(a->keyBytes);
  return AddSessionKey(hProv, *a, value, (dwFlags & CRYPT_EXPORTABLE) != 0, phKey);
}

BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  // The ownership check comes first, so one context cannot destroy another's key. A call already
  // holding the key keeps it alive after removal.
  if (!KeyOf(hProv, hKey)) return FALSE;
  Keys().Remove(hKey);
  return TRUE;
}

BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                   DWORD dwFlags) {
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (pbData == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (dwParam == KP_CERTIFICATE) {
    if (key->kind != KeyKind::Pair) return Fail(NTE_BAD_KEY);
    // The certificate length is taken from its own DER header, since the call passes no size.
    const std::size_t length = DerLength(pbData);
    if (length == 0 || length > kMaxCertificate) return Fail(NTE_BAD_DATA);
    const std::shared_ptr<Context> context = Contexts().Find(hProv);
    if (!context) return Fail(NTE_BAD_UID);
    const std::uint32_t error = StoreCertificate(*context, key->spec, {pbData, length});
    return error == 0 ? TRUE : Fail(error);
  }
  // RSA algorithms are not session algorithms, so pairs and public keys reach NTE_BAD_TYPE for
  // every parameter except the certificate.
  const SessionAlgorithm* a = SessionAlgorithmOf(key->algorithm);
  if (a == nullptr) return Fail(NTE_BAD_TYPE);
  std::lock_guard lock(key->mutex);
  switch (dwParam) {
    // Exactly one block of IV is read from pbData, whatever the caller meant to pass.
    case KP_IV: key->iv.assign(pbData, pbData + a->blockBytes); break;
    case KP_MODE: {
      const DWORD mode = Le32(pbData);
      if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return Fail(NTE_BAD_DATA);
      key->mode = mode;
      break;
    }
    case KP_PADDING:
      // PKCS5 padding is the only kind supported, so setting it is accepted but changes nothing.
      if (Le32(pbData) != PKCS5_PADDING) return Fail(NTE_BAD_DATA);
      break;
    default: return Fail(NTE_BAD_TYPE);
  }
  // Any accepted change drops a cipher left running between pieces, so the next piece starts
  // afresh with the new IV and mode. The default case returns before this and leaves a running
  // cipher alone.
  key->running.reset();
  return TRUE;
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                   DWORD* pcbDataLen, DWORD dwFlags) {
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (pcbDataLen == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  const SessionAlgorithm* a = SessionAlgorithmOf(key->algorithm);
  // The bit count is read before the key lock, from the shared EVP_PKEY, and serves KP_KEYLEN and
  // KP_BLOCKLEN for RSA keys.
  const DWORD rsaBits = key->rsa ? static_cast<DWORD>(EVP_PKEY_get_bits(key->rsa.get())) : 0;
  std::lock_guard lock(key->mutex);
  switch (dwParam) {
    case KP_ALGID: return PutDword(key->algorithm, pbData, pcbDataLen);
    case KP_KEYLEN: return PutDword(a ? SessionBits(*a) : rsaBits, pbData, pcbDataLen);
    case KP_BLOCKLEN:
      // A session block of 8 bytes reports 64; RSA keys report their modulus bits here as well.
      return PutDword(a ? static_cast<DWORD>(a->blockBytes * 8) : rsaBits, pbData, pcbDataLen);
    case KP_CERTIFICATE: {
      if (key->kind != KeyKind::Pair) return Fail(NTE_BAD_TYPE);
      const std::shared_ptr<Context> context = Contexts().Find(hProv);
      HeldPair pair;
      if (!context) return Fail(NTE_BAD_UID);
      // The certificate is read from the store again on each call rather than kept on the key.
      if (const std::uint32_t error = FindPair(*context, key->spec, pair)) return Fail(error);
      if (pair.certificate.empty()) return Fail(NTE_NOT_FOUND);
      return PutBytes(pair.certificate.data(), pair.certificate.size(), pbData, pcbDataLen);
    }
    default: break;
  }
  // The parameters below exist only for session keys.
  if (a == nullptr) return Fail(NTE_BAD_TYPE);
  switch (dwParam) {
    case KP_IV: return PutBytes(key->iv.data(), key->iv.size(), pbData, pcbDataLen);
    case KP_MODE: return PutDword(key->mode, pbData, pcbDataLen);
    case KP_PADDING: return PutDword(PKCS5_PADDING, pbData, pcbDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                 DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (pcbDataLen == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  switch (dwBlobType) {
    case PUBLICKEYBLOB: {
      // Any key with RSA, pair or public, can give its public blob.
      if (!key->rsa) return Fail(NTE_BAD_KEY);
      const auto blob = velk::capi::RsaPublicKeyBlobFromKey(key->rsa.get(), key->algorithm);
      if (!blob) return Fail(NTE_FAIL);
      return PutBytes(blob->data(), blob->size(), pbData, pcbDataLen);
    }
    case PRIVATEKEYBLOB: {
      if (key->kind != KeyKind::Pair) return Fail(NTE_BAD_KEY);
      if (!key->exportable) return Fail(NTE_BAD_KEY_STATE);
      // A private blob is only written without a wrapping key, so the private key leaves in plain
      // form.
      if (hPubKey != 0) return Fail(NTE_BAD_KEY);
      const auto blob = velk::capi::PrivateKeyBlobFromKey(key->rsa.get(), key->algorithm);
      if (!blob) return Fail(NTE_FAIL);
      return PutBytes(blob->data(), blob->size(), pbData, pcbDataLen);
    }
    case SIMPLEBLOB: {
      // The lock keeps the secret from changing while ExportSimple reads it.
      std::lock_guard lock(key->mutex);
      return ExportSimple(*key, hProv, hPubKey, pbData, pcbDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::shared_ptr<Context> context = Contexts().Find(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  // A blob shorter than its header is refused before the type and version bytes at offsets 0 and 1
  // are read.
  if (pbData == nullptr || phKey == nullptr || cbDataLen < sizeof(BLOBHEADER))
    return Fail(NTE_BAD_DATA);
  if (pbData[1] != CUR_BLOB_VERSION) return Fail(NTE_BAD_VER);
  const std::span<const std::uint8_t> blob(pbData, cbDataLen);
  switch (pbData[0]) {
    case PUBLICKEYBLOB: {
      ALG_ID algorithm = 0;
      PkeyPtr rsa = velk::capi::RsaKeyFromPublicKeyBlob(blob, &algorithm);
      if (!rsa) return Fail(NTE_BAD_DATA);
      // An imported public key belongs only to this handle and is never written to the container.
      auto key = std::make_shared<Key>();
      key->owner = hProv;
      key->kind = KeyKind::Public;
      key->algorithm = algorithm;
      key->rsa = Shared(std::move(rsa));
      *phKey = Keys().Add(std::move(key));
      return TRUE;
    }
    case PRIVATEKEYBLOB:
      if (hPubKey != 0) return Fail(NTE_BAD_KEY);
      return ImportPrivate(hProv, *context, blob, dwFlags, phKey);
    case SIMPLEBLOB: return ImportSimple(hProv, blob, hPubKey, dwFlags, phKey);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  const std::shared_ptr<Context> context = Contexts().Find(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return Fail(NTE_BAD_DATA);
  // Only the two container specs exist. Each call makes a new handle over the stored pair, loading
  // it again from the container when the context is not a verification context.
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
  HeldPair pair;
  if (const std::uint32_t error = FindPair(*context, dwKeySpec, pair)) return Fail(error);
  *phUserKey = AddPairKey(hProv, pair);
  return TRUE;
}

BOOL CPDuplicateKey(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                    HCRYPTKEY* phKey) {
  const std::shared_ptr<Key> key = KeyOf(hUID, hKey);
  if (!key) return FALSE;
  if (pdwReserved != nullptr || phKey == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  auto copy = std::make_shared<Key>();
  {
    std::lock_guard lock(key->mutex);
    copy->owner = key->owner;
    copy->kind = key->kind;
    copy->algorithm = key->algorithm;
    copy->spec = key->spec;
    copy->exportable = key->exportable;
    copy->rsa = key->rsa;
    copy->secret = key->secret;
    copy->iv = key->iv;
    copy->mode = key->mode;
    // A cipher mid-way through pieces is cloned, so the copy can go on with its own stream
    // independently of the source key.
    if (key->running) {
      copy->running.reset(EVP_CIPHER_CTX_new());
      if (!copy->running || EVP_CIPHER_CTX_copy(copy->running.get(), key->running.get()) != 1)
        return Fail(NTE_NO_MEMORY);
      copy->runningEncrypts = key->runningEncrypts;
    }
  }
  *phKey = Keys().Add(std::move(copy));
  return TRUE;
}

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
               BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen) {
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (pcbDataLen == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  // The plaintext is hashed once the piece is enciphered, so that a call
  // refused for its buffer hashes nothing.
  SecretBytes plain;
  // Encryption overwrites pbData in place, so the plaintext is kept before the cipher runs.
  if (hHash != 0 && pbData != nullptr) plain.assign(pbData, pbData + *pcbDataLen);
  const BOOL ok = [&]() -> BOOL {
    if (!key->rsa) {
      std::lock_guard lock(key->mutex);
      return CipherPiece(*key, true, fFinal != FALSE, pbData, pcbDataLen, cbBufLen);
    }
    // RSA encryption takes the whole data in one final call.
    if (!fFinal) return Fail(NTE_BAD_DATA);
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key->rsa.get()));
    if (*pcbDataLen > size - kRsaPadding) return Fail(NTE_BAD_LEN);
    // A size query with no buffer gets the modulus size, which is the length of every RSA
    // ciphertext.
    if (pbData == nullptr) {
      *pcbDataLen = static_cast<DWORD>(size);
      return TRUE;
    }
    Bytes out;
    if (!RsaEncrypt(key->rsa.get(), {pbData, *pcbDataLen}, out)) return Fail(NTE_FAIL);
    // The buffer's real capacity is cbBufLen. A short buffer sets *pcbDataLen to the needed size
    // through PutBytes and fails with ERROR_MORE_DATA.
    DWORD capacity = cbBufLen;
    const BOOL put = PutBytes(out.data(), out.size(), pbData, &capacity);
    *pcbDataLen = capacity;
    return put;
  }();
  // Failures and size queries hash nothing.
  if (!ok || pbData == nullptr) return ok;
  return HashPlaintext(hProv, hHash, plain.data(), static_cast<DWORD>(plain.size()));
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
               BYTE* pbData, DWORD* pcbDataLen) {
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (pcbDataLen == nullptr || pbData == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (key->rsa) {
    // Decryption needs the private half, so an imported public key is refused.
    if (key->kind != KeyKind::Pair) return Fail(NTE_BAD_KEY);
    if (!fFinal) return Fail(NTE_BAD_DATA);
    SecretBytes plain;
    if (const std::uint32_t error = RsaDecrypt(key->rsa.get(), {pbData, *pcbDataLen}, plain))
      return Fail(error);
    // The plaintext is never longer than the ciphertext it came from, so it fits back into pbData.
    std::memcpy(pbData, plain.data(), plain.size());
    *pcbDataLen = static_cast<DWORD>(plain.size());
  } else {
    std::lock_guard lock(key->mutex);
    // Decrypted output never exceeds its input, so the data length also serves as the buffer
    // capacity.
    if (!CipherPiece(*key, false, fFinal != FALSE, pbData, pcbDataLen, *pcbDataLen)) return FALSE;
  }
  return HashPlaintext(hProv, hHash, pbData, *pcbDataLen);
}

}  // extern "C"
