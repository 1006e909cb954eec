// The application exports: each a frame over one Kiv_ operation.
#include "application_ops.h"
#include "frame.h"

using pemberx::ExportNames;

namespace {
// Each triple gives the export's name, the name of its handle parameter and the name of the
// operation, in that order.
constexpr ExportNames kCreateApplication{"SKF_CreateApplication", "hDev", "Kiv_CreateApplication"};
constexpr ExportNames kEnumApplication{"SKF_EnumApplication", "hDev", "Kiv_EnumApplication"};
constexpr ExportNames kDeleteApplication{"SKF_DeleteApplication", "hDev", "Kiv_DeleteApplication"};
constexpr ExportNames kOpenApplication{"SKF_OpenApplication", "hDev", "Kiv_OpenApplication"};
constexpr ExportNames kCloseApplication{"SKF_CloseApplication", "hApplication", "Kiv_FreeHandle"};
}  // namespace

extern "C" {

// phApplication is passed on as a KivApplication** slot, so the record pointer the operation
// stores there reaches the caller as its HAPPLICATION; the other arguments go through unchanged.
SKF_API ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                    DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                    DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                    HAPPLICATION* phApplication) {
  // The lambda captures the arguments by reference and is handed the device record that hDev
  // names.
  return pemberx::HandleFrame<KivDevice>(kCreateApplication, hDev, [&](KivDevice& device) {
    return Kiv_CreateApplication(device, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                 dwUserPinRetryCount, dwCreateFileRights,
                                 reinterpret_cast<KivApplication**>(phApplication));
  });
}

SKF_API ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return pemberx::HandleFrame<KivDevice>(kEnumApplication, hDev, [&](KivDevice& device) {
    return Kiv_EnumApplication(device, szAppName, pulSize);
  });
}

SKF_API ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return pemberx::HandleFrame<KivDevice>(kDeleteApplication, hDev, [&](KivDevice& device) {
    return Kiv_DeleteApplication(device, szAppName);
  });
}

// Same slot cast as in SKF_CreateApplication, here for the opened record.
SKF_API ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return pemberx::HandleFrame<KivDevice>(kOpenApplication, hDev, [&](KivDevice& device) {
    return Kiv_OpenApplication(device, szAppName,
                               reinterpret_cast<KivApplication**>(phApplication));
  });
}

// The mask admits only application records. The body ignores the framed handle and reports SAR_OK,
// so any other result comes from the frame.
SKF_API ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  // Nothing goes to the card; the record goes once the mutex was left.
  return pemberx::RunCloseFrame<pemberx::kMaskOf<KivApplication>>(
      kCloseApplication, hApplication, [](pemberx::FramedHandle&) { return ULONG{SAR_OK}; });
}

}  // extern "C"
