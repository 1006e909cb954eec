/*
 * Gathers all of Ylvane's texts and the message box's in one static array, handed out as a span
 * that stays valid for the whole program.
 */
#include "ui/texts.h"

#include "qtbase/message_box.h"

namespace ylvane::texts {

std::span<const char* const> all() {
  static constexpr const char* kAll[] = {
      kSelectCaption, kDeviceList, kOk, kCancel, kPinCaption, kPinLabel, kPinHint, kProcessing,
      kPinLengthError, kPinLocked, kPinWrongRetry, kPinFailed,
      velk::qtbase::kMessageCaption, velk::qtbase::kButtonOk, velk::qtbase::kButtonYes,
      velk::qtbase::kButtonNo};
  return kAll;
}

}  // namespace ylvane::texts
