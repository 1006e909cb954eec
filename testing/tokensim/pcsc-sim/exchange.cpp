#include "exchange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "card.h"
#include "card_cache.h"
#include "fault_file.h"
#include "trace_file.h"

namespace pcscsim {

namespace {

using tokensim::AnswerProcedure;

// What a short answer holds: the leading bytes of a status word, nothing the
// card computed.
constexpr std::array<std::uint8_t, 2> kShortAnswer = {0x90, 0x00};

std::optional<Fault> takeTransmitFault(const TokenFolder& folder, std::string_view reader,
                                       std::span<const std::uint8_t> apdu) {
  struct stat st {};
  if (::stat(folder.fileText(reader, ".faults").c_str(), &st) != 0) return std::nullopt;
  const auto file = folder.faults(reader);
  const std::optional<unsigned char> ins =
      apdu.size() > 1 ? std::optional<unsigned char>(apdu[1]) : std::nullopt;
  return takeFault(file, {FaultKind::answerGetResponse, FaultKind::answerWrongLength, FaultKind::answerShort,
                          FaultKind::transmitError, FaultKind::answerStatus, FaultKind::pull},
                   ins);
}

// The token leaves its reader before the command reaches it: its card, with
// the volatile state lost as when power goes, waits beside the folder's
// readers until a test puts it back.
LONG pullToken(const TokenFolder& folder, std::string_view reader) {
  forgetCachedCard(folder.token(reader));
  std::optional<tokensim::Card> card = tokensim::Card::load(folder.token(reader));
  if (!card) return folder.present(reader) ? SCARD_F_COMM_ERROR : SCARD_W_REMOVED_CARD;
  card->reset();
  if (!card->save(folder.pulled(reader))) return SCARD_F_COMM_ERROR;
  std::error_code ec;
  std::filesystem::remove(folder.token(reader), ec);
  return SCARD_W_REMOVED_CARD;
}

}  // namespace

Exchange exchangeApdu(const TokenFolder& folder, std::string_view reader, std::span<const std::uint8_t> apdu) {
  if (!folder.present(reader)) return {SCARD_W_REMOVED_CARD, {}};
  const std::string trace = folder.fileText(reader, ".trace");
  AnswerProcedure procedure = AnswerProcedure::direct;
  if (const auto fault = takeTransmitFault(folder, reader, apdu)) {
    switch (fault->kind) {
      case FaultKind::transmitError:
        return {static_cast<LONG>(fault->value), {}};
      case FaultKind::pull:
        return {pullToken(folder, reader), {}};
      case FaultKind::answerShort: {
        const auto n = std::min<std::size_t>(fault->value, kShortAnswer.size());
        const std::span<const std::uint8_t> answer(kShortAnswer.data(), n);
        traceLine(trace, '>', apdu);
        traceLine(trace, '<', answer);
        return {SCARD_S_SUCCESS, {answer.begin(), answer.end()}};
      }
      case FaultKind::answerStatus: {
        const std::array<std::uint8_t, 2> answer = {static_cast<std::uint8_t>(fault->value >> 8),
                                                    static_cast<std::uint8_t>(fault->value)};
        traceLine(trace, '>', apdu);
        traceLine(trace, '<', answer);
        return {SCARD_S_SUCCESS, {answer.begin(), answer.end()}};
      }
      case FaultKind::answerGetResponse:
        procedure = AnswerProcedure::getResponse;
        break;
      case FaultKind::answerWrongLength:
        procedure = AnswerProcedure::wrongLength;
        break;
      default:
        break;
    }
  }
  // The card as this process last saw it, unless another writer replaced
  // its file since; written back only when the command changed it.
  std::optional<CachedCard> card = CachedCard::take(folder, reader);
  if (!card) {
    // Gone between the check and the load, or not a token.
    return {folder.present(reader) ? SCARD_F_COMM_ERROR : SCARD_W_REMOVED_CARD, {}};
  }
  traceLine(trace, '>', apdu);
  Exchange exchange{SCARD_S_SUCCESS, card->card().process(apdu, procedure)};
  if (const LONG saved = card->commit(); saved != SCARD_S_SUCCESS) return {saved, {}};
  traceLine(trace, '<', exchange.answer);
  return exchange;
}

LONG resetToken(const TokenFolder& folder, std::string_view reader) {
  std::optional<CachedCard> card = CachedCard::take(folder, reader);
  if (!card) return folder.present(reader) ? SCARD_F_COMM_ERROR : SCARD_W_REMOVED_CARD;
  card->card().reset();
  return card->commit();
}

}  // namespace pcscsim
