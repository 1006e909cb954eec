// The expiry warning for a newly inserted token: the first certificate that
// has expired, or expires within "CheckDays" days, gives a balloon after a
// pause.
#ifndef TESSMOOR_APP_TASKS_EXPIRY_WARNING_H
#define TESSMOOR_APP_TASKS_EXPIRY_WARNING_H

#include "app/model/key_device.h"
#include "app/texts/km_texts.h"
#include "app/tray/tray.h"
#include "foundation/support/dates.h"

#include <chrono>
#include <functional>
#include <optional>

namespace tessmoor::app {

inline constexpr const char* kCheckDaysValue = "CheckDays";
inline constexpr uint32_t kDefaultCheckDays = 30;
inline constexpr std::chrono::seconds kExpiryBalloonDelay{10};

// "CheckDays" (30 when missing).
uint32_t CheckDays();

// The validity end of a certificate as a UTC calendar date.
std::optional<SYSTEMTIME> ValidityEnd(CX509Certificate& certificate);

// String 103 (expired) or 104 (within checkDays days from today's date) for
// the first certificate in index order that is either; nullopt for none.
// On failure of the count, its code in result.
std::optional<TextId> ChooseExpiryText(KeyDevice& device, uint32_t checkDays, const SYSTEMTIME& today,
                                       KeyManagerResult& result);

struct ExpiryWarningEnv {
  std::function<SYSTEMTIME()> today = GetLocalTimeNow;
  std::function<void(std::chrono::seconds)> pause;  // sleeps when unset
};

KeyManagerResult OnCheckCertValid(KeyDevice* device, Tray& tray, Language language,
                                  const ExpiryWarningEnv& env = {});

}  // namespace tessmoor::app

#endif
