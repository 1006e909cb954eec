// The attributes every converted key object starts with.
#pragma once

#include "attribute_list.h"

#include <cstdint>

namespace halvex {

// Sets CKA_CLASS and CKA_KEY_TYPE (4-byte numbers) and CKA_LOCAL (true) on
// the object: CKR_OK, or CKR_GENERAL_ERROR when the list refuses them.
inline CK_RV addKeyHeader(ATTRIBUTE_LIST& object, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  const uint32_t c = static_cast<uint32_t>(cls);
  const uint32_t k = static_cast<uint32_t>(keyType);
  CK_BBOOL local = CK_TRUE;
  CK_ATTRIBUTE header[] = {{CKA_CLASS, const_cast<uint32_t*>(&c), 4},
                           {CKA_KEY_TYPE, const_cast<uint32_t*>(&k), 4},
                           {CKA_LOCAL, &local, 1}};
  return CII_ModifyAttributeList(header, object, 3) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

}  // namespace halvex
