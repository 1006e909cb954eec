// PIN commands: the PIN type goes into P2, the AppID leads the data.
#include "cos/byte_order.h"
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

std::uint32_t COS_GetPinInfo(CardHandle card, std::uint32_t pinType, const AppID& app, Out out,
                             std::uint32_t& outLen) {
  // The low byte of pinType becomes P2 and the AppID is the whole data. Le 3 refuses answers over
  // 3 bytes and any out shorter than 3.
  return SendCommand(card, cmd::kGetPinInfo, {.p2 = LowByte(pinType), .data = app, .le = 3}, out,
                     outLen);
}

std::uint32_t COS_VerifyPin(CardHandle card, std::uint32_t pinType, const AppID& app,
                            std::span<const std::uint8_t, 16> pinBlock) {
  ByteWriter data;
  // AppID, then the PIN block, fixed at 16 bytes by the span type.
  data.Bytes(app).Bytes(pinBlock);
  return SendCommand(card, cmd::kVerifyPin, {.p2 = LowByte(pinType), .data = data.View()});
}

std::uint32_t COS_ChangePin(CardHandle card, std::uint32_t pinType, const AppID& app,
                            Data newPinBlock, std::span<const std::uint8_t, 4> mac) {
  ByteWriter data;
  // The new PIN block has no fixed length here, unlike the verify block. The 4-byte MAC closes the
  // data.
  data.Bytes(app).Bytes(newPinBlock).Bytes(mac);
  return SendCommand(card, cmd::kChangePin, {.p2 = LowByte(pinType), .data = data.View()});
}

std::uint32_t COS_UnblockPin(CardHandle card, const AppID& app, Data newUserPinBlock,
                             std::span<const std::uint8_t, 4> mac) {
  ByteWriter data;
  data.Bytes(app).Bytes(newUserPinBlock).Bytes(mac);
  // Same layout as the change, but P2 stays 0 since no PIN type is taken.
  return SendCommand(card, cmd::kUnblockPin, {.data = data.View()});
}

std::uint32_t COS_ClearSecureState(CardHandle card, const AppID& app) {
  // Only the AppID is sent, and only the status word is used.
  return SendCommand(card, cmd::kClearSecureState, {.data = app});
}

}  // namespace pemberx
