// Key wrapping: a whole object travels as its object record (attribute
// count, then type, length and value of each attribute, all 32-bit
// little-endian) enciphered with the wrapping key and mechanism.
#pragma once

#include "sessions.h"

#include <span>
#include <vector>

namespace halvex {

CK_RV CI_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen);
CK_RV CI_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey);

// The object record of an attribute list.
std::vector<uint8_t> CII_AttributeListToString(const ATTRIBUTE_LIST& attributes);
// The attribute list of a deciphered record; CKR_WRAPPED_KEY_INVALID when
// a count or length runs past the data (nothing beyond it is read).
CK_RV CII_DerStringToAttributeList(std::span<const uint8_t> record, ATTRIBUTE_LIST* out);

}  // namespace halvex
