/*
 * Converts value data between registry byte layouts and the text used on the command line, in
 * import files and in output. The encoders build the bytes to write: a string with a closing NUL,
 * a DWORD as four little-endian bytes, binary from hex pairs, and a multi-string as NUL-ended
 * items followed by one more NUL. showValue and importLine turn bytes back into text. importLine
 * escapes names and uses the same sz, dword, hex and | forms that parseImport reads.
 */
#include "value_text.h"

#include <charconv>
#include <cstdio>

#include "velk/registry.h"

namespace velkreg {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 10 becomes 0a 00 00 00.
Bytes littleEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The whole text must be digits of the base. Empty text, any other trailing character, or a value
// above 4294967295, such as hex 100000000, gives nullopt.
std::optional<std::uint32_t> parseUnsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string hexBytes(std::span<const std::uint8_t> data, std::string_view separator) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += separator;
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// Cut at the first NUL, so a string shows the same with or without its terminator; data with no
// NUL is taken whole.
std::string textOf(std::span<const std::uint8_t> data) {
  std::string text(data.begin(), data.end());
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<std::uint32_t> dwordOf(std::span<const std::uint8_t> data) {
  // Only exactly four bytes make a DWORD; callers show any other size as hex.
  if (data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

}  // namespace

Bytes encodeSz(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

Bytes encodeMultiSz(std::span<const std::string> items) {
  Bytes out;
  for (const auto& item : items) {
    out.insert(out.end(), item.begin(), item.end());
    out.push_back(0);
  }
  // An empty list is two NULs. The items a and b give a, NUL, b, NUL, NUL.
  if (items.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

std::optional<Bytes> encodeDwordHex(std::string_view hex) {
  // The length check comes first, so 000000000a fails although its value fits.
  if (hex.size() > 8) return std::nullopt;
  const auto v = parseUnsigned(hex, 16);
  if (!v) return std::nullopt;
  return littleEndian(*v);
}

std::optional<Bytes> encodeDwordNumber(std::string_view text) {
  // 0x or 0X selects hex; 0x alone leaves empty text and fails.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const auto v = hex ? parseUnsigned(text.substr(2), 16) : parseUnsigned(text, 10);
  if (!v) return std::nullopt;
  return littleEndian(*v);
}

std::optional<Bytes> encodeHex(std::string_view hex) {
  Bytes out;
  size_t i = 0;
  // At most one comma is skipped, and only after the first byte. 01,02 and 0102 pass, while ,01
  // and 01,,02 and 01, fail. Empty text gives zero bytes.
  while (i < hex.size()) {
    if (!out.empty()) {
      if (hex[i] == ',') ++i;
    }
    if (i + 2 > hex.size()) return std::nullopt;
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// Each NUL ends an item. The first empty item, normally the closing NUL, ends the list, so a, NUL,
// NUL, b gives only a. A last item with no NUL is still kept.
std::vector<std::string> splitMultiSz(std::span<const std::uint8_t> data) {
  std::vector<std::string> items;
  std::string item;
  for (const std::uint8_t byte : data) {
    if (byte != 0) {
      item += static_cast<char>(byte);
      continue;
    }
    if (item.empty()) break;  // the closing NUL
    items.push_back(std::move(item));
    item.clear();
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

std::string showValue(std::uint32_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case VELK_REG_SZ:
    case VELK_REG_EXPAND_SZ:
      return textOf(data);
    case VELK_REG_DWORD:
      if (const auto v = dwordOf(data)) {
        char text[32];
        std::snprintf(text, sizeof text, "%u (0x%08x)", *v, *v);
        return text;
      }
      // A DWORD of any size but four falls through to hex.
      break;
    case VELK_REG_MULTI_SZ: {
      std::string out;
      for (const auto& item : splitMultiSz(data)) {
        if (!out.empty()) out += '\n';
        out += item;
      }
      return out;
    }
    default:
      break;
  }
  return hexBytes(data, "");
}

std::string importLine(std::string_view name, std::uint32_t type,
                       std::span<const std::uint8_t> data) {
  std::string out;
  if (name.empty()) {
    out = "@";
  } else {
    out = "\"";
    for (const char c : name) {
      // A quote or backslash gets a backslash in front, which takeName removes again.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '=';
  // Only plain strings get sz:. Expandable strings and unknown types fall to the comma-separated
  // hex form at the end, as does a DWORD of the wrong size.
  if (type == VELK_REG_SZ) return out + "sz:" + textOf(data);
  if (type == VELK_REG_DWORD) {
    if (const auto v = dwordOf(data)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", *v);
      return out + "dword:" + hex;
    }
  }
  if (type == VELK_REG_MULTI_SZ) {
    out += "multi_sz:";
    const auto items = splitMultiSz(data);
    for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "|" : "") + items[i];
    return out;
  }
  return out + "hex:" + hexBytes(data, ",");
}

}  // namespace velkreg
