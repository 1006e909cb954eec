/*
 * Decides whether a newly reported token holds a certificate that has expired or soon will, and if
 * so shows a tray balloon after a pause. OnCheckCertValid reads the threshold with CheckDays and
 * lets ChooseExpiryText walk the certificates, converting each end date through ValidityEnd; only
 * then does it wait and show the text. Today's date and the wait come from ExpiryWarningEnv, so
 * both can be replaced.
 */
#include "app/tasks/expiry_warning.h"

#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"

#include <thread>

namespace tessmoor::app {

uint32_t CheckDays() {
  if (RegKey key = RegKey::Open(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    // A missing key or value gives the default; a stored 0 leaves only already expired
    // certificates to warn about.
    if (auto days = ReadDword(key.get(), kCheckDaysValue)) return *days;
  }
  return kDefaultCheckDays;
}

std::optional<SYSTEMTIME> ValidityEnd(CX509Certificate& certificate) {
  FILETIME from, to;
  if (certificate.get_ValidDate(&from, &to) != KMR_SUCCESS) return std::nullopt;
  // FILETIME counts 100 ns ticks since 1601; dividing by 10^7 gives seconds and subtracting the
  // gap to 1970 gives a time_t, so 116444736000000000 ticks become 0, with fractions of a second
  // dropped.
  const uint64_t ticks = (static_cast<uint64_t>(to.dwHighDateTime) << 32) | to.dwLowDateTime;
  constexpr int64_t kUnixEpochSeconds = 11644473600;
  const std::time_t seconds = static_cast<std::time_t>(static_cast<int64_t>(ticks / 10000000) - kUnixEpochSeconds);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  SYSTEMTIME date;
  date.wYear = static_cast<uint16_t>(utc.tm_year + 1900);
  date.wMonth = static_cast<uint16_t>(utc.tm_mon + 1);
  date.wDay = static_cast<uint16_t>(utc.tm_mday);
  date.wHour = static_cast<uint16_t>(utc.tm_hour);
  date.wMinute = static_cast<uint16_t>(utc.tm_min);
  date.wSecond = static_cast<uint16_t>(utc.tm_sec);
  return date;
}

std::optional<TextId> ChooseExpiryText(KeyDevice& device, uint32_t checkDays, const SYSTEMTIME& today,
                                       KeyManagerResult& result) {
  static constexpr const char* kTag = "CVELKApplication::OnCheckCertValid";
  uint32_t count = 0;
  result = device.GetCertCount(count);
  if (result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "GetCertCount() failed! ulRes=0x%x", result);
    return std::nullopt;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::shared_ptr<CX509Certificate> cert;
    if (device.GetCertObj(i, cert) != KMR_SUCCESS || !cert) continue;
    const auto end = ValidityEnd(*cert);
    if (!end) continue;
    const auto days = GetDaysBetween(today, *end);
    if (!days) continue;
    // Stops at the first certificate that qualifies; with checkDays 30, 29 days left warns and 30
    // does not. Unreadable certificates or dates are skipped and do not change result.
    if (*days < 0) return IDS_CERT_OVERDUE;
    if (*days < static_cast<int64_t>(checkDays)) return IDS_CERT_WILL_OVERDUE;
  }
  return std::nullopt;
}

KeyManagerResult OnCheckCertValid(KeyDevice* device, Tray& tray, Language language, const ExpiryWarningEnv& env) {
  static constexpr const char* kTag = "CVELKApplication::OnCheckCertValid";
  KM_TRACE_BEGIN(kTag);
  if (device == nullptr) {
    KM_TRACE_ERROR(kTag, "pNewDevice is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  KeyManagerResult result = KMR_SUCCESS;
  const auto text = ChooseExpiryText(*device, CheckDays(), env.today(), result);
  if (result != KMR_SUCCESS) return result;
  if (text) {
    if (env.pause) {
      // The injected pause lets callers avoid blocking; otherwise the calling thread sleeps ten
      // seconds before the balloon.
      env.pause(kExpiryBalloonDelay);
    } else {
      std::this_thread::sleep_for(kExpiryBalloonDelay);
    }
    tray.Balloon(Text(*text, language), u"");
  }
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor::app
