/*
 * Implements the two acceptance checks of the PIN dialogs; each returns only its first problem,
 * and emptiness is always tested before anything else.
 */
#include "app/ui/pin_rules.h"

namespace tessmoor::app {

std::optional<TextId> CheckPinChange(std::string_view oldPin, std::string_view newPin, std::string_view confirm) {
  if (oldPin.empty() || newPin.empty() || confirm.empty()) return IDS_EMPTY_VALUE;
  // Length comes before agreement, so "123" against "456" reports the length, not the difference.
  if (newPin.size() < kMinNewPin || newPin.size() > kMaxNewPin) return IDS_PIN_LENGTH;
  if (newPin != confirm) return IDS_PINS_DIFFER;
  return std::nullopt;
}

NewPinProblem CheckNewPin(std::string_view pin, std::string_view confirm) {
  if (pin.empty() || confirm.empty()) return NewPinProblem::Empty;
  if (pin != confirm) return NewPinProblem::Differ;
  return NewPinProblem::None;
}

}  // namespace tessmoor::app
