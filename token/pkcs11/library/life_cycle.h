// The library's life cycle: C_Initialize with its three locking modes,
// C_Finalize, C_GetInfo, the library's own mutex functions and the
// attach and detach handlers.
#pragma once

#include "system_info.h"

namespace halvex {

CK_RV CI_Initialize();
// The teardown of C_Finalize, once no call is in flight.
CK_RV CI_Finalize();
CK_RV CI_GetInfo(CK_INFO_PTR pInfo);
// Chooses the mutex functions into `saved`.
CK_RV CI_SetMutextFunctions(CK_C_INITIALIZE_ARGS* saved, const CK_C_INITIALIZE_ARGS* args);
CK_RV CII_SetHalvexInfo(CK_INFO* info);

// The library's own mutex functions (a recursive mutex per CreateMutex).
CK_RV CII_CreateWin32Mutex(CK_VOID_PTR_PTR mutex);
CK_RV CII_DestroyWin32Mutex(CK_VOID_PTR mutex);
CK_RV CII_LockWin32Mutex(CK_VOID_PTR mutex);
CK_RV CII_UnlockWin32Mutex(CK_VOID_PTR mutex);

// Process attach: binds the SKF library. Detach: frees it unless the
// library is still initialised (a thread may still be inside it).
void processAttach();
void processDetach();

}  // namespace halvex
