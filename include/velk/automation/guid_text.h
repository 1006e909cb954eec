// GUIDs as registry text: "{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}".
#ifndef VELK_AUTOMATION_GUID_TEXT_H
#define VELK_AUTOMATION_GUID_TEXT_H

#include <optional>
#include <string>
#include <string_view>

#include "velk/com.h"

namespace velk {

namespace guid_detail {
constexpr int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace guid_detail

// The GUID written as text, with or without braces, in either case; nothing
// for anything else.
constexpr std::optional<GUID> ParseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16] = {};
  size_t at = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int high = guid_detail::Hex(text[i]);
    const int low = guid_detail::Hex(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[at++] = static_cast<uint8_t>(high * 16 + low);
    ++i;
  }
  GUID g{};
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// A GUID from a literal in a table; a malformed literal stops compilation.
consteval GUID MakeGuid(std::string_view text) {
  const auto g = ParseGuid(text);
  if (!g) throw "malformed GUID literal";
  return *g;
}

// Upper-case text in braces.
std::string GuidText(const GUID& g);

}  // namespace velk

#endif
