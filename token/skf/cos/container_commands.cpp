// Container and certificate commands.
#include "cos/byte_order.h"
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

namespace {

// The create, open, delete and info commands all build their data with this helper, so all four
// send the same layout: the application ID bytes followed by the name as written by Text.
ByteWriter AppAndName(const AppID& app, std::string_view name) {
  ByteWriter data;
  data.Bytes(app).Text(name);
  return data;
}

}  // namespace

std::uint32_t COS_CreateContainer(CardHandle card, const AppID& app, std::string_view name,
                                  Out out, std::uint32_t& outLen) {
  const ByteWriter data = AppAndName(app, name);
  // Asks for exactly 2 answer bytes. An `out` shorter than 2 is refused before sending, and a
  // longer answer is refused.
  return SendCommand(card, cmd::kCreateContainer, {.data = data.View(), .le = 2}, out, outLen);
}

std::uint32_t COS_OpenContainer(CardHandle card, const AppID& app, std::string_view name, Out out,
                                std::uint32_t& outLen) {
  const ByteWriter data = AppAndName(app, name);
  return SendCommand(card, cmd::kOpenContainer, {.data = data.View(), .le = 2}, out, outLen);
}

std::uint32_t COS_CloseContainer(CardHandle card, const Ref4& container) {
  // 6A94 also returns 0, because the descriptor lists it as a second success word.
  return SendCommand(card, cmd::kCloseContainer, {.data = container});
}

std::uint32_t COS_EnumContainer(CardHandle card, const AppID& app, Out out,
                                std::uint32_t& outLen) {
  // The application ID alone is the command data.
  return SendCommand(card, cmd::kEnumContainer, {.data = app}, out, outLen);
}

std::uint32_t COS_DeleteContainer(CardHandle card, const AppID& app, std::string_view name) {
  const ByteWriter data = AppAndName(app, name);
  return SendCommand(card, cmd::kDeleteContainer, {.data = data.View()});
}

std::uint32_t COS_GetContainerInfo(CardHandle card, const AppID& app, std::string_view name,
                                   Out out, std::uint32_t& outLen) {
  const ByteWriter data = AppAndName(app, name);
  // Asks for 11 answer bytes, so `out` must hold at least 11.
  return SendCommand(card, cmd::kGetContainerInfo, {.data = data.View(), .le = 11}, out, outLen);
}

std::uint32_t COS_ImportCertificate(CardHandle card, const Ref4& container,
                                    std::uint32_t signFlag, Data certificate) {
  ByteWriter data;
  // Layout: container, the flag's low byte, the certificate length as 32-bit little-endian, then
  // the certificate. For example, signFlag 0x101 sends 0x01.
  data.Bytes(container)
      .U8(LowByte(signFlag))
      .U32LE(static_cast<std::uint32_t>(certificate.size()))
      .Bytes(certificate);
  return SendCommand(card, cmd::kImportCertificate, {.data = data.View()});
}

std::uint32_t COS_ExportCertificate(CardHandle card, std::uint32_t signFlag,
                                    const Ref4& container, Out out, std::uint32_t& outLen) {
  // The flag goes in P1 as its low byte, and the container reference is the whole command data.
  return SendCommand(card, cmd::kExportCertificate, {.p1 = LowByte(signFlag), .data = container},
                     out, outLen);
}

}  // namespace pemberx
