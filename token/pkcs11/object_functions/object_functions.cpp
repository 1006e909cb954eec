// C_CreateObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue
// and the search.
#include "object_functions.h"

#include "halvex_log.h"
#include "key_rules.h"
#include "object_rights.h"
#include "object_store.h"

#include <algorithm>
#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "object";

CK_RV commonStart(CK_SESSION_HANDLE hSession, SessionRef* ref) {
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  return lookupSession(hSession, ref);
}

// Both tests need the attribute to be present, so an absent attribute is neither true nor false. A
// stated value is true when its first byte is non-zero and false when it is empty or starts with
// 0. For example, {0x01} is true, {} is false, and a missing entry is neither. This lets the
// sensitive and private rules fire only when a template actually states the attribute.
bool isTrue(const Attribute* a) { return a != nullptr && !a->value.empty() && a->value[0] != 0; }
bool isFalse(const Attribute* a) { return a != nullptr && (a->value.empty() || a->value[0] == 0); }

// A stored 4-byte number (0 when absent or of another size).
bool storedNumber(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  // The value is read little-endian, so bytes 02 00 00 00 give 2. On a missing entry or a size
  // other than 4, `*out` is left as it was, which is why callers zero their variable before the
  // call.
  const Attribute* a = CII_SearchAttributeList(type, list);
  if (a == nullptr || a->value.size() != 4) return false;
  *out = static_cast<CK_ULONG>(a->value[0]) | (static_cast<CK_ULONG>(a->value[1]) << 8) |
         (static_cast<CK_ULONG>(a->value[2]) << 16) | (static_cast<CK_ULONG>(a->value[3]) << 24);
  return true;
}

// These are the RSA private key's secret parts. defaultFor answers them as empty when a private
// key lacks them.
bool isPrivateComponent(CK_ATTRIBUTE_TYPE t) {
  return t == CKA_PRIVATE_EXPONENT || t == CKA_PRIME_1 || t == CKA_PRIME_2 ||
         t == CKA_EXPONENT_1 || t == CKA_EXPONENT_2 || t == CKA_COEFFICIENT;
}

// The answer for an attribute the object lacks; noMechanism is the number
// CK_UNAVAILABLE_INFORMATION.
enum class Default { unavailable, empty, isFalse, isTrue, noMechanism };

// `onCard`: an object rebuilt from a container, which is neither copied
// nor destroyed here.
Default defaultFor(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE t, bool onCard) {
  if (t == CKA_CLASS || t == CKA_PRIVATE) return Default::unavailable;
  if (t == CKA_TOKEN) return Default::isFalse;
  if (t == CKA_LABEL) return Default::empty;
  if (t == CKA_MODIFIABLE) return Default::isTrue;
  // An object rebuilt from a container is neither copied nor destroyed here, so it reports false
  // for both. CI_DestroyObject refuses such an object with CKR_FUNCTION_FAILED.
  if (t == CKA_COPYABLE || t == CKA_DESTROYABLE) return onCard ? Default::isFalse : Default::isTrue;
  CK_ULONG cls = 0;
  if (!storedNumber(object, CKA_CLASS, &cls)) return Default::unavailable;
  // usageDefault is asked before the class rules below, so its answer wins for any type it covers.
  // Its boolean picks isTrue or isFalse.
  if (const auto usage = usageDefault(cls, t)) return *usage ? Default::isTrue : Default::isFalse;
  const bool key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
  // A key made elsewhere and brought in is not local, its generation
  // unknown; a key's history is false unless its generation wrote it.
  if (key && t == CKA_LOCAL) return Default::isFalse;
  // noMechanism makes CI_GetAttributeValue answer the number CK_UNAVAILABLE_INFORMATION instead of
  // an error.
  if (key && t == CKA_KEY_GEN_MECHANISM) return Default::noMechanism;
  if ((cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) &&
      (t == CKA_ALWAYS_SENSITIVE || t == CKA_NEVER_EXTRACTABLE)) {
    return Default::isFalse;
  }
  // A secret key defaults to not sensitive and extractable. A private key's defaults are set in
  // the switch below.
  if (cls == CKO_SECRET_KEY && t == CKA_SENSITIVE) return Default::isFalse;
  if (cls == CKO_SECRET_KEY && t == CKA_EXTRACTABLE) return Default::isTrue;
  switch (cls) {
    case CKO_DATA:
      return t == CKA_APPLICATION || t == CKA_VALUE ? Default::empty : Default::unavailable;
    case CKO_CERTIFICATE:
      return t == CKA_ISSUER || t == CKA_SERIAL_NUMBER || t == CKA_ID || t == VORN_SELF_NAME
                 ? Default::empty
                 : Default::unavailable;
    case CKO_PUBLIC_KEY:
      if (t == CKA_SUBJECT || t == CKA_ID || t == CKA_START_DATE || t == CKA_END_DATE ||
          t == VORN_SELF_NAME) {
        return Default::empty;
      }
      return t == CKA_DERIVE ? Default::isFalse : Default::unavailable;
    case CKO_PRIVATE_KEY:
      if (t == CKA_SUBJECT || t == CKA_ID || t == CKA_START_DATE || t == CKA_END_DATE ||
          isPrivateComponent(t) || t == CKA_AUTH_PIN_FLAGS || t == VORN_SELF_NAME) {
        return Default::empty;
      }
      if (t == CKA_SENSITIVE || t == CKA_DERIVE || t == CKA_SECONDARY_AUTH ||
          t == CKA_ALWAYS_AUTHENTICATE) {
        return Default::isFalse;
      }
      return t == CKA_EXTRACTABLE ? Default::isTrue : Default::unavailable;
    default:
      return Default::unavailable;
  }
}

// Writes `bytes` into the caller's entry: the length alone without a
// buffer; CKR_BUFFER_TOO_SMALL (length unavailable) when it does not fit.
// The caller's value pointer is never written.
CK_RV answer(CK_ATTRIBUTE& entry, std::span<const uint8_t> bytes) {
  // A null buffer is a size query: only the length is set, and the call succeeds.
  if (entry.pValue == nullptr) {
    entry.ulValueLen = bytes.size();
    return CKR_OK;
  }
  // For example, a 4-byte value asked for with ulValueLen 3 gets CK_UNAVAILABLE_INFORMATION as its
  // length and CKR_BUFFER_TOO_SMALL. Nothing is copied.
  if (entry.ulValueLen < bytes.size()) {
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    HLOG_ERROR("------>CKR_BUFFER_TOO_SMALL", CKR_BUFFER_TOO_SMALL);
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!bytes.empty()) std::memcpy(entry.pValue, bytes.data(), bytes.size());
  entry.ulValueLen = bytes.size();
  return CKR_OK;
}


}  // namespace

// These types are held in the stored form as 4-byte little-endian numbers. toStoredForm narrows
// them on the way in, and CI_GetAttributeValue widens them back to a CK_ULONG on the way out.
bool isUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_AUTH_PIN_FLAGS:
    case CKA_HW_FEATURE_TYPE:
      return true;
    default:
      return false;
  }
}

// checkTemplate runs before `out` is cleared. If a later entry fails, `out` still holds the
// entries before it, and every caller then returns without using it.
CK_RV toStoredForm(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, ATTRIBUTE_LIST* out) {
  if (const CK_RV rv = checkTemplate(pTemplate, count); rv != CKR_OK) return rv;
  out->clear();
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = pTemplate[i];
    const auto* bytes = static_cast<const uint8_t*>(a.pValue);
    if (isUlongAttribute(a.type)) {
      // An 8-byte number is taken only when its high 4 bytes are zero. For example, 3 becomes 03
      // 00 00 00, while 0x0000000100000003 is CKR_ATTRIBUTE_VALUE_INVALID. A 4-byte number is
      // taken as it is, and any other length is refused.
      if (a.ulValueLen == 8) {
        if (bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
      } else if (a.ulValueLen != 4) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      // Both forms are little-endian on this platform: the low 4 bytes.
      out->push_back(Attribute{a.type, std::vector<uint8_t>(bytes, bytes + 4)});
      continue;
    }
    // An entry whose value pointer is null is stored with an empty value.
    out->push_back(Attribute{a.type, bytes == nullptr ? std::vector<uint8_t>()
                                                      : std::vector<uint8_t>(bytes, bytes + a.ulValueLen)});
  }
  return CKR_OK;
}

// The steps run in this order: session, output pointer, template conversion, the right to make the
// object, class, the class's required attributes, and finally insertion. No handle is made and
// nothing is stored until every check has passed.
CK_RV CI_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  ATTRIBUTE_LIST attributes;
  if (const CK_RV rv = toStoredForm(pTemplate, ulCount, &attributes); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  // Without CKA_TOKEN the object is a session object, and without CKA_PRIVATE it is public.
  const bool tokenObject = isTrue(CII_SearchAttributeList(CKA_TOKEN, attributes));
  HLOG_DEBUG(tokenObject ? "======>Object's TokenFlag is True" : "======>Object's TokenFlag is False", 0);
  const bool privateObject = isTrue(CII_SearchAttributeList(CKA_PRIVATE, attributes));
  if (const CK_RV rv = mayMakeObject(ref, tokenObject, privateObject); rv != CKR_OK) return rv;
  CK_ULONG cls = 0;
  if (CII_SearchAttributeList(CKA_CLASS, attributes) == nullptr) {
    HLOG_ERROR("------>CKR_TEMPLATE_INCOMPLETE CKA_CLASS", CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // This read cannot fail here, because toStoredForm always stores CKA_CLASS as 4 bytes.
  storedNumber(attributes, CKA_CLASS, &cls);
  CII_LogObjectClass(cls);
  // Any class numbered above CKO_MECHANISM is refused, including the vendor range.
  if (cls > CKO_MECHANISM) {
    HLOG_ERROR("------>CKR_ATTRIBUTE_VALUE_INVALID CKA_CLASS", CKR_ATTRIBUTE_VALUE_INVALID);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const auto has = [&](CK_ATTRIBUTE_TYPE t) { return CII_SearchAttributeList(t, attributes) != nullptr; };
  const auto incomplete = [](const char* line) {
    HLOG_ERROR(line, CKR_TEMPLATE_INCOMPLETE);
    return CKR_TEMPLATE_INCOMPLETE;
  };
  if (cls == CKO_CERTIFICATE) {
    CK_ULONG type = 0;
    if (!storedNumber(attributes, CKA_CERTIFICATE_TYPE, &type)) {
      return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_CERTIFICATE_TYPE");
    }
    if (type == CKC_X_509_ATTR_CERT) {
      if (!has(CKA_OWNER)) return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_OWNER");
      if (!has(CKA_VALUE)) return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_VALUE");
    } else if ((type & 0x80000000UL) != 0) {
      HLOG_ERROR("------>user self define valve of CKA_CERTIFICATE_TYPE", 0);
    } else if (type != CKC_X_509 && type != 2 /* CKC_WTLS */) {
      HLOG_ERROR("------>CKR_ATTRIBUTE_VALUE_INVALID CKA_CERTIFICATE_TYPE", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  } else if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) {
    CK_ULONG keyType = 0;
    if (!storedNumber(attributes, CKA_KEY_TYPE, &keyType)) {
      return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_KEY_TYPE");
    }
    // Only RSA public and private keys can be created. The modulus is the one key part required.
    if (keyType != CKK_RSA) {
      HLOG_ERROR("------>Attribute value valid or not support CKA_KEY_TYPE", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (!has(CKA_MODULUS)) return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_MODULUS");
  } else if (cls == CKO_SECRET_KEY) {
    if (!has(CKA_KEY_TYPE)) return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_KEY_TYPE");
    if (!has(CKA_VALUE)) return incomplete("------>CKR_TEMPLATE_INCOMPLETE CKA_VALUE");
  }
  ObjectNode node;
  node.handle =
      CII_NewObjectHandle(token.objectCounter, hSession, token.sessionObjects, token.tokenObjects);
  node.tokenFlag = tokenObject ? 1 : 0;
  node.privateFlag = privateObject ? 1 : 0;
  node.creatingSession = hSession;
  node.attributes = std::move(attributes);
  const CK_OBJECT_HANDLE handle = node.handle;
  // A session object lives only in memory, so nothing is written to the store for it.
  if (!tokenObject) {
    token.sessionObjects.push_back(std::move(node));
    *phObject = handle;
    return CKR_OK;
  }
  token.tokenObjects.push_back(std::move(node));
  // The node is appended first so that the backup writes it. If the backup fails, the node is
  // removed again, keeping memory equal to the store, and `*phObject` is left unwritten.
  if (const CK_RV rv = CII_BackupTokenObjects(token); rv != CKR_OK) {
    CII_DeleteObjectList(token.tokenObjects, handle);
    HLOG_ERROR("------>CII_BackupTokenObjects", rv);
    return rv;
  }
  *phObject = handle;
  return CKR_OK;
}

CK_RV CI_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  ObjectNode* node = nullptr;
  if (CII_SearchObjectList(&node, hObject, token.sessionObjects, token.tokenObjects) != CKR_OK) {
    HLOG_ERROR("------>CII_SearchObjectList", CKR_OBJECT_HANDLE_INVALID);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // A session object needs no read-write session to be destroyed, but a private one needs the
  // user's login.
  if (node->privateFlag != 0 && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (node->tokenFlag == 0) {
    CII_DeleteObjectList(token.sessionObjects, hObject);
    return CKR_OK;
  }
  // A token object that the search found but that is not in tokenObjects is one rebuilt from a
  // container.
  const auto it = token.tokenObjects.locate(hObject);
  if (it == token.tokenObjects.end()) {
    // An object rebuilt from a container lives on the card, not in the
    // store: it cannot be destroyed here.
    HLOG_ERROR("------>container object", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  // The read-write check applies only to stored token objects, and it comes after the container
  // check.
  if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
    HLOG_ERROR("------>CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
    return CKR_SESSION_READ_ONLY;
  }
  // Taken out, and put back where it was when the store cannot be written.
  OBJECT_LIST removed;
  // The following position is kept before the splice, so a failed backup puts the node back
  // exactly where it was. Splicing moves the node without copying it.
  const auto next = std::next(it);
  removed.splice(removed.end(), token.tokenObjects, it);
  if (const CK_RV rv = CII_BackupTokenObjects(token); rv != CKR_OK) {
    token.tokenObjects.splice(next, removed);
    HLOG_ERROR("------>CII_BackupTokenObjects", rv);
    return rv;
  }
  return CKR_OK;
}

namespace {

// Each changed attribute replaces the first of its type, or is appended.
void applyChanges(const ATTRIBUTE_LIST& changes, ATTRIBUTE_LIST& list) {
  // If the changes hold two entries of one type, the later one overwrites the earlier. Only the
  // first stored entry of a type is ever replaced.
  for (const Attribute& c : changes) {
    if (Attribute* a = CII_SearchAttributeList(c.type, list)) {
      a->value = c.value;
    } else {
      list.push_back(c);
    }
  }
}

// The read-only rules of a copy or a change: a sensitive object stays
// sensitive, an unextractable one unextractable.
CK_RV checkSensitiveRules(const ATTRIBUTE_LIST& changes, const ATTRIBUTE_LIST& object) {
  // A change that omits CKA_SENSITIVE or CKA_EXTRACTABLE passes. Going from false to true for
  // sensitive, or from true to false for extractable, is allowed. Only the reverse directions are
  // refused.
  if (isFalse(CII_SearchAttributeList(CKA_SENSITIVE, changes)) &&
      isTrue(CII_SearchAttributeList(CKA_SENSITIVE, object))) {
    HLOG_ERROR("------>CKR_ATTRIBUTE_READ_ONLY CKA_SENSITIVE TRUE-FALSE", CKR_ATTRIBUTE_READ_ONLY);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  if (isTrue(CII_SearchAttributeList(CKA_EXTRACTABLE, changes)) &&
      isFalse(CII_SearchAttributeList(CKA_EXTRACTABLE, object))) {
    HLOG_ERROR("------>CKR_ATTRIBUTE_READ_ONLY CKA_EXTRACTABLE FLASE-TRUE", CKR_ATTRIBUTE_READ_ONLY);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

// The object of a handle; CKR_FUNCTION_FAILED for an object rebuilt from a
// container, which lives on the card and not in the store.
CK_RV storedObject(TOKEN_STRUCT& token, CK_OBJECT_HANDLE hObject, ObjectNode** out) {
  if (CII_SearchObjectList(out, hObject, token.sessionObjects, token.tokenObjects) != CKR_OK) {
    HLOG_ERROR("------>CII_SearchObjectList", CKR_OBJECT_HANDLE_INVALID);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // This is the same container test as in CI_DestroyObject. Copy and change both go through it, so
  // a card object is never altered here.
  if ((*out)->tokenFlag != 0 && !token.tokenObjects.contains(hObject)) {
    HLOG_ERROR("------>container object", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

}  // namespace

CK_RV CI_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phNewObject) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  if (phNewObject == nullptr) return CKR_ARGUMENTS_BAD;
  ATTRIBUTE_LIST changes;
  if (const CK_RV rv = toStoredForm(pTemplate, ulCount, &changes); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  ObjectNode* source = nullptr;
  if (const CK_RV rv = storedObject(token, hObject, &source); rv != CKR_OK) return rv;
  // The fixed-attribute check comes before the login check, so a template that changes a fixed
  // attribute is refused even when no user is logged in.
  if (const CK_RV rv = checkFixedAttributes(changes, source->attributes); rv != CKR_OK) return rv;
  // A private object is copied only by its user, as it is read.
  if (source->privateFlag != 0 && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  const Attribute* tok = CII_SearchAttributeList(CKA_TOKEN, changes);
  // The copy's kind comes from the template when it states CKA_TOKEN, and otherwise from the
  // source. For example, a session object copied with CKA_TOKEN true becomes a token object, and
  // must then pass the read-write and write-protection checks.
  const bool tokenObject = tok != nullptr ? isTrue(tok) : source->tokenFlag != 0;
  if (tokenObject) {
    if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
      HLOG_ERROR("------>CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
      return CKR_SESSION_READ_ONLY;
    }
    if ((token.tokenInfo.flags & CKF_WRITE_PROTECTED) != 0) {
      HLOG_ERROR("------>CKR_TOKEN_WRITE_PROTECTED", CKR_TOKEN_WRITE_PROTECTED);
      return CKR_TOKEN_WRITE_PROTECTED;
    }
  }
  const Attribute* priv = CII_SearchAttributeList(CKA_PRIVATE, changes);
  if (isTrue(priv) && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (isFalse(priv) && source->privateFlag != 0) {
    HLOG_ERROR("------>CKR_TEMPLATE_INCONSISTENT priFlag TRUE-FALSE", CKR_TEMPLATE_INCONSISTENT);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (const CK_RV rv = checkSensitiveRules(changes, source->attributes); rv != CKR_OK) return rv;
  ObjectNode node;
  // The copy starts from the source's attributes and only then takes the changes, so the source
  // itself stays untouched. checkWrapDecryptChange then compares the two.
  node.attributes = source->attributes;
  applyChanges(changes, node.attributes);
  if (const CK_RV rv = checkWrapDecryptChange(source->attributes, node.attributes); rv != CKR_OK) {
    return rv;
  }
  node.tokenFlag = tokenObject ? 1 : 0;
  // The template can only raise the private flag. A stated false is already refused for a private
  // source, so the source's own flag is otherwise kept.
  node.privateFlag = isTrue(priv) ? 1 : source->privateFlag;
  node.creatingSession = hSession;
  node.handle =
      CII_NewObjectHandle(token.objectCounter, hSession, token.sessionObjects, token.tokenObjects);
  const CK_OBJECT_HANDLE handle = node.handle;
  if (!tokenObject) {
    token.sessionObjects.push_back(std::move(node));
    *phNewObject = handle;
    return CKR_OK;
  }
  token.tokenObjects.push_back(std::move(node));
  if (const CK_RV rv = CII_BackupTokenObjects(token); rv != CKR_OK) {
    CII_DeleteObjectList(token.tokenObjects, handle);
    HLOG_ERROR("------>CII_BackupTokenObjects", rv);
    return rv;
  }
  *phNewObject = handle;
  return CKR_OK;
}

CK_RV CI_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  ATTRIBUTE_LIST changes;
  if (const CK_RV rv = toStoredForm(pTemplate, ulCount, &changes); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  ObjectNode* node = nullptr;
  if (const CK_RV rv = storedObject(token, hObject, &node); rv != CKR_OK) return rv;
  if (node->privateFlag != 0 && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (const CK_RV rv = checkFixedAttributes(changes, node->attributes); rv != CKR_OK) return rv;
  // Only a stated false CKA_MODIFIABLE blocks the change. An object without the attribute can be
  // changed.
  if (isFalse(CII_SearchAttributeList(CKA_MODIFIABLE, node->attributes))) {
    HLOG_ERROR("------>CKR_ATTRIBUTE_READ_ONLY have CKA_MODIFIABLE", CKR_ATTRIBUTE_READ_ONLY);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  const Attribute* tok = CII_SearchAttributeList(CKA_TOKEN, changes);
  const bool wasToken = node->tokenFlag != 0;
  // toToken and toSession are set only when CKA_TOKEN is stated and differs from the object's
  // current kind. Restating the same kind moves nothing.
  const bool toToken = isTrue(tok) && !wasToken;
  const bool toSession = isFalse(tok) && wasToken;
  // A read-write session is needed for any change to a token object, and for any change that
  // states CKA_TOKEN true.
  if ((isTrue(tok) || wasToken) && (ref.session->info.flags & CKF_RW_SESSION) == 0) {
    HLOG_ERROR("------>CKR_SESSION_READ_ONLY tokenobj", CKR_SESSION_READ_ONLY);
    return CKR_SESSION_READ_ONLY;
  }
  const Attribute* priv = CII_SearchAttributeList(CKA_PRIVATE, changes);
  if (isTrue(priv) && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN CKA_PRIVATE", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (isFalse(priv) && node->privateFlag != 0) {
    HLOG_ERROR("------>CKR_TEMPLATE_INCONSISTENT priFlag TRUE-FALSE", CKR_TEMPLATE_INCONSISTENT);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (const CK_RV rv = checkSensitiveRules(changes, node->attributes); rv != CKR_OK) return rv;
  HLOG_DEBUG("======> Information of set attribute", 0);
  if (ulCount > 0) CII_LogTemplate(pTemplate, ulCount, node->privateFlag != 0);
  // Kept whole, so that a store that cannot be written leaves the object
  // as it was.
  const ObjectNode before = *node;
  applyChanges(changes, node->attributes);
  if (const CK_RV rv = checkWrapDecryptChange(before.attributes, node->attributes); rv != CKR_OK) {
    *node = before;
    return rv;
  }
  if (isTrue(priv)) node->privateFlag = 1;
  if (toToken) CII_MoveObject(token.sessionObjects, hObject, token.tokenObjects);
  if (toSession) CII_MoveObject(token.tokenObjects, hObject, token.sessionObjects);
  // Only a session object that stays a session object skips the store. Every change that touches a
  // token object, or moves an object into or out of the token list, is written.
  if (!wasToken && !toToken) return CKR_OK;
  if (const CK_RV rv = CII_BackupTokenObjects(token); rv != CKR_OK) {
    // The moves are undone in the opposite direction. The object is then looked up again, after
    // those moves, instead of through `node`, and given back its earlier attributes and flags.
    if (toToken) CII_MoveObject(token.tokenObjects, hObject, token.sessionObjects);
    if (toSession) CII_MoveObject(token.sessionObjects, hObject, token.tokenObjects);
    ObjectNode* restored = nullptr;
    if (CII_SearchObjectList(&restored, hObject, token.sessionObjects, token.tokenObjects) == CKR_OK) {
      *restored = before;
    }
    HLOG_ERROR("------>CII_BackupTokenObjects", rv);
    return rv;
  }
  return CKR_OK;
}

CK_RV CI_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  TOKEN_STRUCT& token = *ref.token;
  ObjectNode* node = nullptr;
  if (CII_SearchObjectList(&node, hObject, token.sessionObjects, token.tokenObjects) != CKR_OK) {
    HLOG_ERROR("------>CII_SearchObjectList", CKR_OBJECT_HANDLE_INVALID);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // A private object's size is refused without a login, and this refusal is not logged.
  if (node->privateFlag != 0 && token.userLoggedIn == 0) return CKR_USER_NOT_LOGGED_IN;
  if (isTrue(CII_SearchAttributeList(CKA_SENSITIVE, node->attributes))) {
    HLOG_ERROR("------>CKR_INFORMATION_SENSITIVE CKA_SENSITIVE", CKR_INFORMATION_SENSITIVE);
    return CKR_INFORMATION_SENSITIVE;
  }
  if (isTrue(CII_SearchAttributeList(CKA_ALWAYS_SENSITIVE, node->attributes))) {
    HLOG_ERROR("------>CKR_INFORMATION_SENSITIVE CKA_ALWAYS_SENSITIVE", CKR_INFORMATION_SENSITIVE);
    return CKR_INFORMATION_SENSITIVE;
  }
  // The size is an estimate: 20, plus 16 per attribute, plus each attribute's value bytes. For
  // example, attributes of 4 and 10 bytes give 20 + 20 + 26 = 66.
  CK_ULONG size = 20;
  for (const Attribute& a : node->attributes) size += 16 + a.value.size();
  *pulSize = size;
  return CKR_OK;
}

CK_RV CI_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
  TOKEN_STRUCT& token = *ref.token;
  ObjectNode* node = nullptr;
  if (CII_SearchObjectList(&node, hObject, token.sessionObjects, token.tokenObjects) != CKR_OK) {
    HLOG_ERROR("------>CII_SearchObjectList", CKR_OBJECT_HANDLE_INVALID);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (node->privateFlag != 0 && token.userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  const ATTRIBUTE_LIST& attrs = node->attributes;
  // This is the same test storedObject uses. It decides the CKA_COPYABLE and CKA_DESTROYABLE
  // defaults.
  const bool onCard = node->tokenFlag != 0 && !token.tokenObjects.contains(hObject);
  // Every entry is answered whatever the entries before it gave; the call's
  // result is the first failure met.
  CK_RV result = CKR_OK;
  const auto note = [&result](CK_RV rv) {
    if (result == CKR_OK) result = rv;
  };
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_ATTRIBUTE& entry = pTemplate[i];
    CII_LogAttributeName(entry.type);
    const Attribute* found = CII_SearchAttributeList(entry.type, attrs);
    const Default fallback =
        found != nullptr ? Default::unavailable : defaultFor(attrs, entry.type, onCard);
    // hidesValue is asked only when there is something to answer, either a stored value or a
    // default. An attribute the object lacks and that has no default answers
    // CKR_ATTRIBUTE_TYPE_INVALID, not CKR_ATTRIBUTE_SENSITIVE.
    if ((found != nullptr || fallback != Default::unavailable) && hidesValue(attrs, entry.type)) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      note(CKR_ATTRIBUTE_SENSITIVE);
      continue;
    }
    if (found != nullptr) {
      // A stored 4-byte number is widened to a CK_ULONG before it is answered, so its length is
      // sizeof(CK_ULONG). A value of any other size is answered as raw bytes.
      if (isUlongAttribute(entry.type) && found->value.size() == 4) {
        CK_ULONG number = 0;
        storedNumber(attrs, entry.type, &number);
        note(answer(entry, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&number),
                                                    sizeof number)));
      } else {
        note(answer(entry, found->value));
      }
      continue;
    }
    // These are static so the one-byte spans point at storage that outlives the switch.
    static const uint8_t kFalse = 0, kTrue = 1;
    switch (fallback) {
      case Default::unavailable:
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        note(CKR_ATTRIBUTE_TYPE_INVALID);
        break;
      // An empty default sets the length to 0 and leaves the buffer untouched. It adds no error.
      case Default::empty:
        entry.ulValueLen = 0;
        break;
      case Default::isFalse:
      case Default::isTrue:
        note(answer(entry, std::span<const uint8_t>(fallback == Default::isTrue ? &kTrue : &kFalse, 1)));
        break;
      case Default::noMechanism: {
        static const CK_ULONG kUnknown = CK_UNAVAILABLE_INFORMATION;
        note(answer(entry, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&kUnknown),
                                                    sizeof kUnknown)));
        break;
      }
    }
  }
  return result;
}

CK_RV CI_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  HLOG_DEBUG("======>hSession handle is", hSession);
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  SESSION_CTX& ctx = ref.session->context;
  // A second init is refused before the template is converted, so the running search keeps its
  // state.
  if (ctx.findState == kFindActive) {
    HLOG_ERROR("------>findobjectinit already exists", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  ATTRIBUTE_LIST templ;
  if (const CK_RV rv = toStoredForm(pTemplate, ulCount, &templ); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  // The token objects are refreshed with the session's containers before the snapshot, so card
  // objects found now are among the handles to walk.
  if (const CK_RV rv = refreshTokenObjects(token, ctx.containers); rv != CKR_OK) {
    HLOG_ERROR("------------>CII_RestoreTokenObjects", rv);
    return rv;
  }
  if (ulCount > 0) {
    HLOG_DEBUG("======>template to be find", 0);
    // The objects it may match are not known yet: written as private.
    CII_LogTemplate(pTemplate, ulCount, true);
  } else {
    HLOG_DEBUG("======>find all visible objects", 0);
  }
  // The search walks the handles as they are now; objects destroyed or
  // reloaded meanwhile are skipped.
  ctx.findHandles.clear();
  for (const ObjectNode& n : token.sessionObjects) ctx.findHandles.push_back(n.handle);
  for (const ObjectNode& n : token.tokenObjects) ctx.findHandles.push_back(n.handle);
  ctx.findNext = 0;
  ctx.findTemplate = std::move(templ);
  ctx.findState = kFindActive;
  return CKR_OK;
}

CK_RV CI_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  // phObject may be null only when at most zero handles are asked for.
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  SESSION_CTX& ctx = ref.session->context;
  if (ctx.findState != kFindActive) {
    HLOG_ERROR("------>findobjects is not init", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  TOKEN_STRUCT& token = *ref.token;
  const CK_STATE state = ref.session->info.state;
  // Private objects are returned only while the session is in a user state. This is judged from
  // the session's state, not from token.userLoggedIn.
  const bool user = state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
  CK_ULONG written = 0;
  // findNext also moves past skipped handles. A search that fills phObject stops there, and the
  // next call resumes at the first handle not yet examined.
  while (written < ulMaxObjectCount && ctx.findNext < ctx.findHandles.size()) {
    const CK_OBJECT_HANDLE handle = ctx.findHandles[ctx.findNext++];
    // Looked up in the lists' indexes (a session object before a token
    // object of the same handle, as CII_SearchObjectList takes them).
    ObjectNode* node = token.sessionObjects.find(handle);
    if (node == nullptr) node = token.tokenObjects.find(handle);
    if (node == nullptr) continue;  // destroyed or reloaded meanwhile
    if (node->privateFlag != 0 && !user) continue;
    // An empty template matches every object the session may see.
    if (!ctx.findTemplate.empty() && CII_MatchAttributeList(ctx.findTemplate, node->attributes) != kMatch) {
      continue;
    }
    phObject[written++] = handle;
  }
  *pulObjectCount = written;
  return CKR_OK;
}

CK_RV CI_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  SessionRef ref;
  if (const CK_RV rv = commonStart(hSession, &ref); rv != CKR_OK) return rv;
  SESSION_CTX& ctx = ref.session->context;
  if (ctx.findState != kFindActive) {
    HLOG_ERROR("------>findobjects is not init", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  // Finishing clears the template and the snapshot and returns the session to kOpNone, so a new
  // CI_FindObjectsInit is accepted.
  ctx.findTemplate.clear();
  ctx.findHandles.clear();
  ctx.findNext = 0;
  ctx.findState = kOpNone;
  return CKR_OK;
}

}  // namespace halvex
