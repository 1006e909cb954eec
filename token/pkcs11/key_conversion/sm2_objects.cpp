// SM2 keys between key objects and host key records.
#include "halvex_log.h"
#include "key_conversion.h"
#include "key_header.h"

#include <algorithm>
#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "keyconv";

// Writes kSm2CurveOid as CKA_EC_PARAMS, so both public and private SM2 objects carry the same
// curve parameters.
CK_RV addParams(ATTRIBUTE_LIST& object) {
  CK_ATTRIBUTE a{CKA_EC_PARAMS, const_cast<uint8_t*>(kSm2CurveOid.data()), kSm2CurveOid.size()};
  return CII_ModifyAttributeList(&a, object, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

// Both markers are 0x04 but mean different things: kUncompressed prefixes the bare point, and
// kOctetString is the DER tag that wraps it.
constexpr uint8_t kUncompressed = 0x04;
constexpr uint8_t kOctetString = 0x04;

}  // namespace

bool isSm2Params(std::span<const uint8_t> params) {
  // The params match when they equal kSm2CurveOid exactly, or when they are kSm2LegacyParamsLength
  // bytes that are all 0x01.
  if (std::equal(params.begin(), params.end(), kSm2CurveOid.begin(), kSm2CurveOid.end())) return true;
  return params.size() == kSm2LegacyParamsLength &&
         std::all_of(params.begin(), params.end(), [](uint8_t b) { return b == 0x01; });
}

std::vector<uint8_t> sm2PointAttribute(std::span<const uint8_t, 32> x, std::span<const uint8_t, 32> y) {
  // Builds 67 bytes: the octet-string tag, the length 65, the uncompressed marker, then x and y of
  // 32 bytes each.
  std::vector<uint8_t> out = {kOctetString, 65, kUncompressed};
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

bool readSm2Point(std::span<const uint8_t> value, std::array<uint8_t, 32>* x,
                  std::array<uint8_t, 32>* y) {
  std::array<uint8_t, 64> point{};
  // Three forms are accepted: the 67-byte wrapped point, the bare 65-byte point, or up to 64 raw
  // bytes. A raw value shorter than 64 bytes is copied to the front with the rest left zero, so x
  // always takes the first 32 bytes.
  if (value.size() == 67 && value[0] == kOctetString && value[1] == 65 && value[2] == kUncompressed) {
    std::copy(value.begin() + 3, value.end(), point.begin());
  } else if (value.size() == 65 && value[0] == kUncompressed) {
    std::copy(value.begin() + 1, value.end(), point.begin());
  } else if (value.size() <= 64) {
    std::copy(value.begin(), value.end(), point.begin());
  } else {
    return false;
  }
  std::copy(point.begin(), point.begin() + 32, x->begin());
  std::copy(point.begin() + 32, point.end(), y->begin());
  return true;
}

CK_RV CII_ECCPubKeyToPubKeyObject(const Sm2PublicKey& key, ATTRIBUTE_LIST& object) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PUBLIC_KEY, CKK_EC); rv != CKR_OK) return rv;
  if (key.bits == 0) {
    HLOG_DEBUG("=========> ECC Public Key is unexportable", 0);
    return CKR_OK;
  }
  if (const CK_RV rv = addParams(object); rv != CKR_OK) return rv;
  std::vector<uint8_t> point = sm2PointAttribute(key.x, key.y);
  CK_ATTRIBUTE a{CKA_EC_POINT, point.data(), point.size()};
  return CII_ModifyAttributeList(&a, object, 1) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CII_ECCPriKeyToPriKeyObject(const Sm2PrivateKey& key, ATTRIBUTE_LIST& object,
                                  uint32_t tokenId) {
  if (const CK_RV rv = addKeyHeader(object, CKO_PRIVATE_KEY, CKK_EC); rv != CKR_OK) return rv;
  if (const CK_RV rv = addParams(object); rv != CKR_OK) return rv;
  // Only tokenId 0 gets the private value CKA_VALUE; objects for other tokens keep just the header
  // and curve parameters.
  if (tokenId != 0) return CKR_OK;
  // The value is the last bits/8 bytes of d, capped at d's size. For example, 256 bits gives 32
  // bytes, 128 bits gives the last 16, and 0 bits gives an empty value.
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
  if (!readSm2Point(a->value, &key->x, &key->y)) {
    HLOG_ERROR("--------->CKA_EC_POINT of another form or size", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // Any accepted point sets bits to 256, whichever input form it came in.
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
    // Right-aligns the value in d, which stays zero on the left from the reset above. bits then
    // records the stored length, so a 31-byte value gives 248.
    std::memcpy(key->d.data() + 32 - a->value.size(), a->value.data(), a->value.size());
  }
  key->bits = static_cast<uint32_t>(8 * a->value.size());
  return CKR_OK;
}

}  // namespace halvex
