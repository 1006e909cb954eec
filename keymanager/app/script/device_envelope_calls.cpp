// Envelopes made for a certificate and opened with the token's exchange key,
// and the self-test: Encrypt (20), Decrypt (21), EncryptEx (27), DecryptEx
// (28), Validation (31).
#include "app/script/device_call.h"

namespace tessmoor::script {

HRESULT DeviceEncrypt(DeviceCall&, const VARIANT&, ULONG, IDispatch*, ULONG, IDispatch*) {
  return Hr(KMR_NOT_SUPPORTED);
}

HRESULT DeviceDecrypt(DeviceCall&, ULONG, const VARIANT&, ULONG, const VARIANT&, BSTR*) {
  return Hr(KMR_NOT_SUPPORTED);
}

HRESULT EnvelopeMember(DeviceCall& /*call*/, const velk::MemberSpec& /*member*/, velk::CallFrame& /*frame*/) {
  return Hr(KMR_NOT_SUPPORTED);
}

}  // namespace tessmoor::script
