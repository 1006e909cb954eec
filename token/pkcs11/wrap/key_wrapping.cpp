// C_WrapKey and C_UnwrapKey over the one-shot cipher.
#include "key_wrapping.h"

#include "halvex_log.h"
#include "key_generation.h"
#include "key_rules.h"
#include "object_functions.h"
#include "object_rights.h"
#include "object_store.h"
#include "encryption.h"
#include "operation_checks.h"

#include <openssl/crypto.h>

#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "wrap";

// The checks both functions share: a token in the slot, the session and the
// user logged in (wrapping makes nothing; an unwrapped key follows the rules
// of every new object).
CK_RV commonChecks(CK_SESSION_HANDLE hSession, SessionRef* ref) {
  // Initialisation is checked before the session is looked up, so an uninitialised library answers
  // CKR_CRYPTOKI_NOT_INITIALIZED whatever handle it is given.
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (const CK_RV rv = lookupSession(hSession, ref); rv != CKR_OK) return rv;
  // ref->token is only valid once lookupSession has succeeded, which is why login is checked after
  // it.
  if (ref->token->userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  return CKR_OK;
}

// A deciphering failure as C_UnwrapKey answers it: the ciphertext is the
// wrapped key.
CK_RV unwrapResult(CK_RV rv) {
  // Any other code passes through unchanged, CKR_OK included.
  switch (rv) {
    case CKR_ENCRYPTED_DATA_INVALID: return CKR_WRAPPED_KEY_INVALID;
    case CKR_ENCRYPTED_DATA_LEN_RANGE: return CKR_WRAPPED_KEY_LEN_RANGE;
    default: return rv;
  }
}

// Wipes a buffer of key material when it goes.
struct Wiped {
  std::vector<uint8_t> bytes;
  // Because this is a destructor, the cleanse runs on every return path of the callers, early
  // error returns included.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::vector<uint8_t> CII_AttributeListToString(const ATTRIBUTE_LIST& attributes) {
  // The vector starts empty, so the result holds the record alone.
  std::vector<uint8_t> out;
  appendObjectRecord(attributes, out);
  return out;
}

CK_RV CII_DerStringToAttributeList(std::span<const uint8_t> record, ATTRIBUTE_LIST* out) {
  // *out is assigned only after a successful parse, so a refused record leaves the caller's list
  // as it was; the fuzz harness checks exactly this.
  auto parsed = parseObjectRecord(record, nullptr);
  if (!parsed) {
    HLOG_ERROR("------>CII_DerStringToAttributeList", CKR_WRAPPED_KEY_INVALID);
    return CKR_WRAPPED_KEY_INVALID;
  }
  *out = std::move(*parsed);
  return CKR_OK;
}

CK_RV CI_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen) {
  SessionRef ref;
  // The session and login checks come before the argument checks, so a bad session with a null
  // pMechanism answers with the session error.
  if (const CK_RV rv = commonChecks(hSession, &ref); rv != CKR_OK) return rv;
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  TOKEN_STRUCT& token = *ref.token;
  if (const CK_RV rv = checkMechanismUse(token.mechanisms, pMechanism->mechanism, CKF_WRAP);
      rv != CKR_OK) {
    return rv;
  }
  ObjectNode* key = nullptr;
  ObjectNode* wrapping = nullptr;
  // The wrapping key is looked up first, with its own invalid-handle code; hKey is looked up only
  // if that succeeds.
  CK_RV rv = findKeyObject(token, hWrappingKey, &wrapping, CKR_WRAPPING_KEY_HANDLE_INVALID);
  if (rv == CKR_OK) rv = findKeyObject(token, hKey, &key);
  if (rv != CKR_OK) return rv;
  if (rv = checkWrapping(wrapping->attributes, key->attributes); rv != CKR_OK) return rv;
  const Attribute* extractable = CII_SearchAttributeList(CKA_EXTRACTABLE, key->attributes);
  // An absent CKA_EXTRACTABLE allows wrapping. A present one refuses it when its value is empty or
  // its first byte is 0: {0x01} passes, {} and {0x00} are refused.
  if (extractable != nullptr && (extractable->value.empty() || extractable->value[0] == 0)) {
    HLOG_ERROR("------>CKR_KEY_UNEXTRACTABLE", CKR_KEY_UNEXTRACTABLE);
    return CKR_KEY_UNEXTRACTABLE;
  }
  // The record carries every attribute of the key. Holding it in Wiped cleanses the plain bytes on
  // every return.
  Wiped record{CII_AttributeListToString(key->attributes)};
  CK_ULONG length = 0;
  // First call: a null output only yields the needed length. The second call fills a buffer of
  // that size. The final 0 here and the 1 in CI_UnwrapKey choose the direction.
  if (rv = CIII_EncryptWrapKey(token, *wrapping, *pMechanism, record.bytes, nullptr, &length, 0);
      rv != CKR_OK) {
    HLOG_ERROR("--------->CIII_EncryptWrapKey1", rv);
    return rv;
  }
  // The full ciphertext is computed even for a size query, and the length the second call reports
  // is the one used.
  std::vector<uint8_t> wrapped(length);
  if (rv = CIII_EncryptWrapKey(token, *wrapping, *pMechanism, record.bytes, wrapped.data(), &length, 0);
      rv != CKR_OK) {
    HLOG_ERROR("--------->CIII_EncryptWrapKey2", rv);
    return rv;
  }
  // A null buffer is a size query: the length is reported with CKR_OK.
  if (pWrappedKey == nullptr) {
    *pulWrappedKeyLen = length;
    return CKR_OK;
  }
  // A short buffer gets the needed length and CKR_BUFFER_TOO_SMALL, and nothing is copied.
  if (*pulWrappedKeyLen < length) {
    HLOG_ERROR("--------->buffer too small", CKR_BUFFER_TOO_SMALL);
    *pulWrappedKeyLen = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pWrappedKey, wrapped.data(), length);
  *pulWrappedKeyLen = length;
  return CKR_OK;
}

CK_RV CI_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey) {
  SessionRef ref;
  if (const CK_RV rv = commonChecks(hSession, &ref); rv != CKR_OK) return rv;
  // pWrappedKey may be null only when ulWrappedKeyLen is 0.
  if (pMechanism == nullptr || phKey == nullptr || (pWrappedKey == nullptr && ulWrappedKeyLen)) {
    return CKR_ARGUMENTS_BAD;
  }
  TOKEN_STRUCT& token = *ref.token;
  if (const CK_RV rv = checkMechanismUse(token.mechanisms, pMechanism->mechanism, CKF_UNWRAP);
      rv != CKR_OK) {
    return rv;
  }
  ObjectNode* unwrapping = nullptr;
  CK_RV rv = findKeyObject(token, hUnwrappingKey, &unwrapping, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  if (rv != CKR_OK) return rv;
  // Only CKA_UNWRAP on the unwrapping key is checked here, not a pairing of two keys as in
  // CI_WrapKey.
  if (rv = checkKeyUsage(unwrapping->attributes, CKA_UNWRAP); rv != CKR_OK) return rv;
  ATTRIBUTE_LIST templ;
  // The template is converted before any deciphering, so a bad template fails without touching the
  // wrapped bytes.
  if (rv = toStoredForm(pTemplate, ulAttributeCount, &templ); rv != CKR_OK) return rv;
  const std::span<const uint8_t> wrapped(pWrappedKey, ulWrappedKeyLen);
  CK_ULONG length = 0;
  if (rv = CIII_EncryptWrapKey(token, *unwrapping, *pMechanism, wrapped, nullptr, &length, 1);
      rv != CKR_OK) {
    HLOG_ERROR("--------->CIII_EncryptWrapKey", rv);
    return unwrapResult(rv);
  }
  // The deciphered record is cleansed on every return.
  Wiped plain{std::vector<uint8_t>(length)};
  if (rv = CIII_EncryptWrapKey(token, *unwrapping, *pMechanism, wrapped, plain.bytes.data(), &length, 1);
      rv != CKR_OK) {
    HLOG_ERROR("--------->CIII_EncryptWrapKey", rv);
    return unwrapResult(rv);
  }
  ATTRIBUTE_LIST attributes;
  // The span uses the length from the second call. Bytes after the record's last attribute are
  // accepted and ignored.
  if (rv = CII_DerStringToAttributeList(std::span<const uint8_t>(plain.bytes.data(), length),
                                        &attributes);
      rv != CKR_OK) {
    return rv;
  }
  // The record's own attributes win; the template adds what it lacks.
  for (const Attribute& t : templ) {
    // The search runs over the growing list, so a type repeated in the template is added once, its
    // first occurrence. For example, a record with CKA_LABEL and a template with CKA_LABEL and
    // CKA_TOKEN gains only CKA_TOKEN.
    if (CII_SearchAttributeList(t.type, attributes) == nullptr) attributes.push_back(t);
  }
  ObjectNode node = newObjectNode(token, hSession, std::move(attributes));
  // The handle is saved before the node is moved into the vector.
  const CK_OBJECT_HANDLE handle = node.handle;
  std::vector<ObjectNode> nodes;
  nodes.push_back(std::move(node));
  // A session key needs no read-write session; a token key does.
  if (rv = mayMakeObjects(ref, nodes); rv != CKR_OK) return rv;
  // Filing happens only after mayMakeObjects accepts, so a refused object is never filed.
  if (rv = fileNewObjects(token, std::move(nodes)); rv != CKR_OK) return rv;
  *phKey = handle;
  return CKR_OK;
}

}  // namespace halvex
