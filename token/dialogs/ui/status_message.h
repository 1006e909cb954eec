// The message shown for a PIN status word.
#ifndef VELK_DIALOGS_UI_STATUS_MESSAGE_H
#define VELK_DIALOGS_UI_STATUS_MESSAGE_H

#include <QString>

#include <cstdint>

#include "qtbase/message_box.h"

namespace ylvane {

struct StatusMessage {
  QString text;
  velk::qtbase::MessageButtons buttons;
};

// Locked for 0x6983 and 0x63C0; the wrong-PIN question with the tries left
// for 0x63C1 to 0x63CF; verification failed for anything else.
StatusMessage statusMessage(std::int32_t status);

}  // namespace ylvane

#endif
