// Test stand-in (never shipped): an SKF library whose container exports
// succeed with length 0, as a token without the key or certificate may
// answer. SKF_GetContainerType answers type 2 (SM2). Nothing else exists.
#include <cstdint>

namespace {
using ULONG = uint32_t;
using BOOL = int32_t;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT ULONG SKF_GetContainerType(void* /*container*/, ULONG* type) {
  *type = 2;
  return 0;
}

EXPORT ULONG SKF_ExportPublicKey(void* /*container*/, BOOL /*sign*/, uint8_t* /*blob*/, ULONG* length) {
  *length = 0;
  return 0;
}

EXPORT ULONG SKF_ExportCertificate(void* /*container*/, BOOL /*sign*/, uint8_t* /*cert*/, ULONG* length) {
  *length = 0;
  return 0;
}
