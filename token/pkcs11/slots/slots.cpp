// Building, looking up and freeing the slots, and attaching and removing
// tokens.
#include "slot_list.h"

#include "container_objects.h"
#include "device_layer.h"
#include "object_store.h"
#include "halvex_log.h"
#include "skf_binding.h"

#include <cstring>
#include <new>

namespace halvex {
namespace {
constexpr char kLogFile[] = "slot";
constexpr CK_ULONG kMaxUsbTokens = kSlotCount - 1;
}  // namespace

CK_RV listDevices(std::vector<std::string>* names) {
  names->clear();
  if (skfFunction(&SKF_FUNCTION_LIST::SKF_EnumDev) == nullptr) return CKR_OK;
  return CII_Kiv_GetDevNames(names) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CIII_SetSlotInfo(CK_SLOT_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  static constexpr char kDescription[] = "Kiv Slot for UKey";
  static constexpr char kManufacturer[] = "KIV CO.,LTD";
  // Blank-padded, without a terminator.
  std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
  std::memcpy(info->slotDescription, kDescription, sizeof kDescription - 1);
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  std::memcpy(info->manufacturerID, kManufacturer, sizeof kManufacturer - 1);
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  info->hardwareVersion = {2, 0};
  info->firmwareVersion = {2, 0};
  return CKR_OK;
}

CK_RV CII_GetSlotInfoBySlotId(CK_SLOT_ID slotId, SLOT_LIST** slot) {
  HLOG_DEBUG("=========>SlotId is ", slotId);
  if (slotId == 0) {
    HLOG_ERROR("------------>SlotId is invalid", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  const std::shared_ptr<SlotTable>& table = systemInfo().slotList;
  if (!table) {
    HLOG_ERROR("--------->Slot List NULL", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  if (slotId > kSlotCount) {
    HLOG_ERROR("--------->SlotId is invalid", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  *slot = &table->at(slotId);
  return CKR_OK;
}

CK_RV CIII_GetEmptySlotFromSlotList(SlotTable* table, SLOT_LIST** slot, CK_SLOT_ID* slotId) {
  if (table == nullptr) {
    HLOG_ERROR("------------>CIII_SetTokenIntoSlot", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  for (CK_SLOT_ID id = 1; id <= kSlotCount; ++id) {
    if (table->at(id).tokenPresent == 0) {
      *slot = &table->at(id);
      *slotId = id;
      return CKR_OK;
    }
  }
  return CKR_OK;
}

CK_RV CIII_InserTokenIntoSlot(SLOT_LIST* slot, TokenPtr token) {
  if (slot->tokenPresent != 0) {
    HLOG_ERROR("------------>The slot is not NULL", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (slot->token) {
    if (CIII_DestoryTokenStruct(std::move(slot->token)) != CKR_OK) {
      HLOG_ERROR("------------>CIII_DestroyTokenStruct", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  }
  slot->token = std::move(token);
  slot->tokenPresent = 1;
  slot->slotInfo.flags |= CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV CIII_DeleteTokenFromSlot(SLOT_LIST* slot) {
  if (slot->token) {
    for (const SessionNode& s : slot->token->sessions) slot->endedSessions.push_back(s.handle);
    if (CIII_DestoryTokenStruct(std::move(slot->token)) != CKR_OK) {
      HLOG_ERROR("------------>CIII_DestroyTokenStruct", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  }
  slot->token.reset();
  slot->tokenPresent = 0;
  slot->slotInfo.flags &= ~CKF_TOKEN_PRESENT;
  return CKR_OK;
}

// Restores the objects of a token just created; a token whose store cannot
// be read (no application yet, a damaged store) stays attached with no
// objects, so that C_InitToken can still repair it. Opening a token waits
// for no other process's store lock.
void restoreObjects(TOKEN_STRUCT& token) {
  const CK_RV rv = CII_RestoreTokenObjects(token, token.slotId, true, false);
  if (rv != CKR_OK) {
    HLOG_ERROR("------------>CII_RestoreTokenObjects", rv);
    token.tokenObjects.clear();
  }
  if (!isUsbToken(token)) return;
  // The same for the containers: no application or a container that
  // cannot be read leaves the token with no container objects.
  if (const CK_RV rebuilt = CII_RestoreRSAKeyPairsObjects(token, token.slotId); rebuilt != CKR_OK) {
    HLOG_ERROR("------------>CII_RestoreRSAKeyPairsObjects", rebuilt);
    CII_FreeContainerObjects(token);
  }
}

namespace {

void replaceToken(SLOT_LIST& slot) {
  const TOKEN_STRUCT& old = *slot.token;
  TokenPtr fresh;
  const CK_RV rv = CIII_CreateTokenStruct(&fresh, old.tokenId, old.deviceName);
  if (rv == CKR_OK) {
    fresh->slotId = old.slotId;
    fresh->objectCounter = old.objectCounter;
  } else {
    // The token cannot be had now: its slot is empty until it can.
    HLOG_ERROR("------------>CIII_CreateTokenStruct re-initialised token", rv);
  }
  CIII_DeleteTokenFromSlot(&slot);
  if (rv != CKR_OK) {
    --systemInfo().slotCount;
    slot.eventPending = true;
    return;
  }
  TOKEN_STRUCT& held = *fresh;
  CIII_InserTokenIntoSlot(&slot, std::move(fresh));
  restoreObjects(held);
}

}  // namespace

void followReinitialisation(SLOT_LIST& slot, bool askCard) {
  if (slot.tokenPresent != 0 && slot.token && tokenReinitialised(*slot.token, askCard)) {
    replaceToken(slot);
  }
}

bool replaceReinitialisedTokens(CK_SESSION_HANDLE reportedNow) {
  const std::shared_ptr<SlotTable> table = systemInfo().slotList;
  if (!table) return false;
  bool reported = false;
  for (SLOT_LIST& slot : table->slots) {
    if (slot.tokenPresent == 0 || !slot.token || !slot.token->reinitialised) continue;
    replaceToken(slot);
    if (std::erase(slot.endedSessions, reportedNow) > 0) reported = true;
  }
  return reported;
}

CK_RV CII_CreateSlotAndToken(CRYPTOKI_SYSTEM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::shared_ptr<SlotTable> table;
  try {
    table = std::make_shared<SlotTable>();
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->CII_CreateSlotAndToken Memory", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  for (SLOT_LIST& slot : table->slots) CIII_SetSlotInfo(&slot.slotInfo);
  // The software token is neither in a reader nor removable: clients (the
  // key manager among them) tell it from the USB tokens by these flags.
  table->at(kSoftSlot).slotInfo.flags &= ~(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);

  TokenPtr soft;
  if (CIII_CreateTokenStruct(&soft, kSoftTokenId, std::string()) != CKR_OK) {
    HLOG_ERROR("--------->CIII_CreateTokenStruct Soft", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  soft->slotId = kSoftSlot;
  TOKEN_STRUCT& softToken = *soft;
  CIII_InserTokenIntoSlot(&table->at(kSoftSlot), std::move(soft));
  restoreObjects(softToken);

  std::vector<std::string> names;
  if (listDevices(&names) != CKR_OK) {
    HLOG_ERROR("--------->CII_Kiv_GetDevNum", CKR_GENERAL_ERROR);
    for (SLOT_LIST& slot : table->slots) CIII_DeleteTokenFromSlot(&slot);
    return CKR_GENERAL_ERROR;
  }
  HLOG_DEBUG("=========>Device Num :", names.size());
  // The d-th device that connects goes to slot d + 1. A listed reader whose
  // token cannot be connected (an empty reader, a card held elsewhere) is
  // left out with an ERROR line; it is tried again at the next listing.
  uint32_t attached = 0;
  for (const std::string& name : names) {
    if (attached == kMaxUsbTokens) {
      // No slot is left: the device waits until one frees.
      HLOG_WARN("--------->CII_CreateSlotAndToken no slot for device", attached + 1);
      continue;
    }
    const uint32_t tokenId = attached + 1;
    TokenPtr token;
    if (const CK_RV rv = CIII_CreateTokenStruct(&token, tokenId, name); rv != CKR_OK) {
      HLOG_ERROR("--------->CIII_CreateTokenStruct USB", rv);
      continue;
    }
    token->slotId = tokenId + 1;
    TOKEN_STRUCT& held = *token;
    CIII_InserTokenIntoSlot(&table->at(tokenId + 1), std::move(token));
    restoreObjects(held);
    ++attached;
  }
  info->slotList = std::move(table);
  info->slotCount = attached + 1;
  return CKR_OK;
}

CK_RV CII_DestroySlotAndToken() {
  CRYPTOKI_SYSTEM_INFO& info = systemInfo();
  info.slotCount = 0;
  info.noLock = CK_FALSE;
  if (!info.slotList) {
    HLOG_DEBUG("=========>CII_DestroySLotAndToken", 0);
    return CKR_OK;
  }
  SlotTable& table = *info.slotList;
  for (CK_SLOT_ID id = 2; id <= kSlotCount; ++id) {
    HLOG_DEBUG("=========>Free MAX_SLOT_NUM", id);
    if (CIII_DeleteTokenFromSlot(&table.at(id)) != CKR_OK) {
      HLOG_ERROR("--------->CII_DestroySlotStruct", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  }
  HLOG_DEBUG("=========>Free Head Slot", 0);
  if (CIII_DeleteTokenFromSlot(&table.at(kSoftSlot)) != CKR_OK) {
    HLOG_ERROR("--------->CII_DestroySlotStruct", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  info.slotList.reset();
  return CKR_OK;
}

}  // namespace halvex
