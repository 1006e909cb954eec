/* The PIN prompt of the scripting device object: the PIN dialog shown until
 * the token accepts the PIN, the user cancels, or the token answers that
 * the PIN is locked or another failure. A success logs the device in for
 * the page session that asked. */
#ifndef TESSMOOR_APP_SCRIPT_PIN_PROMPT_H
#define TESSMOOR_APP_SCRIPT_PIN_PROMPT_H

#include <cstdint>
#include <memory>

#include "app/prompter/prompter.h"
#include "app/script/script_session.h"
#include "devices/device.h"

namespace tessmoor::script {

/* 0 when the PIN was accepted; 0x81000007 when the dialog was cancelled or
 * Cancel was chosen after a wrong PIN (a dialog that cannot be shown counts
 * as cancelled, as does having no prompter); 0x81000050 for a locked PIN
 * (after its message); any other result of the verification as it came.
 * withPkcs11View: the login reaches the token's PKCS#11 view too
 * (CDevice::VerifyPIN). */
KeyManagerResult LoginToDevice(app::Prompter* prompter, CDevice* device, PageSession session, uint32_t pinType,
                               uint32_t* retriesLeft, bool withPkcs11View);

// Whether the device is logged in for this session (another session's
// login counts as none).
bool LoggedInFor(const CDevice& device, PageSession session);

// Clears the login when this session holds it; another session's stays.
void ResetLoginOf(CDevice& device, PageSession session);

/* A page operation that may use the token's private keys or leave the card
 * logged in (a PIN given to the key manager or to the token's CSP, or the
 * administrator PIN). Another session's login ends before it, on the card
 * too, so nothing runs on a PIN this page did not give; after it the card
 * is logged out (CDevice::EndLogin) unless this session's own login is
 * still kept: a page's VerifyPIN serves its next operation (a signature
 * right after it asks for no PIN). A null device makes it do nothing. */
class CardLoginScope {
 public:
  CardLoginScope(std::shared_ptr<CDevice> device, PageSession session);
  ~CardLoginScope();
  CardLoginScope(const CardLoginScope&) = delete;
  CardLoginScope& operator=(const CardLoginScope&) = delete;

 private:
  std::shared_ptr<CDevice> device_;
  PageSession session_;
};

}  // namespace tessmoor::script

#endif
