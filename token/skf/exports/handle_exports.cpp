// Closing the handles that are no device, application or container.
#include "frame.h"

namespace {
constexpr pemberx::ExportNames kCloseHandle{"SKF_CloseHandle", "hHandle", "Kiv_FreeHandle"};
constexpr pemberx::KindMask kClosable =
    pemberx::kMaskOf<KivSessionKey, KivMac, KivHash, KivAgreement>;
}  // namespace

extern "C" SKF_API ULONG SKF_CloseHandle(HANDLE hHandle) {
  // The record goes with the frame's close, after the calls using it.
  return pemberx::RunCloseFrame<kClosable>(kCloseHandle, hHandle,
                                           [](pemberx::FramedHandle&) { return ULONG{SAR_OK}; });
}
