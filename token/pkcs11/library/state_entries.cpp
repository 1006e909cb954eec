// The operation-state exports.
#include "entry_template.h"
#include "operation_state.h"

using namespace halvex;

extern "C" CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen) {
  // The lambda captures the caller's arguments by reference and is handed to sessionTemplate
  // together with the export's name, the inner function's name and the session handle; whatever
  // sessionTemplate returns is the export's result.
  return sessionTemplate("C_GetOperationState", "CI_GetOperationState", hSession, [&] {
    return CI_GetOperationState(hSession, pOperationState, pulOperationStateLen);
  });
}

extern "C" CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey) {
  // Built the same way as C_GetOperationState, with the two key handles passed through unchanged.
  return sessionTemplate("C_SetOperationState", "CI_SetOperationState", hSession, [&] {
    return CI_SetOperationState(hSession, pOperationState, ulOperationStateLen, hEncryptionKey,
                                hAuthenticationKey);
  });
}
