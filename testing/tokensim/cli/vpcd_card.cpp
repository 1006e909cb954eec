#include "vpcd_card.h"

#include <cstdio>

namespace tokensim::cli {
namespace {

enum Control : std::uint8_t { powerOff = 0x00, powerOn = 0x01, reset = 0x02, getAtr = 0x04 };

// The vpcd length field holds at most this many bytes.
constexpr std::size_t kMaxAnswer = 0xFFFF;

}  // namespace

VpcdOutcome answerVpcd(Card& card, std::span<const std::uint8_t> message) {
  if (message.empty()) return {};
  if (message.size() == 1) {
    switch (message[0]) {
      case powerOff:
      case powerOn:
      case reset:
        // A card coming up or going down keeps none of its volatile state.
        card.reset();
        return {std::nullopt, true};
      case getAtr: {
        const auto atr = Card::atr();
        return {std::vector<std::uint8_t>(atr.begin(), atr.end()), false};
      }
      default:
        std::fprintf(stderr, "tokensim: ignoring unknown vpcd control byte %02X\n", message[0]);
        return {};
    }
  }
  std::vector<std::uint8_t> answer = card.process(message);
  if (answer.size() > kMaxAnswer) answer = {0x6F, 0x00};
  return {std::move(answer), true};
}

}  // namespace tokensim::cli
