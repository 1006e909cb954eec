/*
 * Runs the PIN login of a device for one page session and keeps logins from crossing sessions.
 * LoginToDevice loops over the prompter's PIN dialog and CDevice::VerifyPIN. It returns on
 * success, on a cancel, on a locked PIN or on any unlisted failure, and asks whether to retry
 * after a wrong, invalid, out-of-range or expired PIN. LoggedInFor and ResetLoginOf read the
 * device's login owner. CardLoginScope uses the same check to end another session's login when it
 * is built, and to end any login this session does not hold when it is destroyed.
 */
#include "app/script/pin_prompt.h"

#include <cstdio>
#include <string>

#include "app/texts/km_texts.h"
#include "foundation/support/trace.h"
#include "velk/automation/bstr.h"

namespace tessmoor::script {

namespace {

// Every trace line of one login carries this tag, so its begin, errors and end can be matched up.
constexpr const char* kTag = "CVELKDevice::_LoginToDevice";

// Formats one number into at most 127 bytes of UTF-8, since snprintf cuts longer output, and
// converts the result to UTF-16 for the prompter.
std::u16string Filled(const char* format, uint32_t value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return velk::Utf8ToUtf16(text);
}

// True only when the user answers Retry. With 3 retries left, the count is filled into the
// question; with 0, the fixed text that names no count is shown.
bool RetryAfterWrongPin(app::Prompter& prompter, uint32_t retriesLeft) {
  const std::u16string text = retriesLeft > 0 ? Filled("登录失败，剩余次数：%u 次，是否重试？", retriesLeft)
                                              : velk::Utf8ToUtf16("登录失败，剩余次数：未知，是否重试？");
  return prompter.Message(text, app::zh::kErrorCaption, app::BoxIcon::Error, app::BoxButtons::RetryCancel) ==
         app::BoxAnswer::Retry;
}

}  // namespace

KeyManagerResult LoginToDevice(app::Prompter* prompter, CDevice* device, PageSession session, uint32_t pinType,
                               uint32_t* retriesLeft, bool withPkcs11View) {
  KM_TRACE_BEGIN(kTag);
  // Both pointers are checked before any dialog, so a bad argument is never reported as a cancel.
  if (device == nullptr || retriesLeft == nullptr) {
    KM_TRACE_ERROR(kTag, "pDevice or pulRetryTimes is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (prompter == nullptr) {
    KM_TRACE_ERROR(kTag, "no dialog can be shown here: cancelled");
    return KMR_CANCELLED;
  }
  // Each pass asks for a fresh PIN; only the wrong-PIN cases below lead to the next pass.
  for (;;) {
    std::string pin;
    const app::PromptResult shown = prompter->AskPin(pin);
    if (shown != app::PromptResult::Ok) {
      KM_TRACE_ERROR(kTag, "the PIN dialog ended with %u", static_cast<uint32_t>(shown));
      return KMR_CANCELLED;
    }
    const KeyManagerResult result = device->VerifyPIN(session, pinType, pin.c_str(), retriesLeft, withPkcs11View);
    // The PIN's characters are overwritten as soon as the token has seen them, before any path
    // leaves the loop; the string keeps its length.
    pin.assign(pin.size(), '\0');
    switch (result) {
      case KMR_SUCCESS:
        KM_TRACE_END(kTag);
        return KMR_SUCCESS;
      // A locked PIN ends the loop after a single message; no retry is offered.
      case KMR_SKF_PIN_LOCKED:
        KM_TRACE_ERROR(kTag, "VerifyPIN() failed! the PIN is locked, ulRes=0x%x", result);
        prompter->Message(app::zh::kPinLocked, app::zh::kErrorCaption, app::BoxIcon::Error, app::BoxButtons::Ok);
        return result;
      case KMR_SKF_PIN_INCORRECT:
      case KMR_SKF_PIN_INVALID:
      case KMR_SKF_PIN_LEN_RANGE:
      case KMR_SKF_PIN_EXPIRED:
        // The retry question uses *retriesLeft as VerifyPIN left it.
        KM_TRACE_ERROR(kTag, "VerifyPIN() failed! ulRes=0x%x, retries left %u", result, *retriesLeft);
        if (!RetryAfterWrongPin(*prompter, *retriesLeft)) return KMR_CANCELLED;
        break;
      // Any other result is shown with its code and then returned unchanged.
      default: {
        KM_TRACE_ERROR(kTag, "VerifyPIN() failed! ulRes=0x%x", result);
        const std::u16string text = Filled("用户PIN码校验失败！错误代码:0x%x", result);
        prompter->Message(text, app::zh::kErrorCaption, app::BoxIcon::Error, app::BoxButtons::Ok);
        return result;
      }
    }
  }
}

bool LoggedInFor(const CDevice& device, PageSession session) {
  int loggedIn = 0;
  DeviceOwnerId owner = 0;
  // The query must succeed, a login must exist and its owner must be this session; a failed query
  // counts as not logged in.
  return device.IsLoginned(&loggedIn, &owner) == KMR_SUCCESS && loggedIn != 0 && owner == session;
}

void ResetLoginOf(CDevice& device, PageSession session) {
  // ResetLogin runs only for this session's own login, so one page cannot clear another page's
  // login.
  if (LoggedInFor(device, session)) device.ResetLogin();
}

CardLoginScope::CardLoginScope(std::shared_ptr<CDevice> device, PageSession session)
    : device_(std::move(device)), session_(session) {
  if (!device_) return;
  int loggedIn = 0;
  DeviceOwnerId owner = 0;
  // Only a login owned by another session is ended here; this session's login is kept for the
  // operation it was given for.
  if (device_->IsLoginned(&loggedIn, &owner) == KMR_SUCCESS && loggedIn != 0 && owner != session_) {
    device_->EndLogin();
  }
}

CardLoginScope::~CardLoginScope() {
  // The login ends whenever this session does not hold it, which includes having no login at all
  // and a failed query.
  if (device_ && !LoggedInFor(*device_, session_)) device_->EndLogin();
}

}  // namespace tessmoor::script
