// The entry template of the exports built so far: log, check the
// initialised flag, take the library lock, do the work, release, log.
#include "caught.h"
#include "entry_template.h"
#include "halvex_log.h"
#include "life_cycle.h"
#include "login.h"
#include "object_functions.h"
#include "token_functions.h"
#include "slot_list.h"

#include <string>

namespace halvex {
namespace {
// The same name, "entry", that templateA writes its own log lines under.
constexpr char kLogFile[] = "entry";
}  // namespace
}  // namespace halvex

using namespace halvex;

extern "C" CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  // C_GetInfo takes no session, so it goes through templateA. Before C_Initialize, the gate
  // refuses it with CKR_CRYPTOKI_NOT_INITIALIZED before CI_GetInfo's own check is reached.
  return templateA("C_GetInfo", "CI_GetInfo", [&] { return CI_GetInfo(pInfo); });
}

extern "C" CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  return templateA("C_GetSlotList", "CI_GetSlotList", [&] {
    const CK_RV rv = CI_GetSlotList(tokenPresent, pSlotList, pulCount);
    // The count is read only after CI_GetSlotList answered CKR_OK; on any failure it is not
    // touched here.
    if (rv == CKR_OK) HLOG_DEBUG("===>the slot num is", *pulCount);
    return rv;
  });
}

extern "C" CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return templateA("C_GetSlotInfo", "CI_GetSlotInfo", [&] { return CI_GetSlotInfo(slotID, pInfo); });
}

// This export bypasses templateA. It only checks the initialised flag, enters no call gate and
// takes no library lock, so a wait that blocks does not hold other calls back. C_Finalize ends
// such waits through waitSignal().finalized().
extern "C" CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  HLOG_DEBUG("int C_WaitForSlotEvent()", 0);
  HLOG_DEBUG("{===>C_WaitForSlotEvent starting", 0);
  if (!isInitialized()) {
    HLOG_ERROR("--------->Halvex not Initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  auto wait = [&] { return CI_WaitForSlotEvent(flags, pSlot, pReserved); };
  // The same runCaught wrapper that templateA puts around its work.
  const CK_RV rv = runCaught(wait);
  // A failure is logged as a warning and returned unchanged. There is no device-removal or
  // login-refusal remapping as in templateA.
  if (rv != CKR_OK) {
    HLOG_WARN("--->C_WaitForSlotEvent", rv);
    return rv;
  }
  HLOG_DEBUG("}===>C_WaitForSlotEvent complete", 0);
  return CKR_OK;
}

extern "C" CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                               CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  // C_OpenSession goes through templateA rather than sessionTemplate because there is no session
  // handle yet. The slot ID is left to CI_OpenSession to check.
  return templateA("C_OpenSession", "CI_OpenSession",
                   [&] { return CI_OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

extern "C" CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  // An unknown handle answers CKR_SESSION_HANDLE_INVALID from the lookup. Right after its token
  // was taken out, it answers CKR_DEVICE_REMOVED once instead.
  return sessionTemplate("C_CloseSession", "CI_CloseSession", hSession, [&] { return CI_CloseSession(hSession); });
}

extern "C" CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  // This call is keyed by slot, not session, so templateA runs it with the session in call left at
  // 0.
  return templateA("C_CloseAllSessions", "CI_CloseAllSessions",
                   [&] { return CI_CloseAllSessions(slotID); });
}

extern "C" CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  // The internal name passed is "C_GetSessionInfo", so a failure logs "--->C_GetSessionInfo"
  // rather than a CI_ name.
  return sessionTemplate("C_GetSessionInfo", "C_GetSessionInfo", hSession,
                   [&] { return CI_GetSessionInfo(hSession, pInfo); });
}

extern "C" CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  // If the card refuses the login, the loginRefusals counter changes during the call. templateA
  // then passes the failing code through loginRefusedByCard for this session.
  return sessionTemplate("C_Login", "CI_Login", hSession,
                   [&] { return CI_Login(hSession, userType, pPin, ulPinLen); });
}

extern "C" CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return sessionTemplate("C_Logout", "CI_Logout", hSession, [&] { return CI_Logout(hSession); });
}

extern "C" CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  // A card pulled during this call makes templateA drop removed tokens with session 0, since no
  // session is in the call. A failing call then reports CKR_DEVICE_REMOVED.
  return templateA("C_GetTokenInfo", "CI_GetTokenInfo", [&] { return CI_GetTokenInfo(slotID, pInfo); });
}

extern "C" CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  return templateA("C_GetMechanismList", "CI_GetMechanismList",
                   [&] { return CI_GetMechanismList(slotID, pMechanismList, pulCount); });
}

extern "C" CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  return templateA("C_GetMechanismInfo", "CI_GetMechanismInfo",
                   [&] { return CI_GetMechanismInfo(slotID, type, pInfo); });
}

extern "C" CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
  // Slot-based like C_GetTokenInfo, so it runs without a session lookup.
  return templateA("C_InitToken", "CI_InitToken",
                   [&] { return CI_InitToken(slotID, pPin, ulPinLen, pLabel); });
}

extern "C" CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // Session-based: the PIN arguments reach CI_InitPIN only after the handle is found open.
  return sessionTemplate("C_InitPIN", "CI_InitPIN", hSession, [&] { return CI_InitPIN(hSession, pPin, ulPinLen); });
}

extern "C" CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  // Both PIN pointers and lengths go to CI_SetPIN unchanged.
  return sessionTemplate("C_SetPIN", "CI_SetPIN", hSession,
                   [&] { return CI_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

extern "C" CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                  CK_ULONG ulRandomLen) {
  // Logged under "C_GenerateRandom" on failure, as that is the internal name passed.
  return sessionTemplate("C_GenerateRandom", "C_GenerateRandom", hSession,
                   [&] { return CI_GenerateRandom(hSession, pRandomData, ulRandomLen); });
}

extern "C" CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  // Also logged under its export name, "C_SeedRandom", on failure.
  return sessionTemplate("C_SeedRandom", "C_SeedRandom", hSession,
                         [&] { return CI_SeedRandom(hSession, pSeed, ulSeedLen); });
}

extern "C" CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  // The template count and the handle pointer go to CI_CreateObject unchecked by the template.
  return sessionTemplate("C_CreateObject", "CI_CreateObject", hSession,
                   [&] { return CI_CreateObject(hSession, pTemplate, ulCount, phObject); });
}

extern "C" CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return sessionTemplate("C_DestroyObject", "CI_DestroyObject", hSession,
                   [&] { return CI_DestroyObject(hSession, hObject); });
}

extern "C" CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize) {
  return sessionTemplate("C_GetObjectSize", "CI_GetObjectSize", hSession,
                   [&] { return CI_GetObjectSize(hSession, hObject, pulSize); });
}

extern "C" CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return sessionTemplate("C_GetAttributeValue", "CI_GetAttributeValue", hSession,
                   [&] { return CI_GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

extern "C" CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  return sessionTemplate("C_FindObjectsInit", "CI_FindObjectsInit", hSession,
                   [&] { return CI_FindObjectsInit(hSession, pTemplate, ulCount); });
}

extern "C" CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  // The output array and count go to CI_FindObjects as given; the template reads neither.
  return sessionTemplate("C_FindObjects", "CI_FindObjects", hSession, [&] {
    return CI_FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

extern "C" CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  // Like every session export here, this answers the lookup's code first, whatever state the find
  // operation is in.
  return sessionTemplate("C_FindObjectsFinal", "CI_FindObjectsFinal", hSession,
                   [&] { return CI_FindObjectsFinal(hSession); });
}

extern "C" CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phNewObject) {
  // The copy's template and new-handle pointer are passed through in order after the session
  // lookup.
  return sessionTemplate("C_CopyObject", "CI_CopyObject", hSession, [&] {
    return CI_CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject);
  });
}

extern "C" CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // A token found re-initialised by another program during this call is replaced. A failing call
  // then reports CKR_DEVICE_REMOVED.
  return sessionTemplate("C_SetAttributeValue", "CI_SetAttributeValue", hSession,
                   [&] { return CI_SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}
