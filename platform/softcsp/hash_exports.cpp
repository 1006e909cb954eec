// Hashes (MD5, SHA-1, SHA-256), their values, and RSA signatures over them.
#include "crypto_ops.h"
#include "objects.h"
#include "pairs.h"

using namespace velk::softcsp;

namespace {

// Finishes the hash once; its value stays for later reads and signatures.
bool Finish(Hash& hash) {
  // Once finished, the digest context is no longer used. The value is read into a buffer of
  // EVP_MAX_MD_SIZE and shrunk to the real length, e.g. 32 bytes for SHA-256.
  if (hash.finished) return true;
  unsigned int size = EVP_MAX_MD_SIZE;
  hash.value.resize(size);
  if (EVP_DigestFinal_ex(hash.ctx.get(), hash.value.data(), &size) != 1) return false;
  hash.value.resize(size);
  hash.finished = true;
  return true;
}

}  // namespace

extern "C" {

// The hash records hProv as its owner, so CPReleaseContext removes it with the context. Keyed
// hashes are refused, and only MD5, SHA-1 and SHA-256 have a digest.
BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                  HCRYPTHASH* phHash) {
  if (!Contexts().Find(hProv)) return Fail(NTE_BAD_UID);
  if (phHash == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (hKey != 0) return Fail(NTE_BAD_KEY);
  const EVP_MD* md = DigestOf(Algid);
  if (md == nullptr) return Fail(NTE_BAD_ALGID);
  auto hash = std::make_shared<Hash>();
  hash->owner = hProv;
  hash->algorithm = Algid;
  hash->ctx.reset(EVP_MD_CTX_new());
  if (!hash->ctx || EVP_DigestInit_ex(hash->ctx.get(), md, nullptr) != 1) return Fail(NTE_NO_MEMORY);
  *phHash = Hashes().Add(std::move(hash));
  return TRUE;
}

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                DWORD dwFlags) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  // A null buffer is allowed only with a zero length.
  if (pbData == nullptr && cbDataLen != 0) return Fail(NTE_BAD_DATA);
  std::lock_guard lock(hash->mutex);
  // Once the value has been read, signed over or set, no more data is accepted.
  if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
  return cbDataLen == 0 || EVP_DigestUpdate(hash->ctx.get(), pbData, cbDataLen) == 1
             ? TRUE
             : Fail(NTE_FAIL);
}

// The session key's raw secret bytes are fed into the digest; other key kinds are refused.
BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  const std::shared_ptr<Key> key = KeyOf(hProv, hKey);
  if (!key) return FALSE;
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (key->kind != KeyKind::Session) return Fail(NTE_BAD_KEY);
  std::lock_guard lock(hash->mutex);
  if (hash->finished) return Fail(NTE_BAD_HASH_STATE);
  return EVP_DigestUpdate(hash->ctx.get(), key->secret.data(), key->secret.size()) == 1
             ? TRUE
             : Fail(NTE_FAIL);
}

// Takes the digest length from pbData (e.g. 20 bytes for SHA-1) as the value and marks the hash
// finished, so reads and signatures use it as given and further hashing is refused.
BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                    DWORD dwFlags) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (pbData == nullptr) return Fail(NTE_BAD_DATA);
  if (dwParam != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
  std::lock_guard lock(hash->mutex);
  hash->value.assign(pbData, pbData + EVP_MD_get_size(DigestOf(hash->algorithm)));
  hash->finished = true;
  return TRUE;
}

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                    DWORD* pcbDataLen, DWORD dwFlags) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  if (pcbDataLen == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  // The digest length: 16 for MD5, 20 for SHA-1, 32 for SHA-256.
  const DWORD size = static_cast<DWORD>(EVP_MD_get_size(DigestOf(hash->algorithm)));
  switch (dwParam) {
    case HP_ALGID: return PutDword(hash->algorithm, pbData, pcbDataLen);
    case HP_HASHSIZE: return PutDword(size, pbData, pcbDataLen);
    case HP_HASHVAL: {
      // Asking for the length leaves the hash open for more data.
      if (pbData == nullptr || *pcbDataLen < size) return PutBytes(nullptr, size, pbData, pcbDataLen);
      std::lock_guard lock(hash->mutex);
      // Reading the value closes the hash to further data.
      if (!Finish(*hash)) return Fail(NTE_FAIL);
      return PutBytes(hash->value.data(), hash->value.size(), pbData, pcbDataLen);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  if (!HashOf(hProv, hHash)) return FALSE;
  Hashes().Remove(hHash);
  return TRUE;
}

// The unfinished digest state is copied as well as the value, so the original and the copy can
// take different data afterwards. The copy keeps the original's owner, not hUID. The lock keeps
// the source from changing while it is copied.
BOOL CPDuplicateHash(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  const std::shared_ptr<Hash> hash = HashOf(hUID, hHash);
  if (!hash) return FALSE;
  if (pdwReserved != nullptr || phHash == nullptr) return Fail(NTE_BAD_DATA);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  auto copy = std::make_shared<Hash>();
  {
    std::lock_guard lock(hash->mutex);
    copy->owner = hash->owner;
    copy->algorithm = hash->algorithm;
    copy->value = hash->value;
    copy->finished = hash->finished;
    copy->ctx.reset(EVP_MD_CTX_new());
    if (!copy->ctx || EVP_MD_CTX_copy_ex(copy->ctx.get(), hash->ctx.get()) != 1)
      return Fail(NTE_NO_MEMORY);
  }
  *phHash = Hashes().Add(std::move(copy));
  return TRUE;
}

// The key is the context's stored pair for dwKeySpec. A size query, or a buffer too small, returns
// before the hash is finished, so asking for the length leaves it open. CRYPT_NOHASHOID signs the
// bare digest.
BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  const std::shared_ptr<Context> context = Contexts().Find(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  if (pcbSigLen == nullptr || szDescription != nullptr) return Fail(NTE_BAD_DATA);
  if ((dwFlags & ~DWORD{CRYPT_NOHASHOID}) != 0) return Fail(NTE_BAD_FLAGS);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_ALGID);
  HeldPair pair;
  if (const std::uint32_t error = FindPair(*context, dwKeySpec, pair)) return Fail(error);
  // The signature is as long as the modulus, e.g. 256 bytes for a 2048-bit key.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(pair.key.get()));
  if (pbSignature == nullptr || *pcbSigLen < size)
    return PutBytes(nullptr, size, pbSignature, pcbSigLen);
  Bytes signature;
  {
    std::lock_guard lock(hash->mutex);
    if (!Finish(*hash)) return Fail(NTE_FAIL);
    if (!RsaSign(pair.key.get(), DigestOf(hash->algorithm), hash->value,
                 (dwFlags & CRYPT_NOHASHOID) != 0, signature))
      return Fail(NTE_FAIL);
  }
  return PutBytes(signature.data(), signature.size(), pbSignature, pcbSigLen);
}

// Any key with an RSA part can verify. A signature whose length differs from the modulus gives
// NTE_BAD_SIGNATURE before anything is computed. Verifying finishes the hash, so no more data can
// be added afterwards.
BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                       DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  const std::shared_ptr<Hash> hash = HashOf(hProv, hHash);
  if (!hash) return FALSE;
  const std::shared_ptr<Key> key = KeyOf(hProv, hPubKey);
  if (!key) return FALSE;
  if (pbSignature == nullptr || szDescription != nullptr) return Fail(NTE_BAD_DATA);
  if ((dwFlags & ~DWORD{CRYPT_NOHASHOID}) != 0) return Fail(NTE_BAD_FLAGS);
  if (!key->rsa) return Fail(NTE_BAD_KEY);
  if (cbSigLen != static_cast<DWORD>(EVP_PKEY_get_size(key->rsa.get())))
    return Fail(NTE_BAD_SIGNATURE);
  std::lock_guard lock(hash->mutex);
  if (!Finish(*hash)) return Fail(NTE_FAIL);
  return RsaVerify(key->rsa.get(), DigestOf(hash->algorithm), hash->value,
                   (dwFlags & CRYPT_NOHASHOID) != 0, {pbSignature, cbSigLen})
             ? TRUE
             : Fail(NTE_BAD_SIGNATURE);
}

}  // extern "C"
