// Value data written as text, and value data shown as text.
#ifndef VELKREG_VALUE_TEXT_H
#define VELKREG_VALUE_TEXT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkreg {

using Bytes = std::vector<std::uint8_t>;

// A string with its NUL.
Bytes encodeSz(std::string_view text);
// Items each with its NUL, then the closing NUL; an empty list is two NULs.
Bytes encodeMultiSz(std::span<const std::string> items);
// Up to 8 hex digits ("0000000a"), as 4 bytes little-endian.
std::optional<Bytes> encodeDwordHex(std::string_view hex);
// Decimal ("10") or hex with 0x ("0xa").
std::optional<Bytes> encodeDwordNumber(std::string_view text);
// Hex bytes, two digits each, optionally separated by ',' ("01,02,ff").
std::optional<Bytes> encodeHex(std::string_view hex);

std::vector<std::string> splitMultiSz(std::span<const std::uint8_t> data);

// The data for reading: a string as text, a DWORD as "10 (0x0000000a)",
// binary as hex digits, a multi-string one item per line. No final newline.
std::string showValue(std::uint32_t type, std::span<const std::uint8_t> data);
// One value in import-file form: "Name"=sz:text, @=dword:0000000a, ...
std::string importLine(std::string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data);

}  // namespace velkreg

#endif
