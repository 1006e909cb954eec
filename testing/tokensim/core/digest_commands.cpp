#include "digest_commands.h"

#include "apdu.h"
#include "bytes.h"
#include "card_state.h"
#include "command_args.h"
#include "hash_chain.h"
#include "sm2_z.h"

namespace tokensim {

namespace {

constexpr std::uint32_t kSm2Bits = 256;

// The answer of a finished digest; the card has no digest afterwards.
Answer finish(SessionState& s) {
  Answer a{finishDigest(*s.digest), sw::ok};
  s.digest.reset();
  return a;
}

}  // namespace

// P1 00, P2 the card code (1 SM3, 2 SHA-1, 3 SHA-256; else 6A86). SM3 may
// carry BitLen (4, 256), X (32), Y (32), ID length (4), ID (32-bit fields
// little-endian): the digest then starts with Z. A point off the curve
// answers 6A80. An init replaces the digest in progress.
Answer answerDigestInit(CardState& card, const Command& cmd) {
  const std::uint8_t code = cmd.p2();
  if (cmd.p1() != 0 || !digestLength(code)) return Answer::status(sw::incorrectP1P2);
  DigestState state = startDigest(code);
  if (!cmd.data.empty()) {
    if (code != digest_code::sm3) return Answer::status(sw::wrongLength);
    ByteReader r(cmd.data);
    const auto bits = r.u32LE();
    const auto x = r.take(kSm2CoordinateSize);
    const auto y = r.take(kSm2CoordinateSize);
    const auto idLength = r.u32LE();
    if (!bits || !x || !y || !idLength || r.remaining() != *idLength) {
      return Answer::status(sw::wrongLength);
    }
    if (*bits != kSm2Bits) return Answer::status(sw::incorrectP1P2);
    const auto id = r.take(*idLength);
    const auto z = sm2Z(x->first<kSm2CoordinateSize>(), y->first<kSm2CoordinateSize>(), *id);
    if (!z) return Answer::status(sw::wrongData);
    feedDigest(state, *z);
  }
  card.session.digest = std::move(state);
  return {};
}

// Without a digest begun: 6985.
Answer answerDigest(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto& s = card.session;
  if (!s.digest) return Answer::status(sw::conditionsNotSatisfied);
  feedDigest(*s.digest, cmd.data);
  return finish(s);
}

Answer answerDigestUpdate(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  auto& s = card.session;
  if (!s.digest) return Answer::status(sw::conditionsNotSatisfied);
  feedDigest(*s.digest, cmd.data);
  return {};
}

Answer answerDigestFinal(CardState& card, const Command& cmd) {
  if (!p1p2Zero(cmd)) return Answer::status(sw::incorrectP1P2);
  if (!cmd.data.empty()) return Answer::status(sw::wrongLength);
  auto& s = card.session;
  if (!s.digest) return Answer::status(sw::conditionsNotSatisfied);
  return finish(s);
}

}  // namespace tokensim
