// The DEBUG dumps of sessions, classes, attributes, objects and templates,
// and the name tables they print.
#include "halvex_log.h"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace halvex {
namespace {

// The source name every dump entry carries after FILE:.
constexpr char kLogFile[] = "logInfo";

// One row of a name table: a constant and the text printed for it.
struct Name {
  CK_ULONG value;
  const char* name;
};

// Stringifies its argument, so each row prints the constant's own name.
#define HALVEX_NAME(x) Name{x, #x}
constexpr std::array kAttributeNames = {
    HALVEX_NAME(CKA_CLASS), HALVEX_NAME(CKA_TOKEN), HALVEX_NAME(CKA_PRIVATE),
    HALVEX_NAME(CKA_LABEL), HALVEX_NAME(CKA_APPLICATION), HALVEX_NAME(CKA_VALUE),
    HALVEX_NAME(CKA_CERTIFICATE_TYPE), HALVEX_NAME(CKA_ISSUER), HALVEX_NAME(CKA_SERIAL_NUMBER),
    HALVEX_NAME(CKA_TRUSTED), HALVEX_NAME(CKA_KEY_TYPE), HALVEX_NAME(CKA_SUBJECT),
    HALVEX_NAME(CKA_ID), HALVEX_NAME(CKA_SENSITIVE), HALVEX_NAME(CKA_ENCRYPT),
    HALVEX_NAME(CKA_DECRYPT), HALVEX_NAME(CKA_WRAP), HALVEX_NAME(CKA_UNWRAP),
    HALVEX_NAME(CKA_SIGN), HALVEX_NAME(CKA_SIGN_RECOVER), HALVEX_NAME(CKA_VERIFY),
    HALVEX_NAME(CKA_VERIFY_RECOVER), HALVEX_NAME(CKA_DERIVE), HALVEX_NAME(CKA_START_DATE),
    HALVEX_NAME(CKA_END_DATE), HALVEX_NAME(CKA_MODULUS), HALVEX_NAME(CKA_MODULUS_BITS),
    HALVEX_NAME(CKA_PUBLIC_EXPONENT), HALVEX_NAME(CKA_PRIVATE_EXPONENT),
    HALVEX_NAME(CKA_PRIME_1), HALVEX_NAME(CKA_PRIME_2), HALVEX_NAME(CKA_EXPONENT_1),
    HALVEX_NAME(CKA_EXPONENT_2), HALVEX_NAME(CKA_COEFFICIENT), HALVEX_NAME(CKA_PRIME),
    HALVEX_NAME(CKA_SUBPRIME), HALVEX_NAME(CKA_BASE), HALVEX_NAME(CKA_VALUE_BITS),
    HALVEX_NAME(CKA_VALUE_LEN), HALVEX_NAME(CKA_EXTRACTABLE), HALVEX_NAME(CKA_LOCAL),
    HALVEX_NAME(CKA_NEVER_EXTRACTABLE), HALVEX_NAME(CKA_ALWAYS_SENSITIVE),
    HALVEX_NAME(CKA_MODIFIABLE), HALVEX_NAME(CKA_ECDSA_PARAMS), HALVEX_NAME(CKA_EC_POINT),
    HALVEX_NAME(CKA_SECONDARY_AUTH), HALVEX_NAME(CKA_AUTH_PIN_FLAGS),
    HALVEX_NAME(VORN_SELF_NAME),
};
// Keeps the table's length fixed at 49 rows; adding or removing a row fails to compile until this
// count is changed.
static_assert(kAttributeNames.size() == 49);

// Only these six mechanisms have names; any other is printed with an empty name.
constexpr std::array kMechanismNames = {
    HALVEX_NAME(CKM_RSA_PKCS), HALVEX_NAME(CKM_MD5_RSA_PKCS), HALVEX_NAME(CKM_SHA1_RSA_PKCS),
    HALVEX_NAME(CKM_SHA256_RSA_PKCS), HALVEX_NAME(CKM_SHA384_RSA_PKCS),
    HALVEX_NAME(CKM_SHA512_RSA_PKCS),
};

// The arrow prefix is part of each name, so the looked-up text is written as it stands.
constexpr std::array kClassNames = {
    Name{CKO_DATA, "=========>CKO_DATA"},
    Name{CKO_CERTIFICATE, "=========>CKO_CERTIFICATE"},
    Name{CKO_PUBLIC_KEY, "=========>CKO_PUBLIC_KEY"},
    Name{CKO_PRIVATE_KEY, "=========>CKO_PRIVATE_KEY"},
    Name{CKO_SECRET_KEY, "=========>CKO_SECRET_KEY"},
    Name{CKO_HW_FEATURE, "=========>CKO_HW_FEATURE"},
    Name{CKO_DOMAIN_PARAMETERS, "=========>CKO_DOMAIN_PARAMETERS"},
    Name{CKO_MECHANISM, "=========>CKO_MECHANISM"},
    Name{CKO_VENDOR_DEFINED, "=========>CKO_VENDOR_DEFINED"},
};
#undef HALVEX_NAME

// Linear search that returns the first row whose value matches, or nullptr when no row does.
template <size_t N>
const char* find(const std::array<Name, N>& table, CK_ULONG value) {
  for (const Name& n : table) {
    if (n.value == value) return n.name;
  }
  return nullptr;
}

// Every dump is a DEBUG entry with code 0; a line of 0 is used when the caller gives none.
void debug(const char* message, const void* data = nullptr, size_t length = 0, int line = 0) {
  CII_LogWrite(kLogFile, message, kLogDebug, line, 0, data, static_cast<int>(length));
}

// A value entry: the bytes, or only their count for a secret.
void valueEntry(const char* message, std::span<const uint8_t> value, bool secret, int line) {
  // A secret or empty value passes null data, so only its size is printed; an empty value gives
  // size 0, and the entry then shows no length at all.
  debug(message, secret || value.empty() ? nullptr : value.data(), value.size(), line);
}

// The class named in a list of attributes, when one of them is CKA_CLASS
// with a 4- or 8-byte little-endian value.
bool classOf(std::span<const LoggedAttribute> attributes, CK_OBJECT_CLASS* out) {
  for (const LoggedAttribute& a : attributes) {
    // Only the first CKA_CLASS whose value is 4 or 8 bytes long counts; one of any other size is
    // skipped.
    if (a.type != CKA_CLASS || (a.value.size() != 4 && a.value.size() != 8)) continue;
    CK_OBJECT_CLASS c = 0;
    // Reads from the last byte down, so the value is little-endian: bytes 03 00 00 00 give c = 3.
    for (size_t i = a.value.size(); i-- > 0;) c = (c << 8) | a.value[i];
    *out = c;
    return true;
  }
  return false;
}

}  // namespace

bool isSecretAttribute(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS* objectClass) {
  switch (type) {
    case CKA_VALUE:
      // When the class is unknown, the value is treated as secret; only a known certificate's
      // CKA_VALUE is shown.
      return objectClass == nullptr || *objectClass != CKO_CERTIFICATE;
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
      return true;
    default:
      return false;
  }
}

bool isUsageAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_DERIVE:
      return true;
    default:
      return false;
  }
}

bool isShownInDumps(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS* objectClass,
                    bool privateObject) {
  if (isSecretAttribute(type, objectClass)) return false;
  // On a non-private object every non-secret attribute is shown; on a private one, the usage flags
  // and the describing attributes below.
  if (!privateObject || isUsageAttribute(type)) return true;
  switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_SENSITIVE:
    case CKA_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_LOCAL:
      return true;
    default:
      return false;
  }
}

void CII_LogSessionHandle(CK_SESSION_HANDLE handle) {
  char text[64];
  std::snprintf(text, sizeof text, "======>session handle: %lu", handle);
  debug(text, nullptr, 0, __LINE__);
}

void CII_LogObjectClass(CK_OBJECT_CLASS objectClass) {
  const char* name = find(kClassNames, objectClass);
  // A class missing from the table gets this fixed text instead of its number.
  debug(name != nullptr ? name : "--------->Object Class is not support", nullptr, 0, __LINE__);
}

void CII_LogAttributeName(CK_ATTRIBUTE_TYPE type) {
  const char* name = find(kAttributeNames, type);
  std::string text;
  if (name != nullptr) {
    text = std::string("======>The attribute is ") + name;
  } else {
    char buf[80];
    // An unknown type is printed in hex, padded to at least two digits.
    std::snprintf(buf, sizeof buf, "======>The attribute is not known value = %02lX", type);
    text = buf;
  }
  debug(text.c_str(), nullptr, 0, __LINE__);
}

void CII_LogMechanismName(CK_MECHANISM_TYPE mechanism) {
  const char* name = find(kMechanismNames, mechanism);
  const std::string text = std::string("======>The mechanism is ") + (name != nullptr ? name : "");
  debug(text.c_str(), nullptr, 0, __LINE__);
}

void CII_LogAttributeList(std::span<const LoggedAttribute> attributes, bool privateObject) {
  CK_OBJECT_CLASS objectClass = 0;
  // The class is found once from the whole list and used for every attribute, including any listed
  // before CKA_CLASS.
  const bool known = classOf(attributes, &objectClass);
  for (const LoggedAttribute& a : attributes) {
    CII_LogAttributeName(a.type);
    valueEntry("===============>Attribute Value:", a.value,
               !isShownInDumps(a.type, known ? &objectClass : nullptr, privateObject), __LINE__);
  }
}

void CII_LogObjectList(uint8_t tokenFlag, uint8_t privateFlag,
                       std::span<const LoggedAttribute> attributes) {
  // Each flag is dumped as one byte in hex, with "[Len: 1]".
  debug("============>The object list Token flag:", &tokenFlag, 1, __LINE__);
  debug("============>The object list Private flag:", &privateFlag, 1, __LINE__);
  debug("============>The object list attribute:", nullptr, 0, __LINE__);
  // Any nonzero private byte makes the attribute dump treat the object as private.
  CII_LogAttributeList(attributes, privateFlag != 0);
}

void CII_LogTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, bool privateObject) {
  // A null list writes nothing, whatever the count.
  if (attributes == nullptr) return;
  std::span<const CK_ATTRIBUTE> list(attributes, count);
  for (const CK_ATTRIBUTE& a : list) {
    // A first pass over the whole template, so a true CKA_PRIVATE also hides values of attributes
    // listed before it; only the first byte of its value is read.
    if (a.type == CKA_PRIVATE && a.pValue != nullptr && a.ulValueLen >= 1 &&
        *static_cast<const uint8_t*>(a.pValue) != 0) {
      privateObject = true;
    }
  }
  for (const CK_ATTRIBUTE& a : list) {
    char text[64];
    // The raw type is printed in signed decimal ahead of its name line.
    std::snprintf(text, sizeof text, "======>Attribute type: %ld", static_cast<long>(a.type));
    debug(text, nullptr, 0, __LINE__);
    CII_LogAttributeName(a.type);
    // A length of ~0 or a missing value is printed by its length alone.
    const bool readable = a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
                          a.ulValueLen <= static_cast<CK_ULONG>(INT32_MAX);
    const auto* bytes = static_cast<const uint8_t*>(a.pValue);
    const std::span<const uint8_t> value =
        readable ? std::span<const uint8_t>(bytes, a.ulValueLen) : std::span<const uint8_t>();
    if (!readable) {
      // An unreadable value gets a bare "value:" entry with no data and no length.
      debug("value:", nullptr, 0, __LINE__);
      continue;
    }
    // No class is passed, so a template's CKA_VALUE is always written by its length, whatever
    // class the template names.
    valueEntry("value:", value, !isShownInDumps(a.type, nullptr, privateObject), __LINE__);
  }
}

}  // namespace halvex
