#include "pin_commands.h"

#include <utility>

#include <openssl/crypto.h>

#include "command_args.h"
#include "pin_crypto.h"
#include "protected_form.h"
#include "security.h"

namespace tokensim {

namespace {

constexpr std::size_t kVerifyData = kAppIdSize + kSm4Block;
constexpr std::size_t kPinMax = 128;
// A challenge that fits one PIN block with its length field and padding mark.
constexpr std::size_t kPinChallengeMax = kSm4Block - 3;

Answer wrongPin(PinState& pin) {
  if (pin.triesLeft > 0) --pin.triesLeft;
  return Answer::status(static_cast<std::uint16_t>(sw::retryCounterBase | pin.triesLeft));
}

bool validPin(const std::vector<std::uint8_t>& pin) { return !pin.empty() && pin.size() <= kPinMax; }

// A new PIN taken from a protected block: only its key is kept.
Answer setPin(PinState& pin, const std::vector<std::uint8_t>& text) {
  if (!validPin(text)) return Answer::status(sw::wrongData);
  const auto key = pinKeyOf(text);
  if (!key) return Answer::status(sw::noPreciseDiagnosis);
  pin.key = *key;
  pin.triesLeft = pin.maxTries;
  pin.isDefault = false;
  return {};
}

}  // namespace

Answer answerGetPinInfo(CardState& card, const Command& cmd) {
  const auto type = pinTypeOf(cmd);
  if (!type) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kAppIdSize) return Answer::status(sw::wrongLength);
  Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  const PinState& pin = pinOf(*app, *type);
  return Answer{{pin.maxTries, pin.triesLeft, static_cast<std::uint8_t>(pin.isDefault ? 1 : 0)}, sw::ok};
}

// The host encrypts the PIN block of the challenge under its PIN key. Every
// attempt uses the challenge up, right or wrong.
Answer answerVerifyPin(CardState& card, const Command& cmd) {
  const std::vector<std::uint8_t> challenge = std::exchange(card.session.challenge, {});
  const auto type = pinTypeOf(cmd);
  if (!type) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kVerifyData) return Answer::status(sw::wrongLength);
  Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  PinState& pin = pinOf(*app, *type);
  if (pin.triesLeft == 0) return Answer::status(sw::authBlocked);
  if (challenge.empty() || challenge.size() > kPinChallengeMax) {
    return Answer::status(sw::conditionsNotSatisfied);
  }

  const auto expected = sm4EcbEncrypt(pin.key, pinBlockOf(challenge));
  if (!expected) return Answer::status(sw::noPreciseDiagnosis);
  if (CRYPTO_memcmp(expected->data(), cmd.data.data() + kAppIdSize, kSm4Block) == 0) {
    pin.triesLeft = pin.maxTries;
    grant(card.session, app->id, *type);
    return {};
  }
  revoke(card.session, app->id, *type);
  return wrongPin(pin);
}

// AppID, the new PIN's block under the current PIN's key, MAC. A wrong MAC
// is a wrong PIN and counts as a try; a right MAC over a malformed block
// answers 6A80.
Answer answerChangePin(CardState& card, const Command& cmd) {
  const std::vector<std::uint8_t> challenge = std::exchange(card.session.challenge, {});
  const auto type = pinTypeOf(cmd);
  if (!type) return Answer::status(sw::incorrectP1P2);
  if (!protectedShapeFits(cmd, kAppIdSize)) return Answer::status(sw::wrongLength);
  Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  PinState& pin = pinOf(*app, *type);
  if (pin.triesLeft == 0) return Answer::status(sw::authBlocked);
  if (challenge.empty()) return Answer::status(sw::conditionsNotSatisfied);

  const auto opened = openProtected(cmd, kAppIdSize, pin.key, challenge);
  switch (opened.result) {
    case Opened::failed:
      return Answer::status(sw::noPreciseDiagnosis);
    case Opened::wrongMac:
      revoke(card.session, app->id, *type);
      return wrongPin(pin);
    case Opened::malformed:
      pin.triesLeft = pin.maxTries;
      return Answer::status(sw::wrongData);
    case Opened::ok:
      break;
  }
  return setPin(pin, opened.data);
}

// AppID, the new user PIN's block under the administrator PIN's key, MAC.
// The administrator PIN's counter takes the tries.
Answer answerUnblockPin(CardState& card, const Command& cmd) {
  const std::vector<std::uint8_t> challenge = std::exchange(card.session.challenge, {});
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (!protectedShapeFits(cmd, kAppIdSize)) return Answer::status(sw::wrongLength);
  Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  if (app->admin.triesLeft == 0) return Answer::status(sw::authBlocked);
  if (challenge.empty()) return Answer::status(sw::conditionsNotSatisfied);

  const auto opened = openProtected(cmd, kAppIdSize, app->admin.key, challenge);
  switch (opened.result) {
    case Opened::failed:
      return Answer::status(sw::noPreciseDiagnosis);
    case Opened::wrongMac:
      revoke(card.session, app->id, PinType::admin);
      return wrongPin(app->admin);
    case Opened::malformed:
      app->admin.triesLeft = app->admin.maxTries;
      return Answer::status(sw::wrongData);
    case Opened::ok:
      break;
  }
  app->admin.triesLeft = app->admin.maxTries;
  Answer a = setPin(app->user, opened.data);
  if (a.sw == sw::ok) revoke(card.session, app->id, PinType::user);
  return a;
}

Answer answerClearSecureState(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kAppIdSize) return Answer::status(sw::wrongLength);
  Application* app = applicationOf(card, cmd.data);
  if (app == nullptr) return Answer::status(sw::applicationNotFound);
  card.session.verified.erase(app->id);
  return {};
}

}  // namespace tokensim
