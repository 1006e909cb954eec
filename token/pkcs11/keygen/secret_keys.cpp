// C_GenerateKey, the default attributes of secret keys and the filing of
// new objects.
#include "key_generation.h"

#include "halvex_log.h"
#include "key_rules.h"
#include "object_functions.h"
#include "library_context.h"
#include "object_rights.h"
#include "object_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

namespace halvex {
namespace {

constexpr char kLogFile[] = "keygen";

// One row of the table below. Rows with generates false are not accepted by C_GenerateKey; they
// only give CIII_AddSecretKeyAttribute a default key type.
struct SecretMechanism {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  bool generates;       // C_GenerateKey accepts it
  bool defaultType;     // CIII_AddSecretKeyAttribute may add its key type
  size_t length;        // fixed length, 0: CKA_VALUE_LEN
  size_t lengthDefault; // used when CKA_VALUE_LEN is absent, 0: required
  // A CKA_VALUE_LEN is within the mechanism table's sizes and a multiple
  // of this (AES keys are 16, 24 or 32 bytes).
  size_t lengthStep = 1;
};

// DES, DES2 and DES3 have fixed lengths of 8, 16 and 24 bytes, and CKA_VALUE_LEN is ignored for
// them. AES with no CKA_VALUE_LEN gets 16 bytes; a given AES length must be a multiple of 8 and
// listed.
constexpr SecretMechanism kSecretMechanisms[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, true, true, 0, 0},
    {CKM_RC4_KEY_GEN, CKK_RC4, true, true, 0, 0},
    {CKM_DES_KEY_GEN, CKK_DES, true, true, 8, 0},
    {CKM_DES2_KEY_GEN, CKK_DES2, true, true, 16, 0},
    {CKM_DES3_KEY_GEN, CKK_DES3, true, true, 24, 0},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, true, true, 0, 0},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, CKK_GENERIC_SECRET, true, true, 48, 0},
    {CKM_AES_KEY_GEN, CKK_AES, true, true, 0, 16, 8},
    {CKM_SM1_KEY_GEN, CKK_SM1, true, true, 16, 0},
    {CKM_SM4_KEY_GEN, CKK_SM4, true, true, 16, 0},
    {0x330 /* CKM_RC5_KEY_GEN */, CKK_RC5, false, true, 0, 0},
    {0x340 /* CKM_IDEA_KEY_GEN */, CKK_IDEA, false, true, 0, 0},
    {CKM_SSL3_MASTER_KEY_DERIVE, CKK_GENERIC_SECRET, false, true, 0, 0},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, CKK_GENERIC_SECRET, false, true, 0, 0},
};

// A linear search that returns the first row matching the mechanism, or nullptr.
const SecretMechanism* findSecretMechanism(CK_MECHANISM_TYPE mechanism) {
  for (const SecretMechanism& m : kSecretMechanisms) {
    if (m.mechanism == mechanism) return &m;
  }
  return nullptr;
}

}  // namespace

// Stores the low 32 bits little-endian. For example, CKO_SECRET_KEY (4) becomes {04,00,00,00};
// higher bits of a 64-bit CK_ULONG are dropped.
Attribute ulongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return Attribute{type, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

// The reverse of ulongAttribute. Any size other than four bytes counts as absent.
bool storedUlong(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  const Attribute* a = CII_SearchAttributeList(type, list);
  if (a == nullptr || a->value.size() != 4) return false;
  *out = static_cast<CK_ULONG>(a->value[0]) | (static_cast<CK_ULONG>(a->value[1]) << 8) |
         (static_cast<CK_ULONG>(a->value[2]) << 16) | (static_cast<CK_ULONG>(a->value[3]) << 24);
  return true;
}

bool secretKeyTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* type) {
  const SecretMechanism* m = findSecretMechanism(mechanism);
  if (m == nullptr || !m->defaultType) return false;
  *type = m->keyType;
  return true;
}

// Defaults are gathered in a separate list and appended at the end. If the mechanism is unknown,
// the object is left unchanged.
CK_RV CIII_AddSecretKeyAttribute(ATTRIBUTE_LIST& object, CK_MECHANISM_TYPE mechanism) {
  ATTRIBUTE_LIST added;
  if (CII_SearchAttributeList(CKA_CLASS, object) == nullptr) {
    added.push_back(ulongAttribute(CKA_CLASS, CKO_SECRET_KEY));
  }
  if (CII_SearchAttributeList(CKA_KEY_TYPE, object) == nullptr) {
    CK_KEY_TYPE type = 0;
    if (!secretKeyTypeOf(mechanism, &type)) {
      HLOG_ERROR("--------------->mechanism", CKR_MECHANISM_INVALID);
      return CKR_MECHANISM_INVALID;
    }
    added.push_back(ulongAttribute(CKA_KEY_TYPE, type));
  }
  if (CII_SearchAttributeList(CKA_LOCAL, object) == nullptr) {
    added.push_back(Attribute{CKA_LOCAL, {CK_TRUE}});
  }
  object.insert(object.end(), added.begin(), added.end());
  return CKR_OK;
}

ObjectNode newObjectNode(TOKEN_STRUCT& token, CK_SESSION_HANDLE hSession, ATTRIBUTE_LIST attributes) {
  ObjectNode node;
  // The handle comes from the token's counter, checked against both session and token objects.
  node.handle =
      CII_NewObjectHandle(token.objectCounter, hSession, token.sessionObjects, token.tokenObjects);
  node.creatingSession = hSession;
  node.privateFlag = CII_GetPrivateFlag(attributes) != 0 ? 1 : 0;
  node.tokenFlag = CII_GetTokenFlag(attributes) != 0 ? 1 : 0;
  node.attributes = std::move(attributes);
  return node;
}

// Nodes with tokenFlag set go to tokenObjects, the rest to sessionObjects. A backup is made only
// if the batch holds a token object.
CK_RV fileNewObjects(TOKEN_STRUCT& token, std::vector<ObjectNode> nodes) {
  std::vector<CK_OBJECT_HANDLE> stored;
  for (ObjectNode& node : nodes) {
    if (node.tokenFlag != 0) {
      stored.push_back(node.handle);
      token.tokenObjects.push_back(std::move(node));
    } else {
      token.sessionObjects.push_back(std::move(node));
    }
  }
  if (stored.empty()) return CKR_OK;
  // If the backup fails, the batch's handles are deleted from both lists and the backup's code is
  // returned.
  if (const CK_RV rv = CII_BackupTokenObjects(token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_BackupTokenObjects", rv);
    for (const ObjectNode& node : nodes) {
      CII_DeleteObjectList(token.tokenObjects, node.handle);
      CII_DeleteObjectList(token.sessionObjects, node.handle);
    }
    return rv;
  }
  return CKR_OK;
}

CK_RV CI_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pMechanism == nullptr || phKey == nullptr) return CKR_ARGUMENTS_BAD;
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  ATTRIBUTE_LIST attributes;
  if (const CK_RV rv = toStoredForm(pTemplate, ulCount, &attributes); rv != CKR_OK) return rv;
  // Permission is checked before the mechanism. A disallowed token or private object is refused
  // even when the mechanism is also invalid.
  if (const CK_RV rv = mayMakeObject(ref, CII_GetTokenFlag(attributes) != 0,
                                     CII_GetPrivateFlag(attributes) != 0);
      rv != CKR_OK) {
    return rv;
  }
  const SecretMechanism* m = findSecretMechanism(pMechanism->mechanism);
  // An unknown mechanism, a row that does not generate, and a mechanism the token does not allow
  // for CKF_GENERATE all give CKR_MECHANISM_INVALID.
  if (m == nullptr || !m->generates ||
      checkMechanismUse(token.mechanisms, pMechanism->mechanism, CKF_GENERATE) != CKR_OK) {
    HLOG_DEBUG("not support the mechanism", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  if (const CK_RV rv = checkNewKeyTemplate(attributes, CKO_SECRET_KEY, m->keyType); rv != CKR_OK) {
    return rv;
  }
  if (const CK_RV rv = CIII_AddSecretKeyAttribute(attributes, m->mechanism); rv != CKR_OK) {
    HLOG_ERROR("------>CIII_AddSecretKeyAttribute", rv);
    return rv;
  }
  // A fixed length skips the checks below. For example, AES with CKA_VALUE_LEN 24 passes the step
  // of 8 and is checked as 192 bits; generic secret with no CKA_VALUE_LEN gives
  // CKR_ATTRIBUTE_TYPE_INVALID.
  size_t length = m->length;
  if (length == 0) {
    CK_ULONG valueLen = 0;
    if (storedUlong(attributes, CKA_VALUE_LEN, &valueLen)) {
      length = valueLen;
    } else if (m->lengthDefault != 0) {
      length = m->lengthDefault;
    } else {
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (length == 0 || length > kMaxSecretKeyLength || length % m->lengthStep != 0 ||
        !keySizeListed(token.mechanisms, m->mechanism, 8 * length)) {
      HLOG_ERROR("------>CKA_VALUE_LEN", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  std::vector<uint8_t> value(length);
  size_t offset = 0;
  // The pre-master secret is 48 bytes: two version bytes, then 46 random bytes.
  if (m->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN) {
    value[0] = 3;  // SSL 3.0
    value[1] = 0;
    offset = 2;
  }
  if (!randomBytes(std::span(value).subspan(offset))) {
    HLOG_ERROR("------>RAND_bytes", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // Any CKA_VALUE the caller supplied is overwritten with the generated bytes.
  if (Attribute* a = CII_SearchAttributeList(CKA_VALUE, attributes)) {
    a->value = value;
  } else {
    attributes.push_back(Attribute{CKA_VALUE, value});
  }
  // Wipes the local buffer once the attribute has been set.
  OPENSSL_cleanse(value.data(), value.size());
  setGeneratedKeyFacts(attributes, m->mechanism);
  ObjectNode node = newObjectNode(token, hSession, std::move(attributes));
  // The handle is read before the node is moved away.
  const CK_OBJECT_HANDLE handle = node.handle;
  std::vector<ObjectNode> nodes;
  nodes.push_back(std::move(node));
  if (const CK_RV rv = fileNewObjects(token, std::move(nodes)); rv != CKR_OK) return rv;
  *phKey = handle;
  return CKR_OK;
}

}  // namespace halvex
