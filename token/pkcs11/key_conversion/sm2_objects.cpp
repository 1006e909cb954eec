// SM2 keys between key objects and host key records.
#include "halvex_log.h"
#include "key_conversion.h"
#include "key_header.h"

#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "keyconv";

CK_RV addParams(ATTRIBUTE_LIST& object) {
  std::array<uint8_t, kSm2ParamsLength> params;
  params.fill(0x01);
  CK_ATTRIBUTE a{CKA_ECDSA_PARAMS, params.data(), params.size()};
  return CII_ModifyAttributeList(&a, object, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

}  // namespace

CK_RV CII_ECCPubKeyToPubKeyObject(const Sm2PublicKey& key, ATTRIBUTE_LIST& object) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PUBLIC_KEY, CKK_EC); rv != CKR_OK) return rv;
  if (key.bits == 0) {
    HLOG_DEBUG("=========> ECC Public Key is unexportable", 0);
    return CKR_OK;
  }
  if (const CK_RV rv = addParams(object); rv != CKR_OK) return rv;
  std::array<uint8_t, 64> point;
  std::memcpy(point.data(), key.x.data(), 32);
  std::memcpy(point.data() + 32, key.y.data(), 32);
  CK_ATTRIBUTE a{CKA_EC_POINT, point.data(), point.size()};
  return CII_ModifyAttributeList(&a, object, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CII_ECCPriKeyToPriKeyObject(const Sm2PrivateKey& key, ATTRIBUTE_LIST& object,
                                  uint32_t tokenId) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PRIVATE_KEY, CKK_EC); rv != CKR_OK) return rv;
  if (const CK_RV rv = addParams(object); rv != CKR_OK) return rv;
  if (tokenId != 0) return CKR_OK;
  const size_t length = std::min<size_t>(key.bits / 8, key.d.size());
  CK_ATTRIBUTE a{CKA_VALUE, const_cast<uint8_t*>(key.d.data() + key.d.size() - length), length};
  return CII_ModifyAttributeList(&a, object, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CII_ECCPubKeyObjectToPubKey(const ATTRIBUTE_LIST& object, Sm2PublicKey* key) {
  *key = Sm2PublicKey{};
  const Attribute* a = CII_SearchAttributeList(CKA_EC_POINT, object);
  if (a == nullptr) {
    HLOG_ERROR("--------->CII_SearchAttributeList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (a->value.size() > 64) {
    HLOG_ERROR("--------->CKA_EC_POINT too long", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // X then Y, from the start of the record's X field.
  std::array<uint8_t, 64> point{};
  if (!a->value.empty()) std::memcpy(point.data(), a->value.data(), a->value.size());
  std::memcpy(key->x.data(), point.data(), 32);
  std::memcpy(key->y.data(), point.data() + 32, 32);
  key->bits = 256;
  return CKR_OK;
}

CK_RV CII_ECCPriKeyObjectToPriKey(const ATTRIBUTE_LIST& object, Sm2PrivateKey* key) {
  *key = Sm2PrivateKey{};
  const Attribute* a = CII_SearchAttributeList(CKA_VALUE, object);
  if (a == nullptr) {
    HLOG_ERROR("--------->CII_SearchAttributeList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (a->value.size() > 32) {
    HLOG_ERROR("--------->CKA_VALUE too long", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  if (!a->value.empty()) {
    std::memcpy(key->d.data() + 32 - a->value.size(), a->value.data(), a->value.size());
  }
  key->bits = static_cast<uint32_t>(8 * a->value.size());
  return CKR_OK;
}

}  // namespace halvex
