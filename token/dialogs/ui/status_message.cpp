/*
 * Chooses the text and buttons for a status word; the exact locked codes are tested first, so
 * 0x63C0 never reads as zero tries left.
 */
#include "ui/status_message.h"

#include <cstdio>

#include "ui/texts.h"

namespace ylvane {

StatusMessage statusMessage(std::int32_t status) {
  using velk::qtbase::MessageButtons;
  if (status == 0x6983 || status == 0x63C0) {
    return {QString::fromUtf8(texts::kPinLocked), MessageButtons::Ok};
  }
  // 0x63C2, for example, gives the retry question with 2 and Yes/No buttons.
  if ((status & 0xFFF0) == 0x63C0) {
    char text[128];
    std::snprintf(text, sizeof text, texts::kPinWrongRetry, static_cast<int>(status & 0xF));
    return {QString::fromUtf8(text), MessageButtons::YesNo};
  }
  return {QString::fromUtf8(texts::kPinFailed), MessageButtons::Ok};
}

}  // namespace ylvane
