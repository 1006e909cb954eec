// Lookups and checks shared by the cryptographic operations.
#include "operation_checks.h"

#include "halvex_log.h"

#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "operation";
}  // namespace

// On failure *token is left untouched.
CK_RV tokenOfSession(CK_SESSION_HANDLE hSession, TOKEN_STRUCT** token) {
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  *token = ref.token;
  return CKR_OK;
}

DEVHANDLE deviceOf(const TOKEN_STRUCT& token) {
  return isUsbToken(token) ? token.device : nullptr;
}

// A failed search and a search that finds nothing both answer `missing`, with *key null.
CK_RV findKeyObject(TOKEN_STRUCT& token, CK_OBJECT_HANDLE hKey, ObjectNode** key, CK_RV missing) {
  *key = nullptr;
  if (CII_SearchObjectList(key, hKey, token.sessionObjects, token.tokenObjects) != CKR_OK ||
      *key == nullptr) {
    HLOG_ERROR("------>Object can't found", missing);
    return missing;
  }
  return CKR_OK;
}

CK_RV keyClassOf(const ATTRIBUTE_LIST& key, CK_OBJECT_CLASS* cls) {
  CK_ULONG value = 0;
  if (!readNumber(key, CKA_CLASS, &value)) {
    HLOG_ERROR("------>CII_SearchAttributeList CKA_CLASS", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  *cls = value;
  return CKR_OK;
}

CK_RV checkKeyType(const ATTRIBUTE_LIST& key, CK_KEY_TYPE expected) {
  CK_ULONG value = 0;
  if (!readNumber(key, CKA_KEY_TYPE, &value) || value != expected) {
    HLOG_ERROR("------>key type does not suit the mechanism", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  return CKR_OK;
}

CK_RV takeContainerName(const ATTRIBUTE_LIST& key, KeyContext& context, bool* named) {
  // Cleared first, so every early return leaves an unnamed key with an empty name.
  context.containerName.fill('\0');
  *named = false;
  const Attribute* a = CII_SearchAttributeList(VORN_SELF_NAME, key);
  if (a == nullptr || a->value.empty()) return CKR_OK;
  // A stored terminator is not part of the name.
  size_t length = a->value.size();
  // E.g. a stored value "abc\0" gives length 3; a value that starts with NUL gives 0 and an
  // unnamed key.
  if (const void* nul = std::memchr(a->value.data(), 0, length)) {
    length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - a->value.data());
  }
  if (length == 0) return CKR_OK;
  // A name of kContainerNameSize bytes or more is refused, which keeps at least one NUL at the end
  // of the array.
  if (length >= kContainerNameSize) {
    HLOG_ERROR("------>container name too long", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  std::memcpy(context.containerName.data(), a->value.data(), length);
  *named = true;
  return CKR_OK;
}

bool usesSigningPair(const ATTRIBUTE_LIST& key, CK_OBJECT_CLASS cls) {
  // For a public key, only CKA_ENCRYPT set with CKA_VERIFY unset selects the exchange pair; a
  // public key with neither flag uses the signing pair.
  if (cls == CKO_PRIVATE_KEY) return readFlag(key, CKA_SIGN);
  return readFlag(key, CKA_VERIFY) || !readFlag(key, CKA_ENCRYPT);
}

// The length is stored only for a length query or a short buffer. On CKR_OK the caller writes the
// actual length itself.
CK_RV checkOutput(CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_ULONG needed) {
  if (out == nullptr) {
    *outLength = needed;
    return kLengthOnly;
  }
  if (*outLength < needed) {
    HLOG_ERROR("------>CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL);
    *outLength = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

}  // namespace halvex
