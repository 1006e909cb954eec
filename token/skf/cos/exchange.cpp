#include "cos/exchange.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "cos/apdu.h"
#include "transport/transport.h"
#include "transport/wiped_buffer.h"

namespace pemberx {

static_assert(std::is_same_v<CardHandle, SCARDHANDLE>);

namespace {

// Sends `command` and receives into a wiped buffer (answers can hold keys).
std::uint32_t Exchange(CardHandle card, Data command, WipedBuffer& received, std::uint32_t& length) {
  length = 0;
  if (command.empty() || command.size() > kCommandBufferSize) return kExchangeFailedSw;
  const std::uint32_t sw =
      CCIDKey_Transmit(card, command, std::span(received.data(), received.size()), length);
  // The data and the status bytes behind it, as far as they were copied.
  received.markUsed(std::size_t{length} + 2);
  if (sw == kCardGone) return kCardGoneSw;
  return sw == kExchangeFailed ? kExchangeFailedSw : sw;
}

}  // namespace

std::uint32_t ExchangeRaw(CardHandle card, const CommandDescriptor& desc, Data command,
                          std::uint32_t le, Out out, std::uint32_t* outLen) {
  if (outLen != nullptr) *outLen = 0;
  // Asking for more than the caller can hold would only fail after the card
  // did the work.
  if (outLen != nullptr && le > out.size()) return kExchangeFailedSw;

  WipedBuffer received(kReceiveLimit, kWipeUsed);
  std::uint32_t length = 0;
  const std::uint32_t sw = Exchange(card, command, received, length);
  if (sw == kExchangeFailedSw) return sw;
  const bool success = sw == kSwSuccess || (desc.alsoSuccess != 0 && sw == desc.alsoSuccess);
  if (!success) return sw;
  if (outLen == nullptr) return 0;

  if (length > received.size() || length > out.size() || (le != 0 && length > le)) {
    return kExchangeFailedSw;
  }
  std::copy_n(received.data(), length, out.begin());
  *outLen = length;
  return 0;
}

namespace {

std::uint32_t Frame(CardHandle card, const CommandDescriptor& desc, const Apdu& apdu, Out out,
                    std::uint32_t* outLen) {
  if (outLen != nullptr) *outLen = 0;
  if (apdu.le > kMaxApduLength) return kExchangeFailedSw;
  // Room for the header, the longest length fields and the data; no more.
  WipedBuffer buffer(std::min(kCommandBufferSize, apdu.data.size() + kApduFraming), kWipeUsed);
  const std::size_t length =
      COS_BuildApdu(desc.apduCase, desc.cla, desc.ins, apdu.p1, apdu.p2, apdu.data,
                    static_cast<std::uint16_t>(apdu.le), std::span(buffer.data(), buffer.size()));
  buffer.markUsed(length);
  if (length == 0) return kExchangeFailedSw;
  return ExchangeRaw(card, desc, std::span<const std::uint8_t>(buffer.data(), length), apdu.le, out,
                     outLen);
}

}  // namespace

std::uint32_t SendCommand(CardHandle card, const CommandDescriptor& desc, const Apdu& apdu) {
  return Frame(card, desc, apdu, {}, nullptr);
}

std::uint32_t SendCommand(CardHandle card, const CommandDescriptor& desc, const Apdu& apdu, Out out,
                          std::uint32_t& outLen) {
  return Frame(card, desc, apdu, out, &outLen);
}

// Pass-through: whatever data arrived is handed back with its length, also
// with a status other than 9000; an answer larger than `answer` is refused.
std::uint32_t COS_Transmit(CardHandle card, Data command, Out answer, std::uint32_t& answerLen) {
  answerLen = 0;
  WipedBuffer received(kReceiveLimit, kWipeUsed);
  std::uint32_t length = 0;
  const std::uint32_t sw = Exchange(card, command, received, length);
  if (sw == kExchangeFailedSw) return sw;
  if (length > answer.size()) return kExchangeFailedSw;
  std::copy_n(received.data(), length, answer.begin());
  answerLen = length;
  return sw == kSwSuccess ? 0 : sw;
}

}  // namespace pemberx
