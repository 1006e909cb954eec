// Seal-data commands: an 8-byte header of their own, 80 INS, the offset
// (4) and the length (2), both big-endian, then the data.
#include "cos/byte_order.h"
#include "cos/exchange.h"

namespace pemberx {

namespace {

constexpr std::uint32_t kMax16 = 0xFFFF;

ByteWriter SealHeader(const CommandDescriptor& desc, std::uint32_t offset, std::uint32_t length) {
  ByteWriter w;
  w.U8(desc.cla).U8(desc.ins).U32BE(offset).U16BE(static_cast<std::uint16_t>(length));
  return w;
}

}  // namespace

std::uint32_t COS_ReadSealData(CardHandle card, std::uint32_t offset, std::uint32_t length,
                               Out out, std::uint32_t& outLen) {
  outLen = 0;
  if (length > kMax16) return kExchangeFailedSw;
  // A length field of 0 would not ask for nothing.
  if (length == 0) return 0;
  const ByteWriter command = SealHeader(cmd::kReadSealData, offset, length);
  return ExchangeRaw(card, cmd::kReadSealData, command.View(), length, out, &outLen);
}

std::uint32_t COS_WriteSealData(CardHandle card, std::uint32_t offset, Data data) {
  if (data.size() > kMax16) return kExchangeFailedSw;
  ByteWriter command = SealHeader(cmd::kWriteSealData, offset, static_cast<std::uint32_t>(data.size()));
  command.Bytes(data);
  return ExchangeRaw(card, cmd::kWriteSealData, command.View(), 0, {}, nullptr);
}

}  // namespace pemberx
