// Application and file commands.
#include "cos/byte_order.h"
#include "cos/exchange.h"
#include "cos/text_bytes.h"

namespace pemberx {

namespace {
// Width of the name field in the create-file record. A longer name is refused below rather than
// cut.
constexpr std::size_t kFileNameField = 32;
// Largest value of the 16-bit offset, size and name-length fields of the read and write commands.
constexpr std::uint32_t kMax16 = 0xFFFF;
}  // namespace

std::uint32_t COS_CreateApplication(CardHandle card, std::span<const std::uint8_t, 80> record) {
  // The span type fixes the record at exactly 80 bytes. P1 and P2 stay 0 from the Apdu defaults,
  // and no answer data is kept.
  return SendCommand(card, cmd::kCreateApplication, {.data = record});
}

std::uint32_t COS_EnumApplication(CardHandle card, Out out, std::uint32_t& outLen) {
  // With an empty Apdu the Le is 0, so the answer is bounded only by the size of out.
  return SendCommand(card, cmd::kEnumApplication, {}, out, outLen);
}

std::uint32_t COS_DeleteApplication(CardHandle card, std::string_view appName) {
  return SendCommand(card, cmd::kDeleteApplication, {.data = TextBytes(appName)});
}

std::uint32_t COS_OpenApplication(CardHandle card, std::string_view appName, Out out,
                                  std::uint32_t& outLen) {
  // Le 10 makes ExchangeRaw refuse an out smaller than 10 bytes before sending. It also refuses
  // any answer longer than 10 bytes, even when out has room.
  return SendCommand(card, cmd::kOpenApplication, {.data = TextBytes(appName), .le = 10}, out,
                     outLen);
}

std::uint32_t COS_CreateFile(CardHandle card, const AppID& app, std::string_view fileName,
                             std::uint32_t fileSize, std::uint32_t readRights,
                             std::uint32_t writeRights) {
  // Checked before any bytes are built, so an over-long name never reaches the card.
  if (fileName.size() > kFileNameField) return kExchangeFailedSw;
  ByteWriter data;
  // The name field comes first, then size, read rights and write rights as 32-bit little-endian
  // values.
  data.PaddedText(fileName, kFileNameField).U32LE(fileSize).U32LE(readRights).U32LE(writeRights);
  // The application's two id bytes travel in P1 and P2 rather than in the data, as in the delete,
  // enumerate and info commands below.
  return SendCommand(card, cmd::kCreateFile, {.p1 = app[0], .p2 = app[1], .data = data.View()});
}

std::uint32_t COS_DeleteFile(CardHandle card, const AppID& app, std::string_view fileName) {
  return SendCommand(card, cmd::kDeleteFile,
                     {.p1 = app[0], .p2 = app[1], .data = TextBytes(fileName)});
}

std::uint32_t COS_EnumFile(CardHandle card, const AppID& app, Out out, std::uint32_t& outLen) {
  return SendCommand(card, cmd::kEnumFile, {.p1 = app[0], .p2 = app[1]}, out, outLen);
}

std::uint32_t COS_GetFileInfo(CardHandle card, const AppID& app, std::string_view fileName,
                              Out out, std::uint32_t& outLen) {
  return SendCommand(card, cmd::kGetFileInfo,
                     {.p1 = app[0], .p2 = app[1], .data = TextBytes(fileName)}, out, outLen);
}

std::uint32_t COS_ReadFile(CardHandle card, const AppID& app, std::string_view fileName,
                           std::uint32_t offset, std::uint32_t size, Out out,
                           std::uint32_t& outLen) {
  // Cleared first so that each early return below leaves outLen at 0.
  outLen = 0;
  // The fields are 16 bits wide; a cut value would name another range.
  if (offset > kMax16 || size > kMax16 || fileName.size() > kMax16) return kExchangeFailedSw;
  // Le 0000 would ask for the whole file, not for nothing.
  if (size == 0) return 0;
  ByteWriter data;
  // Unlike the other file commands, the AppID leads the data here. Offset, size and name length
  // follow as 16-bit little-endian values, then the name.
  data.Bytes(app)
      .U16LE(static_cast<std::uint16_t>(offset))
      .U16LE(static_cast<std::uint16_t>(size))
      .U16LE(static_cast<std::uint16_t>(fileName.size()))
      .Text(fileName);
  // Le equals size. A longer answer is refused, a shorter one is accepted with its real length,
  // and out must hold at least size bytes or nothing is sent.
  return SendCommand(card, cmd::kReadFile, {.data = data.View(), .le = size}, out, outLen);
}

std::uint32_t COS_WriteFile(CardHandle card, const AppID& app, std::string_view fileName,
                            std::uint32_t offset, Data data) {
  if (offset > kMax16 || data.size() > kMax16 || fileName.size() > kMax16) {
    return kExchangeFailedSw;
  }
  ByteWriter body;
  // Unlike the read, the name length and name come before the data length, which sits right in
  // front of the data. All 16-bit fields are little-endian.
  body.Bytes(app)
      .U16LE(static_cast<std::uint16_t>(offset))
      .U16LE(static_cast<std::uint16_t>(fileName.size()))
      .Text(fileName)
      .U16LE(static_cast<std::uint16_t>(data.size()))
      .Bytes(data);
  // No answer data is asked for; only the status word comes back.
  return SendCommand(card, cmd::kWriteFile, {.data = body.View()});
}

}  // namespace pemberx
