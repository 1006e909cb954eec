// The operations on attribute lists and on callers' templates.
#include "attribute_list.h"

#include "halvex_log.h"

#include <algorithm>
#include <new>

namespace halvex {
namespace {

constexpr char kLogFile[] = "attribute";

// A null pointer and a zero length both give an empty span, which is stored as an empty value.
std::span<const uint8_t> bytesOf(const CK_ATTRIBUTE& a) {
  if (a.pValue == nullptr || a.ulValueLen == 0) return {};
  return {static_cast<const uint8_t*>(a.pValue), a.ulValueLen};
}

// The bytes are copied, so the list owns its values apart from the caller's template.
Attribute copyOf(const CK_ATTRIBUTE& a) {
  const auto bytes = bytesOf(a);
  return Attribute{a.type, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

// A null template passes only with count 0. A null value passes only with length 0. A length over
// kMaxAttributeLength is refused before anything is copied.
CK_RV checkTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (pTemplate == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (pTemplate[i].ulValueLen > kMaxAttributeLength) {
      HLOG_ERROR("--------->attribute length beyond any object", CKR_ATTRIBUTE_VALUE_INVALID);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  return CKR_OK;
}

// Copies go into a separate list and are appended only after all succeed, so a failed copy leaves
// list unchanged. Types already in the list are appended again, and a search then finds the older
// entry first.
CK_RV CII_InsertAttributeList(ATTRIBUTE_LIST& list, const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (const CK_RV rv = checkTemplate(pTemplate, count); rv != CKR_OK) return rv;
  try {
    ATTRIBUTE_LIST added;
    added.reserve(count);
    for (CK_ULONG i = 0; i < count; ++i) added.push_back(copyOf(pTemplate[i]));
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->malloc attribute list", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Returns the first entry of that type; the pointer lasts only until the list is changed.
const Attribute* CII_SearchAttributeList(CK_ATTRIBUTE_TYPE type, const ATTRIBUTE_LIST& list) {
  for (const Attribute& a : list) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

Attribute* CII_SearchAttributeList(CK_ATTRIBUTE_TYPE type, ATTRIBUTE_LIST& list) {
  for (Attribute& a : list) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

CK_RV CII_ModifyAttributeList(const CK_ATTRIBUTE* pTemplate, ATTRIBUTE_LIST& list, CK_ULONG count) {
  if (pTemplate == nullptr) return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = checkTemplate(pTemplate, count); rv != CKR_OK) return rv;
  try {
    // Built aside and swapped in, so a failure changes nothing.
    ATTRIBUTE_LIST updated = list;
    for (CK_ULONG i = 0; i < count; ++i) {
      const auto bytes = bytesOf(pTemplate[i]);
      // A type in the list is overwritten in place; a new one is appended. A template naming a
      // type twice ends with the later value, because the first is already in updated when the
      // second is searched.
      if (Attribute* found = CII_SearchAttributeList(pTemplate[i].type, updated)) {
        // An equal value is left untouched.
        if (!std::equal(found->value.begin(), found->value.end(), bytes.begin(), bytes.end())) {
          found->value.assign(bytes.begin(), bytes.end());
        }
      } else {
        updated.push_back(copyOf(pTemplate[i]));
      }
    }
    list.swap(updated);
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->malloc attribute pValue", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Only types absent from list are added, and existing values are kept. The search looks at list,
// not at added, so a template with type A twice and a list lacking A adds two A entries.
CK_RV CII_MergeAttributeList(const CK_ATTRIBUTE* pTemplate, ATTRIBUTE_LIST& list, CK_ULONG count) {
  if (const CK_RV rv = checkTemplate(pTemplate, count); rv != CKR_OK) return rv;
  try {
    ATTRIBUTE_LIST added;
    for (CK_ULONG i = 0; i < count; ++i) {
      if (CII_SearchAttributeList(pTemplate[i].type, list) == nullptr) {
        added.push_back(copyOf(pTemplate[i]));
      }
    }
    list.insert(list.end(), std::make_move_iterator(added.begin()),
                std::make_move_iterator(added.end()));
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->CII_InsertAttributeListList", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Appends copies of source; destination's own entries stay in front.
CK_RV CII_CopyAttributeList(const ATTRIBUTE_LIST& source, ATTRIBUTE_LIST& destination) {
  try {
    destination.insert(destination.end(), source.begin(), source.end());
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->CII_InsertAttributeList", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

// Matches when every template attribute has an object attribute of the same type and equal bytes;
// an empty template matches any object. The size check is a short cut.
int CII_MatchAttributeList(const ATTRIBUTE_LIST& templ, const ATTRIBUTE_LIST& object) {
  if (object.size() < templ.size()) return kMatchFewerAttributes;
  for (const Attribute& wanted : templ) {
    HLOG_DEBUG("======>find attribute type", wanted.type);
    // The value is logged only when isShownInDumps allows it for that type; otherwise null is
    // passed.
    HLOG_DATA(kLogDebug, "======>find attribute Value", 0,
              wanted.value.empty() || !isShownInDumps(wanted.type, nullptr, true)
                  ? nullptr
                  : wanted.value.data(),
              wanted.value.size());
    const bool found = std::any_of(object.begin(), object.end(), [&](const Attribute& a) {
      return a.type == wanted.type && a.value == wanted.value;
    });
    if (!found) return kMatchNotFound;
  }
  return kMatch;
}

// Searches the caller's template, not a stored list; returns the first entry of that type, or null
// when there is none or no template.
const CK_ATTRIBUTE* CII_GetAttrbyTemplate(CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                          const CK_ATTRIBUTE* pTemplate) {
  if (pTemplate == nullptr) return nullptr;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type == type) return &pTemplate[i];
  }
  return nullptr;
}

namespace {
// A missing or empty attribute reads as 0, the same as a stored false.
uint8_t firstByte(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type) {
  const Attribute* a = CII_SearchAttributeList(type, list);
  return a == nullptr || a->value.empty() ? 0 : a->value[0];
}
}  // namespace

// Only the first byte of the value is looked at.
uint8_t CII_GetPrivateFlag(const ATTRIBUTE_LIST& list) { return firstByte(list, CKA_PRIVATE); }
uint8_t CII_GetTokenFlag(const ATTRIBUTE_LIST& list) { return firstByte(list, CKA_TOKEN); }

}  // namespace halvex
