// The device exports: each a frame over one Kiv_ operation.
#include "device_ops.h"
#include "frame.h"

using pemberx::ExportNames;

namespace {
constexpr ExportNames kEnumDev{"SKF_EnumDev", "", "Kiv_EnumDev"};
constexpr ExportNames kConnectDev{"SKF_ConnectDev", "", "Kiv_ConnectDev"};
constexpr ExportNames kDisConnectDev{"SKF_DisConnectDev", "hDev", "Kiv_DisConnectDev"};
constexpr ExportNames kTransmit{"SKF_Transmit", "hDev", "Kiv_Transmit"};
}  // namespace

extern "C" {

SKF_API ULONG SKF_EnumDev(BOOL /*bPresent: the list always holds the tokens present*/,
                          LPSTR szNameList, ULONG* pulSize) {
  return pemberx::PlainFrame(kEnumDev, [&] { return Kiv_EnumDev(szNameList, pulSize); });
}

SKF_API ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return pemberx::PlainFrame(kConnectDev, [&] {
    KivDevice* device = nullptr;
    ULONG result = Kiv_ConnectDev(szName, &device);
    if (result == SAR_OK) *phDev = device;
    return result;
  });
}

SKF_API ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  // The record and its mutex handle go once the mutex was obtained and
  // left, whatever the disconnect gave.
  return pemberx::RunHandleFrame<pemberx::kMaskOf<KivDevice>>(
      kDisConnectDev, hDev,
      [](pemberx::FramedHandle& framed) {
        return Kiv_DisConnectDev(*static_cast<KivDevice*>(framed.record));
      },
      [](pemberx::FramedHandle& framed) { Kiv_FreeHandle(framed.record); });
}

SKF_API ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                           ULONG* pulDataLen) {
  return pemberx::HandleFrame<KivDevice>(kTransmit, hDev, [&](KivDevice& device) {
    return Kiv_Transmit(device, pbCommand, ulCommandLen, pbData, pulDataLen);
  });
}

}  // extern "C"
