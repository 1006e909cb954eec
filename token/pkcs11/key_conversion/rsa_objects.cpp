// RSA keys between key objects and host key records.
#include "halvex_log.h"
#include "key_conversion.h"
#include "key_header.h"

#include <cstring>
#include <vector>

namespace halvex {
namespace {
constexpr char kLogFile[] = "keyconv";

// The bytes of a field without its leading zeros.
template <size_t N>
std::span<const uint8_t> significant(const std::array<uint8_t, N>& field) {
  // Skips leading zero bytes, so a 256-byte field holding a 128-byte number yields its last 128
  // bytes. An all-zero field yields an empty span at the field's end.
  size_t i = 0;
  while (i < N && field[i] == 0) ++i;
  return std::span<const uint8_t>(field.data() + i, N - i);
}

// The attribute points into the caller's bytes rather than holding its own copy, so those bytes
// must stay alive at least until CII_ModifyAttributeList is called with it.
CK_ATTRIBUTE entry(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> value) {
  return CK_ATTRIBUTE{type, const_cast<uint8_t*>(value.data()), value.size()};
}

// Copies an attribute right-aligned into its field: CKR_OK, 1 when absent
// (the caller decides), CKR_KEY_SIZE_RANGE when longer than the field.
constexpr CK_RV kAbsent = 1;
template <size_t N>
CK_RV copyRight(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type, std::array<uint8_t, N>& field,
                size_t* length = nullptr) {
  const Attribute* a = CII_SearchAttributeList(type, object);
  if (a == nullptr) return kAbsent;
  if (a->value.size() > N) {
    HLOG_ERROR("--------->attribute longer than its key field", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // The field is zeroed first so that a shorter value leaves zeros on its left. A 3-byte exponent
  // 01 00 01 in an N-byte field ends as N-3 zero bytes followed by 01 00 01.
  field.fill(0);
  if (!a->value.empty()) std::memcpy(field.data() + N - a->value.size(), a->value.data(), a->value.size());
  if (length != nullptr) *length = a->value.size();
  return CKR_OK;
}

// Modulus and public exponent, shared by both records.
template <typename Record>
CK_RV copyPublicParts(const ATTRIBUTE_LIST& object, Record* key) {
  // The exponent is read before the modulus, and the modulus is read only when the exponent
  // succeeded. Since both parts are required, a missing one (kAbsent) becomes CKR_GENERAL_ERROR
  // here.
  CK_RV rv = copyRight(object, CKA_PUBLIC_EXPONENT, key->publicExponent);
  size_t modulusLength = 0;
  if (rv == CKR_OK) rv = copyRight(object, CKA_MODULUS, key->modulus, &modulusLength);
  if (rv == kAbsent) {
    HLOG_ERROR("--------->CII_SearchAttributeList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (rv != CKR_OK) return rv;
  // bits counts the attribute's bytes, leading zeros included, so a 128-byte modulus gives 1024.
  key->bits = static_cast<uint32_t>(8 * modulusLength);
  return CKR_OK;
}

}  // namespace

bool readNumber(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
  const Attribute* a = CII_SearchAttributeList(type, object);
  // Only values of exactly 4 bytes count as numbers. They are copied in host byte order and
  // widened into CK_ULONG.
  if (a == nullptr || a->value.size() != 4) return false;
  uint32_t v = 0;
  std::memcpy(&v, a->value.data(), 4);
  *out = v;
  return true;
}

bool readFlag(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type) {
  const Attribute* a = CII_SearchAttributeList(type, object);
  // A flag is true when its first byte is nonzero; an absent or empty value reads as false.
  return a != nullptr && !a->value.empty() && a->value[0] != 0;
}

CK_RV CII_PubKeyToPubKeyObject(const RsaPublicKey& key, ATTRIBUTE_LIST& object) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PUBLIC_KEY, CKK_RSA); rv != CKR_OK) return rv;
  // A record with zero bits still gets the class, type and local header, but no key material.
  if (key.bits == 0) {
    HLOG_DEBUG("=========> Public Key is unexportable", 0);
    return CKR_OK;
  }
  CK_ATTRIBUTE parts[] = {entry(CKA_MODULUS, significant(key.modulus)),
                          entry(CKA_PUBLIC_EXPONENT, significant(key.publicExponent))};
  return CII_ModifyAttributeList(parts, object, 2) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CII_PriKeyToPriKeyObject(const RsaPrivateKey& key, ATTRIBUTE_LIST& object, uint32_t tokenId) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PRIVATE_KEY, CKK_RSA); rv != CKR_OK) return rv;
  if (key.bits == 0) {
    HLOG_DEBUG("=========> Private Key is unexportable", 0);
    return CKR_OK;
  }
  // A tokenId above 4 files no key material. tokenId 0 adds all eight numbers, while 1 to 4 add
  // only the first two entries, modulus and public exponent.
  if (tokenId > 4) return CKR_OK;
  CK_ATTRIBUTE parts[] = {entry(CKA_MODULUS, significant(key.modulus)),
                          entry(CKA_PUBLIC_EXPONENT, significant(key.publicExponent)),
                          entry(CKA_PRIVATE_EXPONENT, significant(key.privateExponent)),
                          entry(CKA_PRIME_1, significant(key.prime1)),
                          entry(CKA_PRIME_2, significant(key.prime2)),
                          entry(CKA_EXPONENT_1, significant(key.exponent1)),
                          entry(CKA_EXPONENT_2, significant(key.exponent2)),
                          entry(CKA_COEFFICIENT, significant(key.coefficient))};
  const CK_ULONG count = tokenId == 0 ? 8 : 2;
  if (CII_ModifyAttributeList(parts, object, count) != CKR_OK) {
    HLOG_ERROR("------>P11_malloc", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

CK_RV CII_PubKeyObjectToPubKey(const ATTRIBUTE_LIST& object, RsaPublicKey* key) {
  *key = RsaPublicKey{};
  return copyPublicParts(object, key);
}

CK_RV CII_PriKeyObjectToPriKey(const ATTRIBUTE_LIST& object, RsaPrivateKey* key) {
  *key = RsaPrivateKey{};
  // The public parts are required. The private numbers that follow are then copied in order,
  // stopping at the first one that is missing or too long.
  if (const CK_RV rv = copyPublicParts(object, key); rv != CKR_OK) return rv;
  CK_RV rv = copyRight(object, CKA_PRIVATE_EXPONENT, key->privateExponent);
  if (rv == CKR_OK) rv = copyRight(object, CKA_PRIME_1, key->prime1);
  if (rv == CKR_OK) rv = copyRight(object, CKA_PRIME_2, key->prime2);
  if (rv == CKR_OK) rv = copyRight(object, CKA_EXPONENT_1, key->exponent1);
  if (rv == CKR_OK) rv = copyRight(object, CKA_EXPONENT_2, key->exponent2);
  if (rv == CKR_OK) rv = copyRight(object, CKA_COEFFICIENT, key->coefficient);
  // A missing private number is not an error: the numbers before it stay copied, the rest stay
  // zero from the reset above, and CKR_OK is returned. A too-long number still returns
  // CKR_KEY_SIZE_RANGE.
  if (rv == kAbsent) {
    HLOG_DEBUG("=========>CII_SearchAttributeList", 0);
    return CKR_OK;
  }
  return rv;
}

}  // namespace halvex
