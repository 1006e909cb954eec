// The object entry functions: creating, destroying, reading and searching
// objects, with the rules on templates, read-write sessions, login and
// sensitive values.
#pragma once

#include "login.h"

#include <vector>

namespace halvex {

CK_RV CI_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject);
CK_RV CI_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV CI_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV CI_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV CI_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV CI_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV CI_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV CI_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV CI_FindObjectsFinal(CK_SESSION_HANDLE hSession);

// CK_ULONG-valued attributes are stored as 4 bytes little-endian; at the
// interface they take 4 or 8 bytes (8 with a zero high half) and answer
// sizeof(CK_ULONG).
bool isUlongAttribute(CK_ATTRIBUTE_TYPE type);
// A caller's template in the stored form; CKR_ATTRIBUTE_VALUE_INVALID for
// an integer attribute of another size or with a high half set.
CK_RV toStoredForm(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, ATTRIBUTE_LIST* out);

}  // namespace halvex
