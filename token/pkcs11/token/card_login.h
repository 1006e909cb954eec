// A USB token's login on the card, shared by every program on the machine:
// the card keeps one set of verified PINs for all of them. This program's
// login is a hold on the token (velk_login_*, keyed by its serial number);
// when it ends, the card's security state is cleared only if no other
// program still holds a login to the token. A login whose last holder ended
// without ending it is cleared by the next program that connects the token.
#pragma once

#include "token_record.h"

namespace halvex {

// The token's login lock, host-wide, around the card commands of a login
// or of its end (nothing for the software token). Taken again by the same
// thread it nests; when it cannot be had within `waitMs` the work goes on
// without. The default wait outlasts a few card commands of another program.
class CardLoginLock {
 public:
  static constexpr uint32_t kWaitMs = 10000;
  explicit CardLoginLock(const TOKEN_STRUCT& token, uint32_t waitMs = kWaitMs);
  ~CardLoginLock();
  CardLoginLock(const CardLoginLock&) = delete;
  CardLoginLock& operator=(const CardLoginLock&) = delete;
  bool held() const { return guard_ != nullptr; }

 private:
  velk_login_guard* guard_ = nullptr;
};

// The card accepted a PIN of this program: it holds a login to the token.
void holdCardLogin(TOKEN_STRUCT& token);

// The token was just connected: a login that no program holds any more (its
// last holder was killed or crashed) is cleared from the card. Tried once,
// without waiting: when the login lock is busy the clear is left to the
// next connect, so nobody holding the lock can slow a connect down.
void clearAbandonedLogin(TOKEN_STRUCT& token);

// This program's login to the token ends: its hold goes, and the card
// forgets the verified PINs unless another program holds a login.
void endCardLogin(TOKEN_STRUCT& token);

}  // namespace halvex
