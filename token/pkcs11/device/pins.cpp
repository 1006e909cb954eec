// PINs: verification, change, and the first user PIN of a new application.
#include "device_common.h"

namespace halvex {

using device::Application;
using device::kLogFile;
using device::PinBuffer;
using device::pinResult;

// The PIN text is checked before any card access, so a PIN that is too long or contains a NUL
// never reaches the device. The application is opened for this one call only.
uint32_t CII_Kiv_CheckPin(DEVHANDLE device, std::span<const uint8_t> pin, uint32_t pinType) {
  if (const uint32_t bad = CII_Kiv_CheckPinText(pin); bad != 0) return bad;
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CheckPin", "SKF_OpenApplication", app.result());
    return app.result();
  }
  PinBuffer text(pin);
  ULONG retries = 0;
  const uint32_t rc = SKF_CALL(SKF_VerifyPIN, app.get(), pinType, text.text(), &retries);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CheckPin", "SKF_VerifyPIN", rc);
    // The returned code comes from pinResult, given both the SKF code and the retries the card
    // reported as remaining.
    return pinResult(rc, retries);
  }
  return SAR_OK;
}

// Changes only the user PIN (kPinUser), authorised by the old PIN; both texts are checked first.
uint32_t CII_Kiv_ChangeUserPin(DEVHANDLE device, std::span<const uint8_t> oldPin,
                               std::span<const uint8_t> newPin) {
  if (const uint32_t bad = CII_Kiv_CheckPinText(oldPin); bad != 0) return bad;
  if (const uint32_t bad = CII_Kiv_CheckPinText(newPin); bad != 0) return bad;
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ChangeUserPin", "SKF_OpenApplication", app.result());
    return app.result();
  }
  PinBuffer oldText(oldPin);
  PinBuffer newText(newPin);
  ULONG retries = 0;
  const uint32_t rc =
      SKF_CALL(SKF_ChangePIN, app.get(), kPinUser, oldText.text(), newText.text(), &retries);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ChangeUserPin", "SKF_ChangePIN", rc);
    return pinResult(rc, retries);
  }
  return SAR_OK;
}

// Sets a new user PIN through SKF_UnblockPIN, authorised by the SO PIN.
uint32_t CII_Kiv_ResetUserPin(DEVHANDLE device, std::span<const uint8_t> soPin,
                              std::span<const uint8_t> newPin) {
  if (const uint32_t bad = CII_Kiv_CheckPinText(soPin); bad != 0) return bad;
  if (const uint32_t bad = CII_Kiv_CheckPinText(newPin); bad != 0) return bad;
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ResetUserPin", "SKF_OpenApplication", app.result());
    return app.result();
  }
  PinBuffer soText(soPin);
  PinBuffer newText(newPin);
  ULONG retries = 0;
  const uint32_t rc = SKF_CALL(SKF_UnblockPIN, app.get(), soText.text(), newText.text(), &retries);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ResetUserPin", "SKF_UnblockPIN", rc);
    return pinResult(rc, retries);
  }
  return SAR_OK;
}

// The outputs are written only on success. A failed application open is returned without a log
// entry, unlike the other calls here, and the is-default flag is read and then discarded.
uint32_t CII_Kiv_GetUserPinRetries(DEVHANDLE device, uint32_t* maxRetries, uint32_t* remaining) {
  Application app(device);
  if (app.result() != SAR_OK) return app.result();
  ULONG max = 0;
  ULONG left = 0;
  BOOL isDefault = FALSE;
  const uint32_t rc = SKF_CALL(SKF_GetPINInfo, app.get(), kPinUser, &max, &left, &isDefault);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_GetUserPinRetries", "SKF_GetPINInfo", rc);
    return rc;
  }
  *maxRetries = max;
  *remaining = left;
  return SAR_OK;
}

uint32_t CII_Kiv_ClearSecureState(DEVHANDLE device) {
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ClearSecureState", "SKF_OpenApplication", app.result());
    return app.result();
  }
  const uint32_t rc = SKF_CALL(SKF_ClearSecureState, app.get());
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_ClearSecureState", "SKF_ClearSecureState", rc);
  return rc;
}

// Replaces the default user PIN from the current settings with newPin. A failed change returns the
// raw SKF code, not pinResult's.
uint32_t CII_Kiv_CreateUserPin(DEVHANDLE device, std::span<const uint8_t> newPin) {
  if (const uint32_t bad = CII_Kiv_CheckPinText(newPin); bad != 0) return bad;
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CreateUserPin", "SKF_OpenApplication", app.result());
    return app.result();
  }
  const DeviceSettings settings = currentDeviceSettings();
  PinBuffer oldText(settings.defaultUserPin);
  PinBuffer newText(newPin);
  ULONG retries = 0;
  uint32_t rc =
      SKF_CALL(SKF_ChangePIN, app.get(), kPinUser, oldText.text(), newText.text(), &retries);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CreateUserPin", "SKF_ChangePIN", rc);
    return rc;
  }
  // Once the PIN is changed the store is made sure of; failures here are
  // only logged (the user's first login creates the file).
  rc = SKF_CALL(SKF_VerifyPIN, app.get(), kPinUser, newText.text(), &retries);
  // The file is attempted only when verifying with the new PIN succeeds; SAR_OK is returned either
  // way, because the change has already taken effect.
  if (rc == SAR_OK) {
    const uint32_t fileRc = CII_Kiv_CreateFile(device);
    if (fileRc != SAR_OK) HLOG_ERROR("------------>CII_Kiv_CreateUserPin", fileRc);
  }
  return SAR_OK;
}

}  // namespace halvex
