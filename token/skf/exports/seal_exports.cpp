// The seal-data exports: each a frame over one Kiv_ operation.
#include "frame.h"
#include "seal_ops.h"

using pemberx::ExportNames;

namespace {
constexpr ExportNames kReadSealData{"SKF_ReadSealData", "hDev", "Kiv_ReadSealData"};
constexpr ExportNames kWriteSealData{"SKF_WriteSealData", "hDev", "Kiv_WriteSealData"};
}  // namespace

extern "C" {

// The length pointer comes before the data buffer here, the reverse of most SKF read exports, and
// callers must pass the arguments in this order.
SKF_API ULONG SKF_ReadSealData(DEVHANDLE hDev, ULONG ulOffset, ULONG* pulDataLen, BYTE* pbData) {
  // Every argument is captured by reference. The frame supplies the KivDevice reference, and the
  // lambda hands it to Kiv_ReadSealData with the caller's offset, length pointer and buffer
  // unchanged.
  return pemberx::HandleFrame<KivDevice>(kReadSealData, hDev, [&](KivDevice& device) {
    return Kiv_ReadSealData(device, ulOffset, pulDataLen, pbData);
  });
}

SKF_API ULONG SKF_WriteSealData(DEVHANDLE hDev, ULONG ulOffset, ULONG ulDataLen, BYTE* pbData) {
  return pemberx::HandleFrame<KivDevice>(kWriteSealData, hDev, [&](KivDevice& device) {
    return Kiv_WriteSealData(device, ulOffset, ulDataLen, pbData);
  });
}

}  // extern "C"
