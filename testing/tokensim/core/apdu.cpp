/*
 * Finds a command's CLA and INS in commandTable and cuts the bytes into a Command by the matched
 * row's shape. The data spans point into the caller's buffer, so that buffer must outlive the
 * Command. Short case 2 and the seal shapes have their own layouts; cases 2, 3 and 4 are read only
 * in extended form. A refusal comes back as a status word instead of a Command.
 */
#include "apdu.h"

#include <algorithm>
#include <optional>

#include "bytes.h"
#include "status_words.h"

namespace tokensim {

namespace {

// Every extended-length shape carries 00 right after P2.
constexpr std::size_t kExtMarker = 4;
constexpr std::size_t kExtHeader = 7;    // CLA INS P1 P2 00 L(2)
constexpr std::size_t kSealHeader = 8;   // CLA INS offset(4) length(2)

std::optional<Command> frame(const CommandSpec& spec, std::span<const std::uint8_t> apdu) {
  Command cmd;
  cmd.spec = &spec;
  if (apdu.size() < 4) return std::nullopt;
  std::copy_n(apdu.begin(), 4, cmd.header.begin());

  switch (spec.shape) {
    case Shape::shortCase2:
      if (apdu.size() != 5) return std::nullopt;
      // A trailing 00 means 256 bytes expected; 01 to FF stand for themselves.
      cmd.le = apdu[4] == 0 ? 256 : apdu[4];
      return cmd;
    case Shape::sealRead:
    case Shape::sealWrite: {
      if (apdu.size() < kSealHeader) return std::nullopt;
      // The offset takes the P1 P2 positions and the two bytes after them, so for seal commands
      // p1() and p2() return the offset's high bytes.
      cmd.offset = readU32BE(apdu.subspan(2, 4));
      cmd.sealLength = readU16BE(apdu.subspan(6, 2));
      const auto body = apdu.subspan(kSealHeader);
      if (spec.shape == Shape::sealRead) {
        if (!body.empty()) return std::nullopt;
      } else {
        // The body must be exactly the length field: a length of 0x0010 needs 24 bytes in all.
        if (body.size() != cmd.sealLength) return std::nullopt;
        cmd.data = body;
      }
      return cmd;
    }
    case Shape::case2:
    case Shape::case3:
    case Shape::case4:
      break;
  }

  // A short-form case 2, 3 or 4 command is refused here, because byte 4 must be 00.
  if (apdu.size() < kExtHeader || apdu[kExtMarker] != 0) return std::nullopt;
  const std::uint16_t first = readU16BE(apdu.subspan(5, 2));
  switch (spec.shape) {
    case Shape::case2:
      if (apdu.size() != kExtHeader) return std::nullopt;
      cmd.le = first;
      return cmd;
    case Shape::case3:
      // Lc 0x0003 needs exactly 10 bytes, so a trailing Le is a length error; Lc 0 gives 7 bytes
      // and empty data.
      if (apdu.size() != kExtHeader + first) return std::nullopt;
      cmd.data = apdu.subspan(kExtHeader, first);
      return cmd;
    case Shape::case4:
      // A two-byte Le follows the data: Lc 3 gives 12 bytes.
      if (apdu.size() != kExtHeader + first + 2) return std::nullopt;
      cmd.data = apdu.subspan(kExtHeader, first);
      cmd.le = readU16BE(apdu.subspan(kExtHeader + first, 2));
      return cmd;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool Command::hasLe() const {
  return spec->shape == Shape::case2 || spec->shape == Shape::case4 ||
         spec->shape == Shape::shortCase2;
}

std::variant<Command, std::uint16_t> parseCommand(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 2) return sw::wrongLength;
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];

  const CommandSpec* match = nullptr;
  bool insKnown = false;
  // The first row whose INS and CLA both match wins. An INS match under another CLA keeps the
  // search going, so 6E00 is answered only when no row fits.
  for (const auto& row : commandTable()) {
    if (row.ins != ins) continue;
    insKnown = true;
    if (row.cla == cla) {
      match = &row;
      break;
    }
  }
  if (!insKnown) return sw::insNotSupported;
  if (match == nullptr) return sw::claNotSupported;

  // Every shape mismatch found by frame is answered as a wrong length.
  if (auto cmd = frame(*match, apdu)) return *cmd;
  return sw::wrongLength;
}

}  // namespace tokensim
