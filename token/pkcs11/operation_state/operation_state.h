// C_GetOperationState and C_SetOperationState: a session's running
// operations as an opaque byte string, and one of them written back.
#pragma once

#include "pkcs11/pkcs11.h"

namespace halvex {

CK_RV CI_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG_PTR pulOperationStateLen);
CK_RV CI_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                           CK_OBJECT_HANDLE hAuthenticationKey);

}  // namespace halvex
