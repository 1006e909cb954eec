/* What every member of the scripting device object works with: the page
 * session that made the object, the bound device, and the prompter bound
 * for the objects, held for the call. The members are split by what they
 * do (state and PINs in device_object.cpp, signing in device_sign_calls,
 * envelopes in device_envelope_calls, keys, requests and imports in
 * device_key_calls); each file answers the DISPIDs it serves. */
#ifndef TESSMOOR_APP_SCRIPT_DEVICE_CALL_H
#define TESSMOOR_APP_SCRIPT_DEVICE_CALL_H

#include <memory>
#include <string>

#include "app/prompter/prompter.h"
#include "app/script/script_session.h"
#include "devices/device.h"
#include "foundation/support/result_codes.h"
#include "velk/automation/bstr.h"
#include "velk/automation/table_dispatch.h"

namespace tessmoor::script {

struct DeviceCall {
  PageSession session = 0;
  std::shared_ptr<CDevice> device;           // bound: never null in a member
  std::shared_ptr<app::Prompter> prompter;   // may be null: dialogs count as cancelled
};

constexpr HRESULT Hr(KeyManagerResult r) { return static_cast<HRESULT>(r); }

inline bool IsEmpty(BSTR s) { return s == nullptr || SysStringLen(s) == 0; }

// A text for the device layer, in the ANSI code page.
std::string Ansi(BSTR s);

// Only VARIANT_TRUE counts as true.
inline bool AutomationTrue(const VARIANT& v) { return static_cast<uint16_t>(v.boolVal) == 0xFFFF; }

// A dialog's end other than OK: cancelled, or the system's last error when
// it could not be shown.
HRESULT DialogFailure(app::PromptResult shown);

// Members that others call as a page would (the self-test, the imports
// that run through each other).
HRESULT DeviceSign(DeviceCall& call, ULONG type, const VARIANT& data, ULONG encoding, BSTR desc, ULONG signType,
                   ULONG signFlags, IDispatch* signedData);
HRESULT DeviceVerify(DeviceCall& call, const VARIANT& data, ULONG encoding, BSTR signature, BSTR desc,
                     IDispatch* certificate, VARIANT_BOOL* passed);
HRESULT DeviceEncrypt(DeviceCall& call, const VARIANT& plain, ULONG encoding, IDispatch* certificate,
                      ULONG envelopedType, IDispatch* envelopedData);
HRESULT DeviceDecrypt(DeviceCall& call, ULONG algs, const VARIANT& cipher, ULONG encoding, const VARIANT& outStream,
                      BSTR* text);
HRESULT DeviceGetCertificate(DeviceCall& call, ULONG index, IDispatch* certificate);

// The members of each file; each answers only its own DISPIDs.
HRESULT SignMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);
HRESULT EnvelopeMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);
HRESULT KeyMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);

}  // namespace tessmoor::script

#endif
