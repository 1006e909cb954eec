// The device exports: each a frame over one Kiv_ operation.
#include "device_ops.h"
#include "frame.h"

#include <cstddef>

using pemberx::ExportNames;

namespace {
constexpr ExportNames kEnumDev{"SKF_EnumDev", "", "Kiv_EnumDev"};
constexpr ExportNames kConnectDev{"SKF_ConnectDev", "", "Kiv_ConnectDev"};
constexpr ExportNames kDisConnectDev{"SKF_DisConnectDev", "hDev", "Kiv_DisConnectDev"};
constexpr ExportNames kTransmit{"SKF_Transmit", "hDev", "Kiv_Transmit"};
constexpr ExportNames kGetDevState{"SKF_GetDevState", "", "Kiv_GetDevState"};
constexpr ExportNames kWaitForDevEvent{"SKF_WaitForDevEvent", "", "Kiv_WaitForDevEvent"};
constexpr ExportNames kCancelWaitForDevEvent{"SKF_CancelWaitForDevEvent", "",
                                             "Kiv_CancelWaitForDevEvent"};
constexpr ExportNames kGetDevInfo{"SKF_GetDevInfo", "hDev", "Kiv_GetDevInfo"};
constexpr ExportNames kSetLabel{"SKF_SetLabel", "hDev", "Kiv_SetLabel"};
constexpr ExportNames kLockDev{"SKF_LockDev", "hDev", "Kiv_LockDev"};
constexpr ExportNames kUnlockDev{"SKF_UnlockDev", "hDev", "Kiv_UnlockDev"};
constexpr ExportNames kDevAuth{"SKF_DevAuth", "hDev", "Kiv_DevAuth"};
constexpr ExportNames kChangeDevAuthKey{"SKF_ChangeDevAuthKey", "hDev", "Kiv_ChangeDevAuthKey"};
constexpr ExportNames kGenRandom{"SKF_GenRandom", "hDev", "Kiv_GenRandom"};

// The operation layer writes the record by its packed offsets.
static_assert(sizeof(DEVINFO) == pemberx::kDevInfoSize);
static_assert(offsetof(DEVINFO, MaxECCBufferSize) == pemberx::kDevInfoMaxEccBufferSizeOffset);
static_assert(offsetof(DEVINFO, MaxBufferSize) == pemberx::kDevInfoMaxBufferSizeOffset);

// The device-mutex steps of SKF_LockDev: the handle checked and the mutex
// taken and left as by every export; the wait for the lock comes after.
ULONG PassDeviceMutex(DEVHANDLE hDev) {
  const pemberx::HandleUse use = pemberx::UseHandle(kLockDev, hDev, pemberx::kMaskOf<KivDevice>);
  if (!use) return SAR_INVALIDHANDLEERR;
  pemberx::MutexHold hold(pemberx::DeviceMutex(*use.device()));
  if (hold.AcquireResult() != 0) {
    pemberx::LogExportLine(kivlog::kError, kLockDev, "->Kiv_AcquireMutex", hold.AcquireResult());
    return hold.AcquireResult();
  }
  // The process's handle of the lock is opened under the device mutex.
  const bool opened = Kiv_LockDevMutex() != nullptr;
  const std::uint32_t released = hold.Release();
  if (!opened) {
    pemberx::LogExportLine(kivlog::kError, kLockDev, "->Kiv_CreateMutex", 0);
    return SAR_NOT_EVENTERR;
  }
  if (released != 0) {
    pemberx::LogExportLine(kivlog::kError, kLockDev, "->Kiv_ReleaseMutex", released);
    return pemberx::kMutexFailed;
  }
  return SAR_OK;
}

}  // namespace

extern "C" {

SKF_API ULONG SKF_EnumDev(BOOL /*bPresent: the list always holds the tokens present*/,
                          LPSTR szNameList, ULONG* pulSize) {
  return pemberx::PlainFrame(kEnumDev, [&] { return Kiv_EnumDev(szNameList, pulSize); });
}

SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  // The operation checks both pointers before it opens anything.
  return pemberx::PlainFrame(kConnectDev, [&] {
    return Kiv_ConnectDev(szName, reinterpret_cast<KivDevice**>(phDev));
  });
}

SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  // The record and its mutex handle go once the mutex was obtained and
  // left and no other call uses them, whatever the disconnect gave.
  return pemberx::RunCloseFrame<pemberx::kMaskOf<KivDevice>>(
      kDisConnectDev, hDev, [](pemberx::FramedHandle& framed) {
        return Kiv_DisConnectDev(*static_cast<KivDevice*>(framed.record));
      });
}

SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen) {
  return pemberx::HandleFrame<KivDevice>(kTransmit, hDev, [&](KivDevice& device) {
    return Kiv_Transmit(device, pbCommand, ulCommandLen, pbData, pulDataLen);
  });
}

SKF_API ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return pemberx::PlainFrame(kGetDevState, [&] { return Kiv_GetDevState(szDevName, pulDevState); });
}

SKF_API ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* /*pulDevNameLen: not used*/,
                                  ULONG* pulEvent) {
  return pemberx::PlainFrame(kWaitForDevEvent,
                             [&] { return Kiv_WaitForDevEvent(szDevName, pulEvent); });
}

SKF_API ULONG SKF_CancelWaitForDevEvent(void) {
  return pemberx::PlainFrame(kCancelWaitForDevEvent, [] { return Kiv_CancelWaitForDevEvent(); });
}

SKF_API ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return pemberx::HandleFrame<KivDevice>(kGetDevInfo, hDev, [&](KivDevice& device) {
    return Kiv_GetDevInfo(device, reinterpret_cast<std::uint8_t*>(pDevInfo));
  });
}

SKF_API ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return pemberx::HandleFrame<KivDevice>(
      kSetLabel, hDev, [&](KivDevice& device) { return Kiv_SetLabel(device, szLabel); });
}

SKF_API ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  // The lock is waited for only after the device mutex was left: waiting
  // while holding it would hold up every SKF call of every process for the
  // whole time-out, the lock holder's SKF_UnlockDev included.
  pemberx::LogExportLine(kivlog::kDebug, kLockDev, " begin.", 0);
  ULONG result = PassDeviceMutex(hDev);
  if (result == SAR_OK) result = Kiv_LockDev(ulTimeOut);
  if (result != SAR_OK) {
    Kiv_Log(kivlog::kError, __FILE__, __LINE__, kLockDev.exportName, result);
    return result;
  }
  pemberx::LogExportLine(kivlog::kDebug, kLockDev, " end.", 0);
  return SAR_OK;
}

SKF_API ULONG SKF_UnlockDev(DEVHANDLE hDev) {
  return pemberx::HandleFrame<KivDevice>(kUnlockDev, hDev, [](KivDevice&) { return Kiv_UnlockDev(); });
}

SKF_API ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return pemberx::HandleFrame<KivDevice>(
      kDevAuth, hDev, [&](KivDevice& device) { return Kiv_DevAuth(device, pbAuthData, ulLen); });
}

SKF_API ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return pemberx::HandleFrame<KivDevice>(kChangeDevAuthKey, hDev, [&](KivDevice& device) {
    return Kiv_ChangeDevAuthKey(device, pbKeyValue, ulKeyLen);
  });
}

SKF_API ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return pemberx::HandleFrame<KivDevice>(kGenRandom, hDev, [&](KivDevice& device) {
    return Kiv_GenRandom(device, pbRandom, ulRandomLen);
  });
}

}  // extern "C"
