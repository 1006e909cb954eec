// The checks the PIN dialogs make before they accept their entries; the
// texts are ANSI bytes as the dialogs keep them.
#ifndef TESSMOOR_APP_UI_PIN_RULES_H
#define TESSMOOR_APP_UI_PIN_RULES_H

#include "app/texts/km_texts.h"

#include <optional>
#include <string_view>

namespace tessmoor::app {

inline constexpr size_t kMinNewPin = 4;
inline constexpr size_t kMaxNewPin = 16;

// PIN change: 137 when an entry is empty, 139 for a new PIN shorter than 4
// or longer than 16 characters, 138 when new PIN and confirmation differ.
std::optional<TextId> CheckPinChange(std::string_view oldPin, std::string_view newPin, std::string_view confirm);

// New PIN (unlock and format): no length rule, only empty and differing.
enum class NewPinProblem { None, Empty, Differ };
NewPinProblem CheckNewPin(std::string_view pin, std::string_view confirm);

}  // namespace tessmoor::app

#endif
