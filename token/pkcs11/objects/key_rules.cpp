// The key rules: guarded values, fixed attributes and usage flags.
#include "key_rules.h"

#include "halvex_log.h"

namespace halvex {
namespace {

constexpr char kLogFile[] = "keyrules";

// A boolean as stored: present with a first byte (not 0 is true).
std::optional<bool> flagOf(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type) {
  // The attribute is absent gives nullopt, an empty value gives false, and otherwise the first
  // byte decides: {0x01} gives true and {0x00, 0x01} gives false.
  const Attribute* a = CII_SearchAttributeList(type, list);
  if (a == nullptr) return std::nullopt;
  return !a->value.empty() && a->value[0] != 0;
}

// A stored 4-byte little-endian number.
std::optional<CK_ULONG> numberOf(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type) {
  // Only a value of exactly 4 bytes is read, lowest byte first: {0x03, 0, 0, 0} gives 3. A value
  // of any other length gives nullopt, just as an absent one does.
  const Attribute* a = CII_SearchAttributeList(type, list);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return static_cast<CK_ULONG>(a->value[0]) | (static_cast<CK_ULONG>(a->value[1]) << 8) |
         (static_cast<CK_ULONG>(a->value[2]) << 16) | (static_cast<CK_ULONG>(a->value[3]) << 24);
}

}  // namespace

// The log's secret attributes of an object of unknown class are exactly
// the attributes that hold key material.
bool isKeyMaterial(CK_ATTRIBUTE_TYPE type) { return isSecretAttribute(type, nullptr); }

// When both flags are absent the key is not guarded: CKA_SENSITIVE counts as false and
// CKA_EXTRACTABLE as true.
bool isGuardedKey(const ATTRIBUTE_LIST& object) {
  return flagOf(object, CKA_SENSITIVE).value_or(false) ||
         !flagOf(object, CKA_EXTRACTABLE).value_or(true);
}

bool hidesValue(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type) {
  return isKeyMaterial(type) && isGuardedKey(object);
}

// The raw bytes are compared. A template value for an attribute the object lacks is refused as
// well, and the first attribute that differs ends the check.
CK_RV checkFixedAttributes(const ATTRIBUTE_LIST& changes, const ATTRIBUTE_LIST& object) {
  for (const CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE}) {
    const Attribute* wanted = CII_SearchAttributeList(type, changes);
    if (wanted == nullptr) continue;
    const Attribute* held = CII_SearchAttributeList(type, object);
    if (held != nullptr && held->value == wanted->value) continue;
    HLOG_ERROR(type == CKA_CLASS ? "------>CKR_ATTRIBUTE_READ_ONLY CKA_CLASS"
                                 : "------>CKR_ATTRIBUTE_READ_ONLY CKA_KEY_TYPE",
               CKR_ATTRIBUTE_READ_ONLY);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

// An attribute that is present but not 4 bytes long counts as naming another class or type. An
// attribute that is absent passes.
CK_RV checkNewKeyTemplate(const ATTRIBUTE_LIST& templ, CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
  const auto differs = [&](CK_ATTRIBUTE_TYPE t, CK_ULONG expected) {
    if (CII_SearchAttributeList(t, templ) == nullptr) return false;
    const auto given = numberOf(templ, t);
    return !given || *given != expected;
  };
  if (differs(CKA_CLASS, cls) || differs(CKA_KEY_TYPE, type)) {
    HLOG_ERROR("------>the template names another class or key type", CKR_TEMPLATE_INCONSISTENT);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  return CKR_OK;
}

// Example: CKA_DERIVE gives false for a private key and true for a secret key, while CKA_SIGN
// gives true for a public key.
std::optional<bool> usageDefault(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
  if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) return std::nullopt;
  if (!isUsageAttribute(type)) return std::nullopt;
  // Secret keys derive unless told not to: the SSL3 pre-master secret is
  // made without a template.
  return type != CKA_DERIVE || cls == CKO_SECRET_KEY;
}

// A key whose CKA_CLASS is absent or not 4 bytes long counts as no key, so it passes here.
bool usagePermitted(const ATTRIBUTE_LIST& key, CK_ATTRIBUTE_TYPE usage) {
  const auto cls = numberOf(key, CKA_CLASS);
  const bool isKey = cls && (*cls == CKO_PUBLIC_KEY || *cls == CKO_PRIVATE_KEY || *cls == CKO_SECRET_KEY);
  // An object that is no key is refused by the caller's class and type
  // checks, with their own results.
  if (!isKey) return true;
  // A flag the key carries wins over the default, even when it is false.
  if (const auto own = flagOf(key, usage)) return *own;
  return usageDefault(*cls, usage).value_or(false);
}

CK_RV checkKeyUsage(const ATTRIBUTE_LIST& key, CK_ATTRIBUTE_TYPE usage) {
  if (usagePermitted(key, usage)) return CKR_OK;
  HLOG_ERROR("------>the key's usage does not permit the function", CKR_KEY_FUNCTION_NOT_PERMITTED);
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

// Each fact's value is replaced by a single byte, whatever length it had before.
void setCardKeyFacts(ATTRIBUTE_LIST& privateKey) {
  const std::pair<CK_ATTRIBUTE_TYPE, uint8_t> facts[] = {{CKA_SENSITIVE, CK_TRUE},
                                                         {CKA_ALWAYS_SENSITIVE, CK_TRUE},
                                                         {CKA_EXTRACTABLE, CK_FALSE},
                                                         {CKA_NEVER_EXTRACTABLE, CK_TRUE}};
  for (const auto& [type, value] : facts) {
    if (Attribute* a = CII_SearchAttributeList(type, privateKey)) {
      a->value.assign(1, value);
    } else {
      privateKey.push_back(Attribute{type, {value}});
    }
  }
}

namespace {
// The value of the first attribute of that type is replaced, or the attribute is appended when
// there is none.
void replace(ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> value) {
  if (Attribute* a = CII_SearchAttributeList(type, list)) {
    a->value = std::move(value);
  } else {
    list.push_back(Attribute{type, std::move(value)});
  }
}
}  // namespace

// The mechanism is stored as 4 bytes, lowest first, which is the form numberOf reads. For example,
// 0x1234 gives {0x34, 0x12, 0, 0}.
void setGeneratedKeyFacts(ATTRIBUTE_LIST& key, CK_MECHANISM_TYPE mechanism) {
  const uint32_t m = static_cast<uint32_t>(mechanism);
  replace(key, CKA_LOCAL, {CK_TRUE});
  replace(key, CKA_KEY_GEN_MECHANISM, {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8),
                                       static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 24)});
  // A public key stops here, once CKA_LOCAL and CKA_KEY_GEN_MECHANISM are set. A key with no
  // readable class counts as class 0 and goes on.
  if (numberOf(key, CKA_CLASS).value_or(0) == CKO_PUBLIC_KEY) return;
  // The facts are taken from the flags as they stand when this runs, so later changes to
  // CKA_SENSITIVE or CKA_EXTRACTABLE do not update them.
  const bool sensitive = flagOf(key, CKA_SENSITIVE).value_or(false);
  const bool extractable = flagOf(key, CKA_EXTRACTABLE).value_or(true);
  replace(key, CKA_ALWAYS_SENSITIVE, {static_cast<uint8_t>(sensitive ? CK_TRUE : CK_FALSE)});
  replace(key, CKA_NEVER_EXTRACTABLE, {static_cast<uint8_t>(extractable ? CK_FALSE : CK_TRUE)});
}

void addContainerKeyFlags(ATTRIBUTE_LIST& privateKey, bool signingPair) {
  const std::pair<CK_ATTRIBUTE_TYPE, bool> flags[] = {{CKA_PRIVATE, true},
                                                      {CKA_SIGN, signingPair},
                                                      {CKA_SIGN_RECOVER, signingPair},
                                                      {CKA_DECRYPT, !signingPair},
                                                      {CKA_DERIVE, false}};
  for (const auto& [type, value] : flags) {
    if (CII_SearchAttributeList(type, privateKey) == nullptr) {
      privateKey.push_back(Attribute{type, {static_cast<uint8_t>(value ? CK_TRUE : CK_FALSE)}});
    }
  }
}

// Both sides use usagePermitted, defaults included. A secret key with no usage flags already
// counts as able to do both, so a change that keeps both flags true is not refused.
CK_RV checkWrapDecryptChange(const ATTRIBUTE_LIST& before, const ATTRIBUTE_LIST& after) {
  const auto both = [](const ATTRIBUTE_LIST& key) {
    return usagePermitted(key, CKA_WRAP) && usagePermitted(key, CKA_DECRYPT);
  };
  if (both(after) && !both(before)) {
    HLOG_ERROR("------>CKR_ATTRIBUTE_READ_ONLY a key may not come to wrap and decrypt",
               CKR_ATTRIBUTE_READ_ONLY);
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

// The key's own CKA_WRAP permission is checked first and its result returned. Only a sensitive key
// meets the second check, where a public wrapping key is refused whatever its flags say.
CK_RV checkWrapping(const ATTRIBUTE_LIST& wrappingKey, const ATTRIBUTE_LIST& key) {
  if (const CK_RV rv = checkKeyUsage(wrappingKey, CKA_WRAP); rv != CKR_OK) return rv;
  // A public key's blob opens with its private key, which may well decrypt.
  const bool publicKey = numberOf(wrappingKey, CKA_CLASS).value_or(0) == CKO_PUBLIC_KEY;
  if (flagOf(key, CKA_SENSITIVE).value_or(false) &&
      (publicKey || usagePermitted(wrappingKey, CKA_DECRYPT))) {
    HLOG_ERROR("------>a sensitive key needs a wrapping key that cannot decrypt",
               CKR_KEY_NOT_WRAPPABLE);
    return CKR_KEY_NOT_WRAPPABLE;
  }
  return CKR_OK;
}

}  // namespace halvex
