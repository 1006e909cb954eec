// The five slots: the software token in slot 1, up to four USB tokens in
// slots 2 to 5 following insertion and removal. Each USB token follows its
// SKF device by name.
#pragma once

#include "system_info.h"
#include "token_record.h"

#include <array>
#include <string>
#include <vector>

namespace halvex {

struct SLOT_LIST {
  uint8_t tokenPresent = 0;  // 1 while a token is attached
  CK_SLOT_INFO slotInfo{};
  TokenPtr token;
  // Sessions of a token taken out of this slot: each answers its next call
  // with CKR_DEVICE_REMOVED, then is unknown.
  std::vector<CK_SESSION_HANDLE> endedSessions;
  // A token came or went since C_WaitForSlotEvent last reported this slot,
  // whichever call saw it first.
  bool eventPending = false;
};

inline constexpr CK_SLOT_ID kSlotCount = 5;
inline constexpr CK_SLOT_ID kSoftSlot = 1;

struct SlotTable {
  std::array<SLOT_LIST, kSlotCount> slots;  // slot id = index + 1
  SLOT_LIST& at(CK_SLOT_ID id) { return slots[id - 1]; }
};

// ---- entry functions ----------------------------------------------------------
CK_RV CI_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV CI_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
// Takes the library lock itself, only around slot changes.
CK_RV CI_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);

// ---- internal -------------------------------------------------------------------
CK_RV CII_CreateSlotAndToken(CRYPTOKI_SYSTEM_INFO* info);
CK_RV CII_DestroySlotAndToken();
// The slot of that id (held token or not).
CK_RV CII_GetSlotInfoBySlotId(CK_SLOT_ID slotId, SLOT_LIST** slot);
CK_RV CIII_SetSlotInfo(CK_SLOT_INFO* info);
CK_RV CIII_GetEmptySlotFromSlotList(SlotTable* table, SLOT_LIST** slot, CK_SLOT_ID* slotId);
CK_RV CIII_InserTokenIntoSlot(SLOT_LIST* slot, TokenPtr token);
CK_RV CIII_DeleteTokenFromSlot(SLOT_LIST* slot);

// Restores a new token's objects; one whose store cannot be read is kept
// with no objects and an ERROR line.
void restoreObjects(TOKEN_STRUCT& token);

// Takes out every USB token whose card was pulled, reset or replaced under
// its connection (the device answers SAR_DEVICE_REMOVED) and attaches the
// token now in its reader. The session `reportedNow` (whose call reports
// the removal itself) is not kept among the ended sessions.
void dropRemovedTokens(CK_SESSION_HANDLE reportedNow);

// A token that another program re-initialised is a new token: the slot's
// record of the old one goes as a removed token's does (each of its
// sessions answers its next call with CKR_DEVICE_REMOVED, its login and
// handles end) and a record of the new token takes its place. Its object
// handles go on from the old record's count, so that no handle of the old
// token names an object of the new one.
// followReinitialisation checks the slot's token first (tokenReinitialised,
// a USB token's card asked only with `askCard`);
// replaceReinitialisedTokens replaces every token a call found
// re-initialised, the session `reportedNow` (whose call reports it itself)
// not kept among the ended sessions, and tells whether it replaced that
// session's token.
void followReinitialisation(SLOT_LIST& slot, bool askCard);
bool replaceReinitialisedTokens(CK_SESSION_HANDLE reportedNow);

// The device names SKF lists; with the SKF library unbound, none.
CK_RV listDevices(std::vector<std::string>* names);

// Brings the USB slots up to the devices listed now: every token whose
// device is gone is taken out, and listed devices no slot holds come in
// while slots are free. For the calls that look at one slot (C_GetSlotInfo,
// C_GetTokenInfo, C_OpenSession) on slots 2 to 5; CKR_GENERAL_ERROR when
// the devices cannot be listed (the slots stay as they are).
CK_RV refreshUsbSlot(CK_SLOT_ID slotId);

}  // namespace halvex
