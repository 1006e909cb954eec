// Objects and their handles: each token keeps its token objects (stored)
// and its session-side objects (session objects and the objects rebuilt
// from containers, never stored) in two lists.
#pragma once

#include "attribute_list.h"

#include <cstdint>
#include <list>

namespace halvex {

struct ObjectNode {
  uint8_t privateFlag = 0;  // CKA_PRIVATE true
  uint8_t tokenFlag = 0;    // CKA_TOKEN true (or rebuilt from a container)
  CK_SESSION_HANDLE creatingSession = 0;  // 0: restored or rebuilt
  CK_OBJECT_HANDLE handle = 0;
  ATTRIBUTE_LIST attributes;
};

// Nodes keep their addresses while they stay in their list.
using OBJECT_LIST = std::list<ObjectNode>;

inline constexpr CK_OBJECT_HANDLE kHandleStep = 100000;

// A handle base + 100000 x n from the token's object counter, skipping any
// handle either list already holds, so handles never collide.
CK_OBJECT_HANDLE CII_NewObjectHandle(uint32_t& objectCounter, CK_OBJECT_HANDLE base,
                                     const OBJECT_LIST& sessionObjects,
                                     const OBJECT_LIST& tokenObjects);

ObjectNode* findObject(OBJECT_LIST& list, CK_OBJECT_HANDLE handle);
// The node with that handle in the session-object list, else in the
// token-object list; CKR_OBJECT_HANDLE_INVALID when neither holds it.
CK_RV CII_SearchObjectList(ObjectNode** out, CK_OBJECT_HANDLE handle, OBJECT_LIST& sessionObjects,
                           OBJECT_LIST& tokenObjects);
// Unlinks and frees the node with that handle; no error when absent.
void CII_DeleteObjectList(OBJECT_LIST& list, CK_OBJECT_HANDLE handle);
// Moves the node from one list to the other, inverting its token flag.
CK_RV CII_MoveObject(OBJECT_LIST& source, CK_OBJECT_HANDLE handle, OBJECT_LIST& destination);

}  // namespace halvex
