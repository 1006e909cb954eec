/*
 * Encodes bytes as Base64 text three at a time and decodes text back at six bits per character,
 * with one 64-character alphabet for both directions. Decoding looks characters up in a byte table
 * built at compile time from that alphabet. It checks the text as it goes, so bad text gives
 * nullopt and never partial bytes.
 */
#include "foundation/support/base64.h"

#include <array>

namespace tessmoor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which Base64Decode rejects; letters, digits, '+' and
// '/' map to their places 0 to 63.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(Base64EncodedLength(bytes.size()));
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    // A tail of one byte gives two characters and two '=': 0x4D sits in v as 0x4D0000, so indexes
    // 19 and 16 give "TQ==".
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  // Room for every full group plus the up to two bytes of a final partial group.
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  bool padded = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group of two or three characters.
      if (!padded && count < 2) return std::nullopt;
      padded = true;
      continue;
    }
    const int8_t v = kDecode[static_cast<uint8_t>(c)];
    // Any alphabet character after padding ends decoding with nullopt.
    if (v < 0 || padded) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  // Two leftover characters carry 12 bits, whose top 8 are one byte; three carry 18 bits, whose
  // top 16 are two bytes.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace tessmoor
