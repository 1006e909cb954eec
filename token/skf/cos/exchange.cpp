#include "cos/commands.h"
#include "transport/transport.h"

#include <algorithm>
#include <vector>

namespace pemberx {

std::uint32_t COS_Transmit(SCARDHANDLE card, std::span<const std::uint8_t> command,
                           std::span<std::uint8_t> answer, std::uint32_t& answerLen) {
  answerLen = 0;
  std::vector<std::uint8_t> received(kReceiveLimit);
  std::uint32_t length = 0;
  const std::uint32_t sw = CCIDKey_Transmit(card, command, received, length);
  if (sw == kExchangeFailed) return kExchangeFailedSw;
  if (sw != kSwSuccess) return sw;
  if (length > answer.size()) return kExchangeFailedSw;
  std::copy_n(received.begin(), length, answer.begin());
  answerLen = length;
  return 0;
}

}  // namespace pemberx
