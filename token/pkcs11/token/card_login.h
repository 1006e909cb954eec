// A USB token's login on the card, shared by every program on the machine:
// the card keeps one set of verified PINs for all of them. This program's
// login is a hold on the token (velk_login_*, keyed by its serial number);
// when it ends, the card's security state is cleared only if no other
// program still holds a login to the token.
#pragma once

#include "token_record.h"

namespace halvex {

// The token's login lock, host-wide, around the card commands of a login
// or of its end (nothing for the software token). Taken again by the same
// thread it nests; when it cannot be had in time the work goes on without.
class CardLoginLock {
 public:
  explicit CardLoginLock(const TOKEN_STRUCT& token);
  ~CardLoginLock();
  CardLoginLock(const CardLoginLock&) = delete;
  CardLoginLock& operator=(const CardLoginLock&) = delete;

 private:
  velk_login_guard* guard_ = nullptr;
};

// The card accepted a PIN of this program: it holds a login to the token.
void holdCardLogin(TOKEN_STRUCT& token);

// This program's login to the token ends: its hold goes, and the card
// forgets the verified PINs unless another program holds a login.
void endCardLogin(TOKEN_STRUCT& token);

}  // namespace halvex
