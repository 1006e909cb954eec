// Following insertion and removal: C_GetSlotList with tokenPresent TRUE,
// the calls on one USB slot (C_GetSlotInfo, C_GetTokenInfo, C_OpenSession)
// and C_WaitForSlotEvent. Slots follow devices by name: a removal takes out
// the token whose device vanished, an insertion connects the first listed
// device that no slot holds. Each change is kept as the slot's pending
// event until C_WaitForSlotEvent reports it, whichever call applied it.
#include "slot_list.h"

#include "device_layer.h"
#include "halvex_log.h"

#include <algorithm>
#include <cstring>

namespace halvex {
namespace {

constexpr char kLogFile[] = "slot";
constexpr unsigned kPollMs = 1000;

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the current device list asks of the slots.
struct SlotChange {
  CK_SLOT_ID vanished = 0;          // the first slot whose device is no longer listed
  std::vector<std::string> fresh;  // the listed devices no slot holds, in list order
  bool freeSlot = false;           // a slot is free for one of them
};

SlotChange planChange(SlotTable& table, const std::vector<std::string>& names) {
  SlotChange change;
  for (CK_SLOT_ID id = 2; id <= kSlotCount; ++id) {
    SLOT_LIST& slot = table.at(id);
    if (slot.tokenPresent == 0 || !slot.token) {
      change.freeSlot = true;
    } else if (change.vanished == 0 && !listed(names, slot.token->deviceName)) {
      change.vanished = id;
    }
  }
  for (const std::string& name : names) {
    bool held = false;
    for (CK_SLOT_ID id = 2; id <= kSlotCount && !held; ++id) {
      const SLOT_LIST& slot = table.at(id);
      held = slot.tokenPresent != 0 && slot.token && slot.token->deviceName == name;
    }
    if (!held) change.fresh.push_back(name);
  }
  return change;
}

// Attaches the first of `names` that connects to the first empty slot; its
// id into *slotId (0 when none connects: a reader without a token is no
// token, and a listing does not fail for it).
CK_RV attachToken(SlotTable& table, const std::vector<std::string>& names, CK_SLOT_ID* slotId) {
  *slotId = 0;
  HLOG_DEBUG("=========>CIII_GetEmptySlotFromSlotList", 0);
  SLOT_LIST* slot = nullptr;
  CK_SLOT_ID id = 0;
  if (CIII_GetEmptySlotFromSlotList(&table, &slot, &id) != CKR_OK) {
    HLOG_ERROR("------------>CIII_GetEmptySlotFromSlotList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  if (slot == nullptr) {
    HLOG_ERROR("------------> No Empty Slot for Token", CKR_ARGUMENTS_BAD);
    return CKR_ARGUMENTS_BAD;
  }
  for (const std::string& name : names) {
    HLOG_DEBUG("=========>CIII_CreateTokenStruct", id);
    TokenPtr token;
    if (const CK_RV rv = CIII_CreateTokenStruct(&token, static_cast<uint32_t>(id - 1), name);
        rv != CKR_OK) {
      HLOG_ERROR("------>CIII_CreateTokenStruct", rv);
      continue;
    }
    token->slotId = static_cast<uint32_t>(id);
    restoreObjects(*token);
    HLOG_DEBUG("=========>CIII_InserTokenIntoSlot", id);
    if (CIII_InserTokenIntoSlot(slot, std::move(token)) != CKR_OK) {
      HLOG_ERROR("------>CIII_InserTokenIntoSlot", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    ++systemInfo().slotCount;
    slot->eventPending = true;
    *slotId = id;
    return CKR_OK;
  }
  return CKR_OK;
}

CK_RV removeToken(SlotTable& table, CK_SLOT_ID id) {
  HLOG_DEBUG("=========>slotid", id);
  if (CIII_DeleteTokenFromSlot(&table.at(id)) != CKR_OK) {
    HLOG_ERROR("------>CIII_DeleteTokenFromSlot", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  --systemInfo().slotCount;
  table.at(id).eventPending = true;
  return CKR_OK;
}

// A device beyond the fourth waits for a free slot.
void warnNoSlot(const SlotChange& change) {
  if (!change.fresh.empty() && !change.freeSlot && change.vanished == 0) {
    HLOG_WARN("------------> No Empty Slot for Token", CKR_ARGUMENTS_BAD);
  }
}

// Applies every change the device list asks for: removals first, then
// insertions while slots are free and a fresh device connects.
CK_RV applyDeviceList(SlotTable& table, const std::vector<std::string>& names) {
  for (CK_SLOT_ID round = 0; round < 2 * kSlotCount; ++round) {
    const SlotChange change = planChange(table, names);
    if (change.vanished != 0) {
      if (const CK_RV rv = removeToken(table, change.vanished); rv != CKR_OK) return rv;
      continue;
    }
    if (change.fresh.empty() || !change.freeSlot) {
      warnNoSlot(change);
      return CKR_OK;
    }
    CK_SLOT_ID id = 0;
    if (const CK_RV rv = attachToken(table, change.fresh, &id); rv != CKR_OK) return rv;
    if (id == 0) return CKR_OK;  // none of them connects now
  }
  return CKR_OK;
}

// The lowest slot with a pending event, which is then reported.
bool takePendingEvent(SlotTable& table, CK_SLOT_ID* slotId) {
  for (CK_SLOT_ID id = 2; id <= kSlotCount; ++id) {
    SLOT_LIST& slot = table.at(id);
    if (slot.eventPending) {
      slot.eventPending = false;
      *slotId = id;
      return true;
    }
  }
  return false;
}

}  // namespace

CK_RV refreshUsbSlot(CK_SLOT_ID slotId) {
  const std::shared_ptr<SlotTable> table = systemInfo().slotList;
  if (!table || slotId < 2 || slotId > kSlotCount) return CKR_OK;
  std::vector<std::string> names;
  if (listDevices(&names) != CKR_OK) {
    HLOG_ERROR("------>CII_Kiv_GetDevNum", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  return applyDeviceList(*table, names);
}

void dropRemovedTokens(CK_SESSION_HANDLE reportedNow) {
  const std::shared_ptr<SlotTable> table = systemInfo().slotList;
  if (!table) return;
  std::vector<std::string> replugged;
  for (CK_SLOT_ID id = 2; id <= kSlotCount; ++id) {
    SLOT_LIST& slot = table->at(id);
    if (slot.tokenPresent == 0 || !slot.token || !CII_Kiv_DeviceRemoved(slot.token->device)) {
      continue;
    }
    HLOG_WARN("=========>token removed under its sessions, slot", id);
    replugged.push_back(slot.token->deviceName);
    if (removeToken(*table, id) != CKR_OK) continue;
    std::erase(slot.endedSessions, reportedNow);
  }
  // The token now in the reader (if any) is a new one: it gets a slot as an
  // insertion would, its sessions start from scratch.
  std::vector<std::string> names;
  if (replugged.empty() || listDevices(&names) != CKR_OK) return;
  std::erase_if(replugged, [&](const std::string& name) { return !listed(names, name); });
  for (const std::string& name : replugged) {
    CK_SLOT_ID id = 0;
    attachToken(*table, {name}, &id);
  }
}

CK_RV CI_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  std::shared_ptr<SlotTable> table = systemInfo().slotList;
  if (!table) {
    HLOG_ERROR("------>Slot info is NULL", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (tokenPresent == CK_FALSE) {
    if (pSlotList == nullptr) {
      *pulCount = kSlotCount;
      HLOG_DEBUG("===>Get tokenPresent Slots Count_FLASE ", kSlotCount);
      return CKR_OK;
    }
    if (*pulCount < kSlotCount) {
      HLOG_ERROR("------>The Slot buffer too small", CKR_BUFFER_TOO_SMALL);
      *pulCount = kSlotCount;
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_SLOT_ID id = 1; id <= kSlotCount; ++id) pSlotList[id - 1] = id;
    *pulCount = kSlotCount;
    return CKR_OK;
  }
  if (tokenPresent != CK_TRUE) return CKR_OK;

  std::vector<std::string> names;
  if (listDevices(&names) != CKR_OK) {
    HLOG_ERROR("------>CII_Kiv_GetDevNum", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  const CK_ULONG known = systemInfo().slotCount - 1;
  const SlotChange change = planChange(*table, names);
  const bool removes = change.vanished != 0;
  const bool attaches = !change.fresh.empty() && (change.freeSlot || removes);
  const CK_ULONG count = known - (removes ? 1 : 0) + (attaches ? 1 : 0);
  if (pSlotList == nullptr) {
    *pulCount = count;
    HLOG_DEBUG("===>Get tokenPresent Slots Count_TRUE ", count);
    return CKR_OK;
  }
  if (*pulCount < count) {
    HLOG_ERROR("------>The Slot buffer too small", CKR_BUFFER_TOO_SMALL);
    *pulCount = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  warnNoSlot(change);
  if (removes) {
    if (const CK_RV rv = removeToken(*table, change.vanished); rv != CKR_OK) return rv;
  }
  if (attaches) {
    CK_SLOT_ID id = 0;
    if (const CK_RV rv = attachToken(*table, change.fresh, &id); rv != CKR_OK) return rv;
  }
  CK_ULONG written = 0;
  for (CK_SLOT_ID id = 2; id <= kSlotCount && written < *pulCount; ++id) {
    if (table->at(id).tokenPresent != 0) pSlotList[written++] = id;
  }
  *pulCount = written;
  return CKR_OK;
}

CK_RV CI_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  HLOG_DEBUG("=========>CII_CheckInitialized", 0);
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  // A token put in or taken out shows here too: some clients only poll this.
  refreshUsbSlot(slotID);
  HLOG_DEBUG("=========>CII_GetSlotInfoBySlotId", 0);
  SLOT_LIST* slot = nullptr;
  if (CII_GetSlotInfoBySlotId(slotID, &slot) != CKR_OK) {
    HLOG_ERROR("--------->CII_GetTokenBySlotId", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  if (slot->token) HLOG_DEBUG("=========>Token id", slot->token->tokenId);
  HLOG_DEBUG("=========>Token present falg", slot->tokenPresent);
  HLOG_DEBUG("=========>Slot flags is", slot->slotInfo.flags);
  pInfo->firmwareVersion = slot->slotInfo.firmwareVersion;
  pInfo->flags = slot->slotInfo.flags;
  pInfo->hardwareVersion = slot->slotInfo.hardwareVersion;
  std::memcpy(pInfo->manufacturerID, slot->slotInfo.manufacturerID, sizeof pInfo->manufacturerID);
  std::memcpy(pInfo->slotDescription, slot->slotInfo.slotDescription,
              sizeof pInfo->slotDescription);
  return CKR_OK;
}

CK_RV CI_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR /*pReserved*/) {
  HLOG_DEBUG("=========>CII_CheckInitialized", 0);
  if (!isInitialized()) {
    HLOG_ERROR("--------->CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  WaitSignal& signal = waitSignal();
  uint64_t generation = 0;
  if (!signal.enter(&generation)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  struct Leave {
    WaitSignal& s;
    ~Leave() { s.leave(); }
  } leave{signal};

  const bool dontBlock = flags == CKF_DONT_BLOCK;
  HLOG_DEBUG(dontBlock ? "=========>WaitForSlotEvent flags :CKF_DONT_BLOCK"
                       : "=========>WaitForSlotEvent flags: TRUE",
             flags);
  if (dontBlock && CII_Kiv_Initialize() != 0) {
    HLOG_ERROR("------>CII_Kiv_Initailize", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  for (;;) {
    // Under the lock: an event another call already applied is reported
    // first; otherwise the devices the slots hold, which the polling
    // (without the lock) compares with the list.
    std::vector<std::string> held;
    {
      if (lockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
      if (!isInitialized() || !signal.current(generation) || !systemInfo().slotList) {
        unlockLibrary();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
      }
      SlotTable& table = *systemInfo().slotList;
      const bool pending = takePendingEvent(table, pSlot);
      for (CK_SLOT_ID id = 2; id <= kSlotCount && !pending; ++id) {
        const SLOT_LIST& slot = table.at(id);
        if (slot.tokenPresent != 0 && slot.token) held.push_back(slot.token->deviceName);
      }
      if (unlockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
      if (pending) return CKR_OK;
    }
    std::vector<std::string> names;
    for (;;) {
      if (listDevices(&names) != CKR_OK) {
        HLOG_ERROR("------>CII_Kiv_GetDevNum", CKR_GENERAL_ERROR);
        return CKR_GENERAL_ERROR;
      }
      bool changed = names.size() != held.size();
      for (const std::string& name : held) changed = changed || !listed(names, name);
      if (changed) break;
      if (dontBlock) {
        HLOG_DEBUG("=========>CKR_NO_EVENT", CKR_NO_EVENT);
        return CKR_NO_EVENT;
      }
      if (!signal.sleep(generation, kPollMs)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    }

    if (lockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
    if (!isInitialized() || !signal.current(generation) || !systemInfo().slotList) {
      unlockLibrary();
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Another thread may have applied the change meanwhile: it then waits
    // as the slot's pending event.
    SlotTable& table = *systemInfo().slotList;
    const CK_RV rv = applyDeviceList(table, names);
    const bool event = rv == CKR_OK && takePendingEvent(table, pSlot);
    if (unlockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
    if (rv != CKR_OK) return rv;
    if (event) return CKR_OK;
    if (dontBlock) {
      HLOG_DEBUG("=========>CKR_NO_EVENT", CKR_NO_EVENT);
      return CKR_NO_EVENT;
    }
    if (!signal.sleep(generation, kPollMs)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
}

}  // namespace halvex
