/*
 * Shared helpers for the device object's members: ANSI text conversion, the failure code of a
 * dialog, logging, the login step and two scope guards. DeviceSession owns a container session and
 * the message handler made on it, and on destruction frees the handler before it closes the
 * session through the device with the key algorithm it was opened for. LoginEnd clears the page
 * session's login in its destructor unless Disarm was called first.
 */
#include "app/script/device_call.h"

#include "app/script/pin_prompt.h"
#include "foundation/support/code_page.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

namespace tessmoor::script {

std::string Ansi(BSTR s) {
  if (s == nullptr) return {};
  // A text that does not convert to the ANSI code page becomes an empty string rather than a
  // failure.
  return WideToCodePage(std::u16string_view(s, SysStringLen(s)), CodePage::Ansi).value_or(std::string());
}

HRESULT DialogFailure(app::PromptResult shown) {
  if (shown == app::PromptResult::Cancel) return Hr(KMR_CANCELLED);
  const uint32_t error = velk_get_last_error();
  // When the dialog could not be shown, the system's last error is returned, falling back to
  // cancelled when that error is 0.
  return error != 0 ? static_cast<HRESULT>(error) : Hr(KMR_CANCELLED);
}

KeyManagerResult Logged(const char* tag, const char* format, KeyManagerResult r) {
  KM_TRACE_ERROR(tag, format, r);
  return r;
}

KeyManagerResult EnsureLogin(DeviceCall& call, uint32_t* left, bool pkcs11View) {
  // No prompt when this page session is logged in already; when the PKCS#11 view is asked for,
  // that view must be logged in as well.
  if (LoggedInFor(*call.device, call.session) && (!pkcs11View || call.device->Pkcs11ViewLoggedIn())) {
    return KMR_SUCCESS;
  }
  uint32_t ignored = 0;
  return LoginToDevice(call.prompter.get(), call.device.get(), call.session, 1, left != nullptr ? left : &ignored,
                       pkcs11View);
}

KeyManagerResult LoginForSm2(DeviceCall& call, uint32_t keyAlg, const char* tag) {
  if (keyAlg != KEY_ALG_SM2) return KMR_SUCCESS;
  const KeyManagerResult r = EnsureLogin(call, nullptr, false);
  if (r != KMR_SUCCESS) KM_TRACE_ERROR(tag, "_LoginToDevice() failed! ulRes=0x%x", r);
  return r;
}

DeviceSession::~DeviceSession() {
  handler_.reset();
  if (session_) device_.CloseSession(keyAlg_, session_.get());
}

KeyManagerResult DeviceSession::Open(uint32_t usage) {
  CSession* opened = nullptr;
  const KeyManagerResult r = device_.OpenSession(keyAlg_, usage, &opened);
  session_.reset(opened);
  if (r == KMR_SUCCESS && !session_) return KMR_CONTAINER_NOT_FOUND;
  return r;
}

KeyManagerResult DeviceSession::MakeHandler(uint32_t type, uint32_t flags, const CX509Certificate* peer) {
  CCryptoMsg* made = nullptr;
  const KeyManagerResult r = session_->CreateMsgHandler(type, flags, peer, &made);
  handler_.reset(made);
  if (r == KMR_SUCCESS && !handler_) return KMR_MISSING_STATE;
  return r;
}

LoginEnd::~LoginEnd() {
  if (armed_) ResetLoginOf(device_, session_);
}

}  // namespace tessmoor::script
