/* What every member of the scripting device object works with: the page
 * session that made the object, the bound device, and the prompter bound
 * for the objects, held for the call. The members are split by what they
 * do (state and PINs in velk_device.cpp, signing in device_sign_calls,
 * envelopes in device_envelope_calls, keys, requests and imports in
 * device_key_calls); each file answers the DISPIDs it serves. */
#ifndef TESSMOOR_APP_SCRIPT_DEVICE_CALL_H
#define TESSMOOR_APP_SCRIPT_DEVICE_CALL_H

#include <memory>
#include <string>

#include "app/prompter/prompter.h"
#include "app/script/object_calls.h"
#include "app/script/script_session.h"
#include "devices/device.h"
#include "devices/session.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/support/result_codes.h"
#include "velk/automation/bstr.h"
#include "velk/automation/table_dispatch.h"
#include "velk/automation/variant.h"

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

// Logs `format` (with the result) under `tag` and returns the result.
KeyManagerResult Logged(const char* tag, const char* format, KeyManagerResult r);

// The user PIN prompt, unless this page session is logged in already;
// `left` gets the tries left after a wrong PIN.
KeyManagerResult EnsureLogin(DeviceCall& call, uint32_t* left = nullptr);

// The same for an SM2 key only (the SKF side needs the user logged in for
// this page; the PKCS#11 side logs in through the token's CSP).
KeyManagerResult LoginForSm2(DeviceCall& call, uint32_t keyAlg, const char* tag);

// A container session of the device, closed through the device on the side
// that opened it and freed on every way out; a handler made on it goes
// first.
class DeviceSession {
 public:
  DeviceSession(CDevice& device, uint32_t keyAlg) : device_(device), keyAlg_(keyAlg) {}
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;
  ~DeviceSession();

  // A call that gives neither a session nor a failure counts as a failure:
  // nothing could be done with it.
  KeyManagerResult Open(uint32_t usage);
  // The same for a handler that does not come.
  KeyManagerResult MakeHandler(uint32_t type, uint32_t flags, const CX509Certificate* peer);
  CSession* operator->() const { return session_.get(); }
  CCryptoMsg& handler() { return *handler_; }

 private:
  CDevice& device_;
  uint32_t keyAlg_;
  std::unique_ptr<CSession> session_;
  std::unique_ptr<CCryptoMsg> handler_;
};

// Clears this page session's login when the operation ends, whichever way;
// Disarm for the exits that leave the login as it was.
class LoginEnd {
 public:
  explicit LoginEnd(const DeviceCall& call) : device_(*call.device), session_(call.session) {}
  LoginEnd(const LoginEnd&) = delete;
  LoginEnd& operator=(const LoginEnd&) = delete;
  ~LoginEnd();
  void Disarm() { armed_ = false; }

 private:
  CDevice& device_;
  PageSession session_;
  bool armed_ = true;
};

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
// The self-test, Validation.
HRESULT DeviceValidation(DeviceCall& call, ULONG keyAlg, ULONG usage, BSTR content);

// The members of each file; each answers only its own DISPIDs.
HRESULT SignMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);
HRESULT EnvelopeMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);
HRESULT KeyMember(DeviceCall& call, const velk::MemberSpec& member, velk::CallFrame& frame);

}  // namespace tessmoor::script

#endif
