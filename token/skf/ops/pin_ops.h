// The PIN operations behind the PIN exports. No PIN reaches the card: a
// verification encrypts a fresh card challenge under the PIN key, a change
// or unblock sends the new PIN encrypted under the old (or administrator's)
// PIN key with a MAC under the same key (pin_block.h).
#pragma once

#include "handles.h"

#include <cstdint>

// *pulRetryCount is written only with SAR_PIN_INCORRECT: the tries left.
std::uint32_t Kiv_VerifyPIN(KivApplication& app, std::uint32_t ulPINType, const char* szPIN,
                            std::uint32_t* pulRetryCount);
std::uint32_t Kiv_ChangePIN(KivApplication& app, std::uint32_t ulPINType, const char* szOldPin,
                            const char* szNewPin, std::uint32_t* pulRetryCount);
std::uint32_t Kiv_UnblockPIN(KivApplication& app, const char* szAdminPIN,
                             const char* szNewUserPIN, std::uint32_t* pulRetryCount);
// *pbDefaultPin is a 32-bit BOOL.
std::uint32_t Kiv_GetPINInfo(KivApplication& app, std::uint32_t ulPINType,
                             std::uint32_t* pulMaxRetryCount, std::uint32_t* pulRemainRetryCount,
                             std::int32_t* pbDefaultPin);
std::uint32_t Kiv_ClearSecureState(KivApplication& app);
