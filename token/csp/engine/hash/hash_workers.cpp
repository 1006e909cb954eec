// Creating, feeding, reading, setting, duplicating and destroying hash
// objects. Handles are checked against the live sets: an unknown hash is
// NTE_BAD_HASH, an unknown context NTE_BAD_UID.
#include "hash_workers.h"

#include "engine_log.h"
#include "hash_object.h"
#include "live_handles.h"
#include "velk/platform.h"

#include <cstring>
#include <string>

namespace dornfel {
namespace {

// Each worker looks up its hash in the live set, checks flags and pointers, then acts on the
// shared HashObject. HashData feeds the digest until the object is completed, and reading
// HP_HASHVAL or setting it completes the object. After completion, reads and duplication still
// work. Failures go through Fail, which logs the worker's line and sets the last error; parameter
// reads follow the two-call convention through Answer.
constexpr char kUnit[] = "Dornfel_Hash";

// Logs at error level, sets the last error and returns FALSE, so callers can write `return
// Fail(...)`.
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

void Debug(int line, std::string_view message) { EngineLog(kLogDebug, kUnit, line, message, 0); }

// An answer of GetHashParam by the two-call convention.
BOOL Answer(const BYTE* answer, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return TRUE;
  }
  // A SHA-256 value asked for with *pdwDataLen of 20 gets 32 written back and ERROR_MORE_DATA,
  // with nothing copied.
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pbData, answer, size);
  *pdwDataLen = size;
  return TRUE;
}

BOOL AnswerWord(DWORD value, BYTE* pbData, DWORD* pdwDataLen) {
  // Little-endian: an HP_HASHSIZE of 32 gives the bytes 20 00 00 00 (hex).
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return Answer(bytes, sizeof bytes, pbData, pdwDataLen);
}

}  // namespace

BOOL KivCPCreateHash_Api(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY /*hKey*/, DWORD dwFlags,
                         HCRYPTHASH* phHash) {
  Debug(__LINE__, "KivCPCreateHash_Api-->begin");
  // Only the context has to be live; hKey is not used.
  if (!Contexts().Find(hProv)) return Fail(__LINE__, "KivCPCreateHash_Api-->hProv", NTE_BAD_UID);
  if (phHash == nullptr) return Fail(__LINE__, "KivCPCreateHash_Api-->phHash", NTE_FAIL);
  if (dwFlags != 0) return Fail(__LINE__, "KivCPCreateHash_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  const std::optional<DigestAlgorithm> algorithm = DigestOf(Algid);
  // Only MD5, SHA-1, SHA-256 and SM3 identifiers pass.
  if (!algorithm) return Fail(__LINE__, "KivCPCreateHash_Api-->Algid", NTE_BAD_ALGID, Algid);
  std::optional<SoftwareDigest> digest = SoftwareDigest::Create(*algorithm);
  if (!digest) return Fail(__LINE__, "KivCPCreateHash_Api-->digest", NTE_NO_MEMORY);
  *phHash = Hashes().Add(std::make_shared<HashObject>(hProv, Algid, std::move(*digest)), hProv);
  Debug(__LINE__, "KivCPCreateHash_Api-->end");
  return TRUE;
}

BOOL KivCPDestroyHash_Api(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPDestroyHash_Api-->hHash", NTE_BAD_HASH);
  // hProv is not looked up; it only has to match the owner recorded at creation.
  if (hash->owner != hProv) return Fail(__LINE__, "KivCPDestroyHash_Api-->owner", NTE_FAIL);
  // Erasing the entry drops the set's reference; the local pointer keeps the object alive until
  // return.
  Hashes().Remove(hHash);
  return TRUE;
}

BOOL KivCPHashData_Api(HCRYPTPROV /*hProv*/, HCRYPTHASH hHash, const BYTE* pbData,
                       DWORD cbDataLen, DWORD dwFlags) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPHashData_Api-->hHash", NTE_BAD_HASH);
  if (dwFlags != 0) return Fail(__LINE__, "KivCPHashData_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // Once a value has been read or set, more data is refused; the logged 1 is the completed flag.
  if (hash->completed)
    return Fail(__LINE__, "KivCPHashData_Api-->CompletedFlag", NTE_BAD_HASH_STATE, 1);
  // Zero bytes succeed before the pointer check, so a null pbData with length 0 is accepted.
  if (cbDataLen == 0) return TRUE;
  if (pbData == nullptr) return Fail(__LINE__, "KivCPHashData_Api-->pbData", NTE_FAIL);
  if (!hash->digest.Update({pbData, cbDataLen}))
    return Fail(__LINE__, "KivCPHashData_Api-->Update", NTE_FAIL);
  return TRUE;
}

BOOL KivCPSetHashParam_Api(HCRYPTPROV /*hProv*/, HCRYPTHASH hHash, DWORD dwParam,
                           const BYTE* pbData, DWORD dwFlags) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPSetHashParam_Api-->hHash", NTE_BAD_HASH);
  if (dwFlags != 0) return Fail(__LINE__, "KivCPSetHashParam_Api-->dwFlags", NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) return Fail(__LINE__, "KivCPSetHashParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
  if (pbData == nullptr) return Fail(__LINE__, "KivCPSetHashParam_Api-->pbData", NTE_FAIL);
  // The value is taken as given; the digest context stays as it was.
  std::memcpy(hash->value.data(), pbData, hash->size());
  hash->length = hash->size();
  // Completed blocks further HashData, and Finish then returns this value without running the
  // digest's final step.
  hash->completed = true;
  return TRUE;
}

BOOL KivCPGetHashParam_Api(HCRYPTPROV /*hProv*/, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                           DWORD* pdwDataLen, DWORD dwFlags) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPGetHashParam_Api-->hHash", NTE_BAD_HASH);
  // Checked first, so the writes to *pdwDataLen below never go through null.
  if (pdwDataLen == nullptr) return Fail(__LINE__, "KivCPGetHashParam_Api-->pdwDataLen", NTE_FAIL);
  if (dwFlags != 0) {
    *pdwDataLen = 0;
    return Fail(__LINE__, "KivCPGetHashParam_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  }
  switch (dwParam) {
    case HP_ALGID:
      // The identifier as given to CreateHash, as four little-endian bytes.
      return AnswerWord(hash->algorithm, pbData, pdwDataLen);
    case HP_HASHSIZE:
      return AnswerWord(hash->size(), pbData, pdwDataLen);
    case HP_HASHVAL:
      // Asking, even for the size only, finishes the object.
      if (!hash->Finish()) return Fail(__LINE__, "KivCPGetHashParam_Api-->Final", NTE_FAIL);
      // After Finish the length equals size(), for example 20 for SHA-1.
      return Answer(hash->value.data(), hash->length, pbData, pdwDataLen);
    default:
      *pdwDataLen = 0;
      return Fail(__LINE__, "KivCPGetHashParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
  }
}

BOOL KivCPDuplicateHash_Api(HCRYPTPROV hUID, HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags,
                            HCRYPTHASH* phHash) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPDuplicateHash_Api-->hHash", NTE_BAD_HASH);
  // Reserved must be null; a non-null reserved pointer is logged with dwFlags, which may be 0.
  if (pdwReserved != nullptr || dwFlags != 0)
    return Fail(__LINE__, "KivCPDuplicateHash_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // Only the owning context may duplicate, and the copy is owned by it too.
  if (hash->owner != hUID) return Fail(__LINE__, "KivCPDuplicateHash_Api-->owner", NTE_FAIL);
  if (phHash == nullptr) return Fail(__LINE__, "KivCPDuplicateHash_Api-->phHash", NTE_FAIL);
  // The copy gets its own digest state, so feeding one object never changes the other.
  std::optional<SoftwareDigest> digest = hash->digest.Duplicate();
  if (!digest) return Fail(__LINE__, "KivCPDuplicateHash_Api-->copy", NTE_NO_MEMORY);
  auto copy = std::make_shared<HashObject>(hash->owner, hash->algorithm, std::move(*digest));
  // Value, length and completed are copied, so a finished or set hash duplicates as finished with
  // the same value.
  copy->value = hash->value;
  copy->length = hash->length;
  copy->completed = hash->completed;
  *phHash = Hashes().Add(std::move(copy), hash->owner);
  return TRUE;
}

}  // namespace dornfel
