// The four dialog functions: GBK in and out, each dialog run on the GUI
// thread of the host or of the library (qtbase/gui_host.h).
#include <string.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <string>

#include "qtbase/gbk_text.h"
#include "qtbase/gui_host.h"
#include "qtbase/message_box.h"
#include "skf/skf_results.h"
#include "ui/input_pin_dialog.h"
#include "ui/processing_window.h"
#include "ui/select_label_dialog.h"
#include "ui/status_message.h"
#include "ui/texts.h"
#include "ylvane/ylvane.h"

namespace {

using velk::qtbase::MessageAnswer;
using velk::qtbase::MessageButtons;
using velk::qtbase::runOnGuiThread;

// Wipes a PIN copy before its memory is released.
class PinText {
 public:
  PinText() = default;
  PinText(const PinText&) = delete;
  PinText& operator=(const PinText&) = delete;
  ~PinText() { explicit_bzero(text.data(), text.size()); }
  std::string text;
};

}  // namespace

extern "C" YLVANE_API uint32_t KivTokenSelectLabel(char** labels, int32_t count, int32_t* index) {
  if (index == nullptr || (count > 0 && labels == nullptr)) return SAR_FAIL;
  QStringList texts;
  for (int32_t i = 0; i < std::min<int32_t>(count, YLVANE_MAX_LABELS); ++i) {
    texts << (labels[i] != nullptr ? velk::qtbase::fromGbk(labels[i]) : QString());
  }
  bool accepted = false;
  int selected = -1;
  const bool ran = runOnGuiThread([&] {
    ylvane::SelectLabelDialog dialog(texts);
    accepted = dialog.run(&selected);
  });
  if (!ran || !accepted) return SAR_FAIL;
  *index = selected;
  return SAR_OK;
}

extern "C" YLVANE_API uint32_t KivTokenGetUserPin(uint8_t* pin, int32_t* length) {
  if (pin == nullptr || length == nullptr) return SAR_FAIL;
  for (;;) {
    PinText entered;
    bool accepted = false;
    if (!runOnGuiThread([&] {
          ylvane::InputPinDialog dialog;
          accepted = dialog.run(&entered.text);
        })) {
      return SAR_FAIL;
    }
    if (!accepted) return SAR_FAIL;
    // The length is tested once the dialog has ended; a wrong one is
    // answered here and the dialog runs again.
    const size_t size = entered.text.size();
    if (size >= 2 && size <= 8) {
      std::memcpy(pin, entered.text.c_str(), size + 1);
      *length = static_cast<int32_t>(size);
      return SAR_OK;
    }
    if (!runOnGuiThread([] {
          velk::qtbase::showMessage(QString::fromUtf8(ylvane::texts::kPinLengthError),
                                    MessageButtons::Ok);
        })) {
      return SAR_FAIL;
    }
  }
}

extern "C" YLVANE_API uint32_t KivTokenProcessing(int32_t done) {
  // Without any QApplication no window can be shown, so there is nothing to
  // destroy and no GUI thread to start for it.
  if (done != 0 && QCoreApplication::instance() == nullptr) return SAR_OK;
  const bool ran = runOnGuiThread([done] {
    if (done == 0) {
      ylvane::showProcessingWindow();
    } else {
      ylvane::destroyProcessingWindow();
    }
  });
  return ran || done != 0 ? SAR_OK : SAR_FAIL;
}

extern "C" YLVANE_API uint32_t KivTokenPrintStatus(int32_t status) {
  const ylvane::StatusMessage message = ylvane::statusMessage(status);
  MessageAnswer answer = MessageAnswer::No;
  if (!runOnGuiThread([&] { answer = velk::qtbase::showMessage(message.text, message.buttons); })) {
    return SAR_FAIL;
  }
  return answer == MessageAnswer::Yes ? SAR_FAIL : SAR_OK;
}
