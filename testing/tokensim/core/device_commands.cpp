#include "device_commands.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "command_args.h"
#include "dev_info.h"
#include "protected_form.h"
#include "security.h"
#include "sm4.h"

namespace tokensim {

namespace {

constexpr std::size_t kProtectedDevKey = 36;  // E(PIN block of the 16-byte key), MAC

Answer wrongDevAuth(PersistentState& p, SessionState& s) {
  if (p.devAuthTriesLeft > 0) --p.devAuthTriesLeft;
  s.devAuthenticated = false;
  return Answer::status(static_cast<std::uint16_t>(sw::retryCounterBase | p.devAuthTriesLeft));
}

}  // namespace

// The label is stored as given. It needs device authentication or a
// verified PIN, so that the token's owner can rename it after logging in.
Answer answerSetLabel(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() > kLabelMax) return Answer::status(sw::wrongLength);
  if (!card.session.devAuthenticated && !anyPinVerified(card.session)) {
    return Answer::status(sw::securityStatus);
  }
  card.persistent.label.assign(cmd.data.begin(), cmd.data.end());
  return {};
}

// Two bytes (the record length, big-endian) and then the packed record.
Answer answerGetDevInfo(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  Answer a;
  ByteWriter w(a.data);
  w.u16BE(static_cast<std::uint16_t>(kDevInfoSize));
  w.bytes(deviceInfoRecord(card.persistent));
  return a;
}

// The count is Le; a short answer keeps its bytes as the challenge of the
// next device authentication.
Answer answerGenRandom(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.le == 0) return Answer::status(sw::wrongLength);
  Answer a;
  a.data.resize(cmd.le);
  if (RAND_bytes(a.data.data(), static_cast<int>(a.data.size())) != 1) {
    return Answer::status(sw::noPreciseDiagnosis);
  }
  card.session.challenge.clear();
  if (a.data.size() <= kChallengeMax) card.session.challenge = a.data;
  return a;
}

// The host encrypts the challenge, zero-padded to one SM4 block, with the
// device key. Every attempt uses the challenge up, right or wrong.
Answer answerDevAuth(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto& p = card.persistent;
  auto& s = card.session;
  const std::vector<std::uint8_t> challenge = std::exchange(s.challenge, {});
  if (p.devAuthTriesLeft == 0) return Answer::status(sw::authBlocked);
  if (cmd.data.size() != kSm4Block) return Answer::status(sw::wrongLength);
  if (challenge.empty()) return Answer::status(sw::conditionsNotSatisfied);

  std::vector<std::uint8_t> block(kSm4Block, 0);
  std::copy(challenge.begin(), challenge.end(), block.begin());
  const auto expected = sm4EcbEncrypt(p.devKey, block);
  if (!expected) return Answer::status(sw::noPreciseDiagnosis);

  if (CRYPTO_memcmp(expected->data(), cmd.data.data(), kSm4Block) == 0) {
    p.devAuthTriesLeft = p.devAuthMaxTries;
    s.devAuthenticated = true;
    return {};
  }
  return wrongDevAuth(p, s);
}

// Needs device authentication. The 36 bytes are the protected form of the
// new key under the old one (protected_form.h, no prefix): a wrong MAC
// counts against the device authentication counter like a wrong DEVICE
// AUTH; a block that does not hold 16 bytes answers 6A80.
Answer answerChangeDevAuthKey(CardState& card, const Command& cmd) {
  auto& p = card.persistent;
  auto& s = card.session;
  const std::vector<std::uint8_t> challenge = std::exchange(s.challenge, {});
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (cmd.data.size() != kProtectedDevKey) return Answer::status(sw::wrongLength);
  if (p.devAuthTriesLeft == 0) return Answer::status(sw::authBlocked);
  if (!s.devAuthenticated) return Answer::status(sw::securityStatus);
  if (challenge.empty()) return Answer::status(sw::conditionsNotSatisfied);

  const auto opened = openProtected(cmd, 0, p.devKey, challenge);
  switch (opened.result) {
    case Opened::failed:
      return Answer::status(sw::noPreciseDiagnosis);
    case Opened::wrongMac:
      return wrongDevAuth(p, s);
    case Opened::malformed:
    case Opened::ok:
      break;
  }
  // The MAC proved the old key.
  p.devAuthTriesLeft = p.devAuthMaxTries;
  if (opened.result != Opened::ok || opened.data.size() != p.devKey.size()) {
    return Answer::status(sw::wrongData);
  }
  std::copy(opened.data.begin(), opened.data.end(), p.devKey.begin());
  return {};
}

}  // namespace tokensim
