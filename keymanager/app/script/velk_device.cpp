/*
 * Serves the script device object's members. A handle binds the object to one device of its page
 * session, and every later member works on that device. Signing, envelope and key members go to
 * their own handlers with a DeviceCall of session, device and prompter; the rest are served here.
 * Members taking PINs read them from their arguments, or from the prompter's dialogs when those
 * are empty, and overwrite the PIN strings with zeros once the device call returns. Results return
 * as HRESULTs through Hr.
 */
#include "app/script/velk_device.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/script/auth_code.h"
#include "app/script/device_call.h"
#include "app/script/device_handles.h"
#include "app/script/pin_prompt.h"
#include "app/script/script_prompter.h"
#include "foundation/support/code_page.h"
#include "foundation/support/result_codes.h"
#include "foundation/support/trace.h"
#include "velk/platform.h"

namespace tessmoor::script {

namespace {

// Passed as the application name when the device is initialised.
constexpr const char* kAppName = "VELK_RSASM2_APP";
// Handed as is to the device's Initiliaze as its retry count.
constexpr uint32_t kFormatRetryCount = 15;
// The longest label, in ANSI bytes, that Initiliaze accepts.
constexpr size_t kMaxLabelBytes = 32;

class CVELKDevice {
 public:
  explicit CVELKDevice(PageSession session) : session_(session) {}

  HRESULT Call(const velk::MemberSpec& member, velk::CallFrame& frame) {
    // SetObject is the only member served without a bound device; every other member answers
    // KMR_MISSING_STATE until a handle is set.
    if (member.dispid == 1) return SetObject(frame.UInt32(0));
    if (!device_) {
      KM_TRACE_ERROR("CVELKDevice", "m_pDevice is NULL!");
      return Hr(KMR_MISSING_STATE);
    }
    switch (member.dispid) {
      case 22:
      case 23:
      case 29:
      case 30:
        return Delegate(SignMember, member, frame);
      case 20:
      case 21:
      case 27:
      case 28:
      case 31:
        return Delegate(EnvelopeMember, member, frame);
      case 10:
      case 11:
      case 12:
      case 13:
      case 14:
      case 15:
      case 16:
      case 18:
      case 19:
      case 24:
        return Delegate(KeyMember, member, frame);
      case 2:
        return DevStatus(frame.Slot<ULONG>(0));
      case 3:
        return IsDefaultPIN(frame.Slot<VARIANT_BOOL>(0));
      case 4:
        return Text("CVELKDevice::get_SN", &CDevice::GetSN, frame.Slot<BSTR>(0));
      case 5:
        // Dispid 5 is both the Label get and the Label put, and the member kind picks which.
        if (member.kind == velk::MemberKind::PropertyPut) return PutLabel(frame.String(0));
        return Text("CVELKDevice::get_Label", &CDevice::GetLabel, frame.Slot<BSTR>(0));
      case 6:
        return Text("CVELKDevice::get_Manufacturer", &CDevice::GetManufacturer, frame.Slot<BSTR>(0));
      case 7:
        return Initiliaze(frame.String(0), frame.String(1), frame.String(2));
      case 8:
        return ChangePIN(frame.UInt32(0), frame.String(1), frame.String(2), frame.Slot<ULONG>(3));
      case 9:
        return UnLockPIN(frame.String(0), frame.String(1));
      case 17:
        return CertificateCount(frame.Slot<ULONG>(0));
      case 25:
        return VerifyPIN(frame.UInt32(0), frame.String(1), frame.Slot<ULONG>(2));
      case 26:
        return DeleteContainer(frame.String(0), AutomationTrue(frame.Value(1)));
      default:
        return Hr(KMR_NOT_SUPPORTED);
    }
  }

 private:
  HRESULT SetObject(ULONG handle) {
    static constexpr const char* kTag = "CVELKDevice::SetObject";
    KM_TRACE_BEGIN(kTag);
    // A zero handle drops the current device and fails. An unknown handle fails but leaves the
    // current device bound.
    if (handle == 0) {
      device_.reset();
      KM_TRACE_ERROR(kTag, "ulHandle is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::shared_ptr<CDevice> device = FindDeviceHandle(session_, handle);
    if (!device) {
      KM_TRACE_ERROR(kTag, "ulHandle 0x%x names no device!", handle);
      return Hr(KMR_BAD_ARGUMENT);
    }
    device_ = std::move(device);
    KM_TRACE_END(kTag);
    return S_OK;
  }

  HRESULT DevStatus(ULONG* out) {
    static constexpr const char* kTag = "CVELKDevice::get_DevStatus";
    KM_TRACE_BEGIN(kTag);
    uint32_t status = 0;
    const KeyManagerResult result = device_->GetDevStatus(&status);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetDevStatus() failed! ulRes=0x%x", result);
      return Hr(result);
    }
    *out = status;
    return S_OK;
  }

  HRESULT IsDefaultPIN(VARIANT_BOOL* out) {
    static constexpr const char* kTag = "CVELKDevice::get_IsDefaultPIN";
    KM_TRACE_BEGIN(kTag);
    int isDefault = 0;
    const KeyManagerResult result = device_->IsDefaultPIN(&isDefault);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "IsDefaultPIN() failed! ulRes=0x%x", result);
      return Hr(result);
    }
    *out = isDefault != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  // A text of the device: its failure is returned, never an empty text.
  HRESULT Text(const char* tag, KeyManagerResult (CDevice::*read)(uint8_t*, uint32_t*), BSTR* out) {
    KM_TRACE_BEGIN(tag);
    uint8_t buffer[129] = {};
    // At most 128 bytes are asked for, so the 129th stays zero. The strnlen below also stops at
    // 128, giving the text up to its first zero.
    uint32_t length = 128;
    const KeyManagerResult result = (device_.get()->*read)(buffer, &length);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(tag, "the device failed! ulRes=0x%x", result);
      return Hr(result);
    }
    const char* text = reinterpret_cast<const char*>(buffer);
    const std::u16string wide = CodePageToWide(std::string_view(text, strnlen(text, 128)), CodePage::Ansi).value_or(u"");
    *out = velk::Bstr::FromUtf16(wide).release();
    return S_OK;
  }

  HRESULT PutLabel(BSTR label) {
    static constexpr const char* kTag = "CVELKDevice::put_Label";
    KM_TRACE_BEGIN(kTag);
    if (IsEmpty(label)) {
      KM_TRACE_ERROR(kTag, "bstrLabel is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    const KeyManagerResult result = device_->SetLabel(Ansi(label).c_str());
    if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "SetLabel() failed! ulRes=0x%x", result);
    return Hr(result);
  }

  HRESULT Initiliaze(BSTR authCode, BSTR userPinText, BSTR labelText) {
    static constexpr const char* kTag = "CVELKDevice::Initiliaze";
    KM_TRACE_BEGIN(kTag);
    // Converted up front; an empty user PIN later brings up the new-PIN dialog instead.
    std::string userPin = Ansi(userPinText);
    std::string label = Ansi(labelText);
    if (IsEmpty(authCode)) {
      KM_TRACE_ERROR(kTag, "bstrAuthCode is NULL!");
      return Hr(KMR_MISSING_STATE);
    }
    // The limit counts ANSI bytes, not characters.
    if (label.size() > kMaxLabelBytes) {
      KM_TRACE_ERROR(kTag, "bstrLabel is incorrect! The max length of lpszLabel is 32.");
      return Hr(KMR_BAD_ARGUMENT);
    }
    if (label.empty()) {
      // The buffer's whole size is its capacity: the PKCS#11 side needs the
      // 32-byte field and a terminator.
      uint8_t current[33] = {};
      uint32_t length = sizeof current;
      // GetLabel's result isn't checked. A failed read leaves the buffer zeroed, and the label
      // falls back to the default.
      device_->GetLabel(current, &length);
      label.assign(reinterpret_cast<const char*>(current), strnlen(reinterpret_cast<const char*>(current), 32));
      if (label.empty()) label = "UKey";
    }
    AuthAnswer answer;
    KeyManagerResult result =
        ParseAuthCode(*device_, session_, std::u16string_view(authCode, SysStringLen(authCode)), answer);
    // Initialisation checks the parsed auth answer with 1; UnLockPIN checks with 2.
    if (result == KMR_SUCCESS) result = CheckAuthAnswer(*device_, answer, 1);
    if (result != KMR_SUCCESS) return Hr(result);
    if (userPin.empty()) {
      app::Prompter* prompter = Prompter();
      const app::PromptResult shown =
          prompter != nullptr ? prompter->AskNewPin(app::NewPinMode::Format, userPin) : app::PromptResult::Cancel;
      if (shown != app::PromptResult::Ok) {
        KM_TRACE_ERROR(kTag, "the new-PIN dialog ended with %u", static_cast<uint32_t>(shown));
        return DialogFailure(shown);
      }
    }
    result = device_->Initiliaze(kAppName, answer.devAuthKey.data(), answer.devAuthKeyLength, answer.soPin.data(),
                                 userPin.c_str(), kFormatRetryCount, label.c_str());
    // The PIN is overwritten with zeros, keeping its length, once the device has had it.
    userPin.assign(userPin.size(), '\0');
    if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "Initiliaze() failed! ulRes=0x%x", result);
    return Hr(result);
  }

  HRESULT ChangePIN(ULONG pinType, BSTR oldText, BSTR newText, ULONG* retriesLeft) {
    static constexpr const char* kTag = "CVELKDevice::ChangePIN";
    KM_TRACE_BEGIN(kTag);
    // Only PIN type 1 can be changed.
    if (pinType != 1) {
      KM_TRACE_ERROR(kTag, "ulPINType is NOT support! ulPINType = 0x%x", pinType);
      return Hr(KMR_BAD_ARGUMENT);
    }
    // The two PINs come together or not at all. Both empty shows the change dialog, which asks for
    // both; one given without the other is a bad argument.
    if (IsEmpty(oldText) != IsEmpty(newText)) {
      KM_TRACE_ERROR(kTag, "bstrOldPIN and bstrNewPIN is NOT consistent!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    if (retriesLeft == nullptr) {
      KM_TRACE_ERROR(kTag, "plLeftTimes is NULL!");
      return Hr(KMR_BAD_ARGUMENT);
    }
    std::string oldPin = Ansi(oldText);
    std::string newPin = Ansi(newText);
    if (IsEmpty(oldText)) {
      app::Prompter* prompter = Prompter();
      const app::PromptResult shown =
          prompter != nullptr ? prompter->AskPinChange(oldPin, newPin) : app::PromptResult::Cancel;
      if (shown != app::PromptResult::Ok) {
        KM_TRACE_ERROR(kTag, "the PIN-change dialog ended with %u", static_cast<uint32_t>(shown));
        return DialogFailure(shown);
      }
    }
    uint32_t left = 0;
    const KeyManagerResult result = device_->ChangePIN(1, oldPin.c_str(), newPin.c_str(), &left);
    oldPin.assign(oldPin.size(), '\0');
    newPin.assign(newPin.size(), '\0');
    *retriesLeft = left;
    if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "ChangePIN() failed! ulRes=0x%x", result);
    return Hr(result);
  }

  HRESULT UnLockPIN(BSTR authCode, BSTR newText) {
    static constexpr const char* kTag = "CVELKDevice::UnLockPIN";
    KM_TRACE_BEGIN(kTag);
    if (IsEmpty(authCode)) {
      KM_TRACE_ERROR(kTag, "bstrAuthCode is NULL!");
      return Hr(KMR_MISSING_STATE);
    }
    AuthAnswer answer;
    KeyManagerResult result =
        ParseAuthCode(*device_, session_, std::u16string_view(authCode, SysStringLen(authCode)), answer);
    if (result == KMR_SUCCESS) result = CheckAuthAnswer(*device_, answer, 2);
    if (result != KMR_SUCCESS) return Hr(result);
    std::string newPin = Ansi(newText);
    if (newPin.empty()) {
      app::Prompter* prompter = Prompter();
      const app::PromptResult shown =
          prompter != nullptr ? prompter->AskNewPin(app::NewPinMode::Unlock, newPin) : app::PromptResult::Cancel;
      if (shown != app::PromptResult::Ok) {
        KM_TRACE_ERROR(kTag, "the new-PIN dialog ended with %u", static_cast<uint32_t>(shown));
        return DialogFailure(shown);
      }
    }
    uint32_t retries = 0;
    result = device_->UnLockPIN(answer.soPin.data(), newPin.c_str(), &retries);
    newPin.assign(newPin.size(), '\0');
    if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "UnLockPIN() failed! ulRes=0x%x", result);
    return Hr(result);
  }

  HRESULT VerifyPIN(ULONG pinType, BSTR pinText, ULONG* retriesLeft) {
    static constexpr const char* kTag = "CVELKDevice::VerifyPIN";
    KM_TRACE_BEGIN(kTag);
    // PIN types 0 and 1 are accepted. With no PIN text, the login goes through LoginToDevice with
    // the prompter.
    if (pinType > 1 || retriesLeft == nullptr) {
      KM_TRACE_ERROR(kTag, "ulPINType 0x%x is not supported or pulLeftRetryTimes is NULL!", pinType);
      return Hr(KMR_BAD_ARGUMENT);
    }
    uint32_t left = 0;
    KeyManagerResult result;
    if (IsEmpty(pinText)) {
      result = LoginToDevice(Prompter(), device_.get(), session_, pinType, &left);
    } else {
      std::string pin = Ansi(pinText);
      result = device_->VerifyPIN(session_, pinType, pin.c_str(), &left);
      pin.assign(pin.size(), '\0');
    }
    *retriesLeft = left;
    if (result != KMR_SUCCESS) KM_TRACE_ERROR(kTag, "VerifyPIN() failed! ulRes=0x%x", result);
    return Hr(result);
  }

  HRESULT CertificateCount(ULONG* out) {
    static constexpr const char* kTag = "CVELKDevice::get_CertificateCount";
    KM_TRACE_BEGIN(kTag);
    uint32_t count = 0;
    const KeyManagerResult result = device_->GetCertCount(&count, 0);
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "GetCertCount() failed! ulRes=0x%x", result);
      return Hr(result);
    }
    *out = count;
    return S_OK;
  }

  HRESULT DeleteContainer(BSTR nameText, bool deleteEmpty) {
    static constexpr const char* kTag = "CVELKDevice::DeleteContainer";
    KM_TRACE_BEGIN(kTag);
    // An empty name becomes no name and reaches the device as a null pointer.
    const std::optional<std::string> name = IsEmpty(nameText) ? std::nullopt : std::optional(Ansi(nameText));
    const uint32_t sdkType = device_->DefaultSdkType();
    // SKF devices need a login for this session before deleting. A failed login resets the
    // session's login state and returns its error.
    if (sdkType == SDK_TYPE_SKF && !LoggedInFor(*device_, session_)) {
      uint32_t left = 0;
      const KeyManagerResult login = LoginToDevice(Prompter(), device_.get(), session_, 1, &left);
      if (login != KMR_SUCCESS) {
        ResetLoginOf(*device_, session_);
        KM_TRACE_ERROR(kTag, "_LoginToDevice() failed! ulRes=0x%x", login);
        return Hr(login);
      }
    }
    const KeyManagerResult result =
        device_->DeleteContainer(sdkType, name ? name->c_str() : nullptr, deleteEmpty ? 1 : 0);
    if (result == KMR_SUCCESS) {
      uint32_t count = 0;
      // The count is read only for the trace, and its result isn't checked.
      device_->GetCertCount(&count, 1);
      KM_TRACE(kTag, "Certificate count after deleted container is: 0x%x", count);
    } else {
      KM_TRACE_ERROR(kTag, "DeleteContainer() failed! ulRes=0x%x", result);
    }
    // The login is reset after every deletion attempt, successful or not.
    ResetLoginOf(*device_, session_);
    return Hr(result);
  }

  // The prompter bound for the objects, held for the call.
  // A member served by its own file, with what the call works with.
  HRESULT Delegate(HRESULT (*serve)(DeviceCall&, const velk::MemberSpec&, velk::CallFrame&),
                   const velk::MemberSpec& member, velk::CallFrame& frame) {
    // The prompter is read fresh for each delegated call.
    DeviceCall call{session_, device_, ScriptPrompter()};
    return serve(call, member, frame);
  }

  app::Prompter* Prompter() {
    // Kept in prompter_ so that the raw pointer handed back stays valid while dialogs use it.
    prompter_ = ScriptPrompter();
    return prompter_.get();
  }

  PageSession session_;
  std::shared_ptr<CDevice> device_;
  std::shared_ptr<app::Prompter> prompter_;
};

}  // namespace

// The returned call shares the object, so the object lives as long as any copy of that call.
velk::MemberCall DeviceBehaviour(PageSession session) {
  auto object = std::make_shared<CVELKDevice>(session);
  return [object](const velk::MemberSpec& member, velk::CallFrame& frame) { return object->Call(member, frame); };
}

}  // namespace tessmoor::script
