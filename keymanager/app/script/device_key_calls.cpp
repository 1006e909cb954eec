// Key pairs, certificate requests, imports and authorisation requests:
// GenCertRequest (10), the imports (11 to 16, 19), get_Certificate (18),
// GenAuthReqCode (24).
#include "app/script/device_call.h"

namespace tessmoor::script {

HRESULT DeviceGetCertificate(DeviceCall&, ULONG, IDispatch*) { return Hr(KMR_NOT_SUPPORTED); }

HRESULT KeyMember(DeviceCall& /*call*/, const velk::MemberSpec& /*member*/, velk::CallFrame& /*frame*/) {
  return Hr(KMR_NOT_SUPPORTED);
}

}  // namespace tessmoor::script
