// Object handles and the list operations.
#include "object_list.h"

#include "halvex_log.h"

#include <cstdio>

namespace halvex {
namespace {
constexpr char kLogFile[] = "object";

bool inUse(const OBJECT_LIST& list, CK_OBJECT_HANDLE handle) {
  for (const ObjectNode& n : list) {
    if (n.handle == handle) return true;
  }
  return false;
}
}  // namespace

CK_OBJECT_HANDLE CII_NewObjectHandle(uint32_t& objectCounter, CK_OBJECT_HANDLE base,
                                     const OBJECT_LIST& sessionObjects,
                                     const OBJECT_LIST& tokenObjects) {
  for (;;) {
    ++objectCounter;
    const CK_OBJECT_HANDLE handle = base + kHandleStep * objectCounter;
    if (!inUse(sessionObjects, handle) && !inUse(tokenObjects, handle)) return handle;
  }
}

ObjectNode* findObject(OBJECT_LIST& list, CK_OBJECT_HANDLE handle) {
  for (ObjectNode& n : list) {
    if (n.handle == handle) return &n;
  }
  return nullptr;
}

CK_RV CII_SearchObjectList(ObjectNode** out, CK_OBJECT_HANDLE handle, OBJECT_LIST& sessionObjects,
                           OBJECT_LIST& tokenObjects) {
  if (CII_LogWrites(kLogDebug)) {
    char text[64];
    std::snprintf(text, sizeof text, "======>object handle: %lu", handle);
    HLOG_DEBUG(text, 0);
  }
  ObjectNode* node = findObject(sessionObjects, handle);
  if (node == nullptr) node = findObject(tokenObjects, handle);
  *out = node;
  return node != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

void CII_DeleteObjectList(OBJECT_LIST& list, CK_OBJECT_HANDLE handle) {
  HLOG_DEBUG("=========>Delete object list", 0);
  list.remove_if([handle](const ObjectNode& n) { return n.handle == handle; });
}

CK_RV CII_MoveObject(OBJECT_LIST& source, CK_OBJECT_HANDLE handle, OBJECT_LIST& destination) {
  for (auto it = source.begin(); it != source.end(); ++it) {
    if (it->handle != handle) continue;
    it->tokenFlag = it->tokenFlag != 0 ? 0 : 1;
    destination.splice(destination.end(), source, it);
    return CKR_OK;
  }
  return CKR_OBJECT_HANDLE_INVALID;
}

}  // namespace halvex
