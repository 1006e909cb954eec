// Device commands: label, device information, device authentication, random.
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

std::uint32_t COS_SetLabel(CardHandle card, std::string_view label) {
  return SendCommand(card, cmd::kSetLabel, {.data = TextBytes(label)});
}

std::uint32_t COS_GetDevInfo(CardHandle card, Out out, std::uint32_t& outLen) {
  return SendCommand(card, cmd::kGetDevInfo, {}, out, outLen);
}

std::uint32_t COS_DevAuth(CardHandle card, Data authData) {
  return SendCommand(card, cmd::kDevAuth, {.data = authData});
}

std::uint32_t COS_ChangeDevAuthKey(CardHandle card, Data protectedKey) {
  return SendCommand(card, cmd::kChangeDevAuthKey, {.data = protectedKey});
}

std::uint32_t COS_GenRandom(CardHandle card, std::uint32_t count, Out out,
                            std::uint32_t& outLen) {
  // Le 0000 would ask for "all the card has", not for nothing.
  if (count == 0) {
    outLen = 0;
    return 0;
  }
  return SendCommand(card, cmd::kGenRandom, {.le = count}, out, outLen);
}

}  // namespace pemberx
