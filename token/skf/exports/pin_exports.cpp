// The PIN exports: each a frame over one Kiv_ operation on an application.
// The device mutex is held from the operation's challenge to its last
// command.
#include "frame.h"
#include "pin_ops.h"

using pemberx::ExportNames;

namespace {
// All five resolve the application handle. None is on CountTokenChange's list, so a PIN change or
// unblock never bumps the changes counter.
constexpr ExportNames kVerifyPIN{"SKF_VerifyPIN", "hApplication", "Kiv_VerifyPIN"};
constexpr ExportNames kChangePIN{"SKF_ChangePIN", "hApplication", "Kiv_ChangePIN"};
constexpr ExportNames kUnblockPIN{"SKF_UnblockPIN", "hApplication", "Kiv_UnblockPIN"};
constexpr ExportNames kGetPINInfo{"SKF_GetPINInfo", "hApplication", "Kiv_GetPINInfo"};
constexpr ExportNames kClearSecureState{"SKF_ClearSecureState", "hApplication",
                                        "Kiv_ClearSecureState"};
}  // namespace

extern "C" {

// ulPINType, the PIN string and the retry-count pointer pass to the operation as given. The frame
// adds only the handle check, the mutex and the logging.
SKF_API ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                            ULONG* pulRetryCount) {
  return pemberx::HandleFrame<KivApplication>(kVerifyPIN, hApplication, [&](KivApplication& app) {
    return Kiv_VerifyPIN(app, ulPINType, szPIN, pulRetryCount);
  });
}

// Both the old and the new PIN strings go through untouched, and only the operation reads them.
SKF_API ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                            LPSTR szNewPin, ULONG* pulRetryCount) {
  return pemberx::HandleFrame<KivApplication>(kChangePIN, hApplication, [&](KivApplication& app) {
    return Kiv_ChangePIN(app, ulPINType, szOldPin, szNewPin, pulRetryCount);
  });
}

// Unblocking takes no PIN type, only the admin PIN and the new user PIN.
SKF_API ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                             ULONG* pulRetryCount) {
  return pemberx::HandleFrame<KivApplication>(kUnblockPIN, hApplication, [&](KivApplication& app) {
    return Kiv_UnblockPIN(app, szAdminPIN, szNewUserPIN, pulRetryCount);
  });
}

// All three output pointers go through unchanged for the operation to fill.
SKF_API ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                             ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
  return pemberx::HandleFrame<KivApplication>(kGetPINInfo, hApplication, [&](KivApplication& app) {
    return Kiv_GetPINInfo(app, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
  });
}

// Takes nothing beyond the application, so its lambda captures nothing.
SKF_API ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
  return pemberx::HandleFrame<KivApplication>(
      kClearSecureState, hApplication, [](KivApplication& app) { return Kiv_ClearSecureState(app); });
}

}  // extern "C"
