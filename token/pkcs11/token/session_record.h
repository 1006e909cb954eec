// The session records a token owns: each session's CK_SESSION_INFO and its
// context (the object search and one operation of each kind).
#pragma once

#include "attribute_list.h"
#include "operation_context.h"
#include "session_containers.h"
#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <list>
#include <vector>

namespace halvex {

// Operation states: after Init, after the first Update; 0 for none.
enum OperationState : uint32_t {
  kOpNone = 0,
  kEncryptInit = 1, kEncryptUpdate = 2,
  kDecryptInit = 3, kDecryptUpdate = 4,
  kDigestInit = 5, kDigestUpdate = 6,
  kSignInit = 7, kSignUpdate = 8,
  kVerifyInit = 9, kVerifyUpdate = 10,
  kFindActive = 11,
};

// One operation of one kind. Its state is kOpNone exactly when it holds no
// context; end() clears both together.
struct Operation {
  uint32_t state = kOpNone;
  CK_MECHANISM_TYPE mechanism = 0;
  OperationCtxPtr context;
  // A one-part call (C_Encrypt, C_Digest, ...) asked for the length or had
  // too small a buffer: only the same call may finish the operation.
  bool onePart = false;
  void end() {
    context.reset();
    state = kOpNone;
    onePart = false;
  }
};

struct SESSION_CTX {
  CK_VOID_PTR pApplication = nullptr;  // kept, never used
  CK_NOTIFY notify = nullptr;          // kept, never called
  CK_OBJECT_HANDLE keyObject = 0;      // the key of the latest Init, by handle
  uint32_t findState = kOpNone;
  // The search walks a snapshot of handles taken when it starts.
  std::vector<CK_OBJECT_HANDLE> findHandles;
  size_t findNext = 0;
  ATTRIBUTE_LIST findTemplate;
  Operation digest, encrypt, decrypt, sign, verify;
  SoftKeyCache softKeys;  // the software RSA keys built last
  // The application, containers and public keys the session's operations
  // opened and read on a USB token.
  SessionContainers containers;
};

struct SessionNode {
  CK_SESSION_HANDLE handle = 0;
  CK_SESSION_INFO info{};
  SESSION_CTX context;
};

using SESSION_LIST = std::list<SessionNode>;

}  // namespace halvex
