// Attribute lists: every object carries its attributes as owned copies in
// insertion order. Types are not made unique; a search returns the first
// attribute of a type.
#pragma once

#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <span>
#include <vector>

namespace halvex {

struct Attribute {
  CK_ATTRIBUTE_TYPE type = 0;
  std::vector<uint8_t> value;  // empty: a value of length 0
};

using ATTRIBUTE_LIST = std::vector<Attribute>;

// Match results of CII_MatchAttributeList.
inline constexpr int kMatch = 0;
inline constexpr int kMatchFewerAttributes = 100;
inline constexpr int kMatchNotFound = 200;

// Appends a copy of each template entry, in order. An entry with a NULL
// value and a length above 0 is refused (CKR_ATTRIBUTE_VALUE_INVALID) and
// nothing of the call is kept; a NULL template with a count above 0 is
// CKR_ARGUMENTS_BAD.
CK_RV CII_InsertAttributeList(ATTRIBUTE_LIST& list, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
// The first attribute of that type, or null.
const Attribute* CII_SearchAttributeList(CK_ATTRIBUTE_TYPE type, const ATTRIBUTE_LIST& list);
Attribute* CII_SearchAttributeList(CK_ATTRIBUTE_TYPE type, ATTRIBUTE_LIST& list);
// Replaces the value of the first attribute of each template type, or
// appends the entry.
CK_RV CII_ModifyAttributeList(const CK_ATTRIBUTE* pTemplate, ATTRIBUTE_LIST& list, CK_ULONG count);
// Appends only the template entries whose type the list lacks.
CK_RV CII_MergeAttributeList(const CK_ATTRIBUTE* pTemplate, ATTRIBUTE_LIST& list, CK_ULONG count);
// Appends a copy of every source attribute.
CK_RV CII_CopyAttributeList(const ATTRIBUTE_LIST& source, ATTRIBUTE_LIST& destination);
// 0 when the object holds every template attribute (type, length and
// bytes equal), 100 when it has fewer attributes than the template, 200
// when a template attribute is not found.
int CII_MatchAttributeList(const ATTRIBUTE_LIST& templ, const ATTRIBUTE_LIST& object);
// The first entry of that type in a caller's template, or null.
const CK_ATTRIBUTE* CII_GetAttrbyTemplate(CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                          const CK_ATTRIBUTE* pTemplate);
// The first byte of the first CKA_PRIVATE / CKA_TOKEN value; 0 when absent
// or empty.
uint8_t CII_GetPrivateFlag(const ATTRIBUTE_LIST& list);
uint8_t CII_GetTokenFlag(const ATTRIBUTE_LIST& list);

// The longest attribute value taken from a caller; far above what any
// token store holds, and a length no caller's buffer has beyond it.
inline constexpr CK_ULONG kMaxAttributeLength = 16UL << 20;

// Checks a caller's template before it is used: CKR_ARGUMENTS_BAD for a
// NULL template with a count above 0, CKR_ATTRIBUTE_VALUE_INVALID for an
// entry with a NULL value and a length above 0, or a length above
// kMaxAttributeLength.
CK_RV checkTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

}  // namespace halvex
