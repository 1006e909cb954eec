// The frame every SKF export runs in, written once.
//
// Handle exports: "X begin.", the handle checked (NULL, unknown, freed or
// of the wrong kind: SAR_INVALIDHANDLEERR, nothing sent), the device mutex
// held for the whole operation, "X end." on success. Exports without a
// handle: "X begin...", the operation without a mutex, "X end...".
#pragma once

#include "handles.h"
#include "kiv_log.h"
#include "kiv_mutex.h"
#include "skf/skf.h"

#include <cstdint>
#include <string_view>

namespace pemberx {

struct ExportNames {
  std::string_view exportName;   // "SKF_Transmit"
  std::string_view handleParam;  // "hDev"
  std::string_view operation;    // "Kiv_Transmit"
};

// A registered record and the device whose mutex guards it.
struct FramedHandle {
  void* record = nullptr;
  HandleKind kind = HandleKind::device;
  KivDevice* device = nullptr;
};

// "<export><suffix>" at the given level.
void LogExportLine(int level, const ExportNames& names, std::string_view suffix,
                   std::uint32_t value);
// Logs and refuses a NULL, unknown or wrong-kind handle; the record and its
// device otherwise.
bool CheckHandle(const ExportNames& names, void* handle, KindMask kinds, FramedHandle& out);

// Steps that run after the device mutex was left; `afterRelease` runs
// whenever the mutex had been obtained.
struct NothingAfterRelease {
  void operator()(FramedHandle&) const {}
};

template <KindMask Kinds, typename Operation, typename AfterRelease = NothingAfterRelease>
ULONG RunHandleFrame(const ExportNames& names, void* handle, Operation&& operation,
                     AfterRelease&& afterRelease = {}) {
  LogExportLine(kivlog::kDebug, names, " begin.", 0);
  FramedHandle framed;
  if (!CheckHandle(names, handle, Kinds, framed)) return SAR_INVALIDHANDLEERR;

  ULONG result = SAR_OK;
  std::uint32_t released = 0;
  {
    MutexHold hold(DeviceMutex(*framed.device));
    if (hold.AcquireResult() != 0) {
      LogExportLine(kivlog::kError, names, "->Kiv_AcquireMutex", hold.AcquireResult());
      return hold.AcquireResult();
    }
    result = operation(framed);
    released = hold.Release();
  }
  afterRelease(framed);
  if (result != SAR_OK) {
    Kiv_Log(kivlog::kError, __FILE__, __LINE__, names.operation, result);
    return result;
  }
  if (released != 0) {
    LogExportLine(kivlog::kError, names, "->Kiv_ReleaseMutex", released);
    return kMutexFailed;
  }
  LogExportLine(kivlog::kDebug, names, " end.", 0);
  return SAR_OK;
}

// The frame over an operation on one kind of record.
template <typename Record, typename Operation>
ULONG HandleFrame(const ExportNames& names, void* handle, Operation&& operation) {
  return RunHandleFrame<kMaskOf<Record>>(names, handle, [&](FramedHandle& framed) {
    return operation(*static_cast<Record*>(framed.record));
  });
}

// The frame of the exports that take no handle and no mutex.
template <typename Operation>
ULONG PlainFrame(const ExportNames& names, Operation&& operation) {
  LogExportLine(kivlog::kDebug, names, " begin...", 0);
  ULONG result = operation();
  if (result != SAR_OK) {
    Kiv_Log(kivlog::kError, __FILE__, __LINE__, names.operation, result);
    return result;
  }
  LogExportLine(kivlog::kDebug, names, " end...", 0);
  return SAR_OK;
}

}  // namespace pemberx
