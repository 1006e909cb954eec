#include "card_login.h"

#include "device_layer.h"
#include "halvex_log.h"

namespace halvex {
namespace {

constexpr char kLogFile[] = "login";

bool countsLogins(const TOKEN_STRUCT& token) { return isUsbToken(token) && !token.serial.empty(); }

}  // namespace

CardLoginLock::CardLoginLock(const TOKEN_STRUCT& token, uint32_t waitMs) {
  if (!countsLogins(token)) return;
  guard_ = velk_login_lock(token.serial.c_str(), waitMs);
  if (guard_ == nullptr) HLOG_WARN("------>velk_login_lock", velk_get_last_error());
}

CardLoginLock::~CardLoginLock() { velk_login_unlock(guard_); }

void holdCardLogin(TOKEN_STRUCT& token) {
  if (!countsLogins(token) || token.loginHold) return;
  token.loginHold.reset(velk_login_hold(token.serial.c_str()));
  if (!token.loginHold) HLOG_WARN("------>velk_login_hold", velk_get_last_error());
}

void clearAbandonedLogin(TOKEN_STRUCT& token) {
  if (!countsLogins(token) || token.device == nullptr) return;
  const char* id = token.serial.c_str();
  // Asked first without the lock, which nearly always finds nothing to do;
  // then again under it: a program verifying its PIN takes its hold under
  // the lock too, so no live login is cleared.
  if (velk_login_abandoned(id) != 1) return;
  const CardLoginLock lock(token, 0);
  if (!lock.held() || velk_login_abandoned(id) != 1) return;
  HLOG_DEBUG("======>Login left by an ended program cleared", 0);
  if (CII_Kiv_ClearSecureState(token.device) == 0) velk_login_cleared(id);
}

void endCardLogin(TOKEN_STRUCT& token) {
  if (!isUsbToken(token) || token.device == nullptr) return;
  const CardLoginLock lock(token);
  token.loginHold.reset();
  // Without a serial number no program can count: the card is cleared.
  if (countsLogins(token)) {
    if (const int others = velk_login_count(token.serial.c_str()); others > 0) {
      HLOG_DEBUG("======>Logins of other programs", static_cast<uint32_t>(others));
      return;
    }
  }
  if (CII_Kiv_ClearSecureState(token.device) == 0 && countsLogins(token)) {
    velk_login_cleared(token.serial.c_str());
  }
}

}  // namespace halvex
