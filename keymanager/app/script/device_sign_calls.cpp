// Signing with the token's keys and verifying through its session: Sign (22),
// Verify (23), SignDigest (29), VerifyDigest (30).
#include "app/script/device_call.h"

namespace tessmoor::script {

HRESULT DeviceSign(DeviceCall&, ULONG, const VARIANT&, ULONG, BSTR, ULONG, ULONG, IDispatch*) {
  return Hr(KMR_NOT_SUPPORTED);
}

HRESULT DeviceVerify(DeviceCall&, const VARIANT&, ULONG, BSTR, BSTR, IDispatch*, VARIANT_BOOL*) {
  return Hr(KMR_NOT_SUPPORTED);
}

HRESULT SignMember(DeviceCall& /*call*/, const velk::MemberSpec& /*member*/, velk::CallFrame& /*frame*/) {
  return Hr(KMR_NOT_SUPPORTED);
}

}  // namespace tessmoor::script
