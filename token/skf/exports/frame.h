// The frame every SKF export runs in, written once.
//
// Handle exports: "X begin.", the handle checked (NULL, unknown, freed,
// being closed, of a disconnected device or of the wrong kind:
// SAR_INVALIDHANDLEERR, nothing sent) and held in use for the whole call,
// the device mutex held for the whole operation, a change of the token
// counted, "X end." on success.
// Exports without a handle: "X begin...", the operation without a mutex,
// "X end...".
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

// A record in use and the device whose mutex guards it.
struct FramedHandle {
  void* record = nullptr;
  HandleKind kind = HandleKind::device;
  KivDevice* device = nullptr;
};

// "<export><suffix>" at the given level.
void LogExportLine(int level, const ExportNames& names, std::string_view suffix,
                   std::uint32_t value);
// A use of the handle (a close's use with `forClose`); a refusal is logged.
HandleUse UseHandle(const ExportNames& names, void* handle, KindMask kinds, bool forClose = false);

// The host-wide counter every container-changing export adds to, whatever
// its result (a failed call may have changed the card): another process
// reads it to tell that a token's containers changed under it.
inline constexpr char kChangesCounter[] = "PEMBERXCHANGES";
// Adds to kChangesCounter when the export changes an application or its
// containers (creates or deletes them, puts keys or certificates in them)
// or the files of an application.
void CountTokenChange(const ExportNames& names);

// Steps that run after the device mutex was left; `afterRelease` runs
// whenever the mutex had been obtained.
struct NothingAfterRelease {
  void operator()(FramedHandle&) const {}
};

namespace detail {

// The body of both frames: the operation under the device mutex. A close
// runs its operation (a disconnect: the card's) only once every other call
// using the record has ended, each with its own result, and frees the
// record once the mutex was obtained and left; when the mutex cannot be had
// the record stays.
template <typename Operation, typename AfterRelease>
ULONG RunFramed(const ExportNames& names, HandleUse& use, bool close, Operation&& operation,
                AfterRelease&& afterRelease) {
  FramedHandle framed{use.record(), use.kind(), use.device()};
  if (close) use.WaitForOtherUses();
  ULONG result = SAR_OK;
  std::uint32_t released = 0;
  {
    MutexHold hold(DeviceMutex(*framed.device));
    if (hold.AcquireResult() != 0) {
      if (close) use.CancelClose();
      LogExportLine(kivlog::kError, names, "->Kiv_AcquireMutex", hold.AcquireResult());
      return hold.AcquireResult();
    }
    result = operation(framed);
    CountTokenChange(names);
    released = hold.Release();
  }
  afterRelease(framed);
  if (close) use.FreeRecord();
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

}  // namespace detail

template <KindMask Kinds, typename Operation, typename AfterRelease = NothingAfterRelease>
ULONG RunHandleFrame(const ExportNames& names, void* handle, Operation&& operation,
                     AfterRelease&& afterRelease = {}) {
  LogExportLine(kivlog::kDebug, names, " begin.", 0);
  HandleUse use = UseHandle(names, handle, Kinds);
  if (!use) return SAR_INVALIDHANDLEERR;
  return detail::RunFramed(names, use, false, operation, afterRelease);
}

// The frame of the closes: no call that starts after it gets the handle,
// and the record goes once the calls already using it have ended. The
// close of a record whose device was disconnected frees it and answers
// SAR_INVALIDHANDLEERR.
template <KindMask Kinds, typename Operation>
ULONG RunCloseFrame(const ExportNames& names, void* handle, Operation&& operation) {
  LogExportLine(kivlog::kDebug, names, " begin.", 0);
  HandleUse use = UseHandle(names, handle, Kinds, true);
  if (!use) {
    if (use.refusal() == HandleUse::Refusal::orphaned) FreeOrphan(handle, Kinds);
    return SAR_INVALIDHANDLEERR;
  }
  return detail::RunFramed(names, use, true, operation, NothingAfterRelease{});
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
