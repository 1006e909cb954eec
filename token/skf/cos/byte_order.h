// Explicit little- and big-endian readers and writers for card data.
#pragma once

#include "velk/wiping_allocator.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <memory>
#include <vector>

namespace pemberx {

constexpr std::uint16_t ReadUInt16BE(std::span<const std::uint8_t, 2> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
constexpr std::uint16_t ReadUInt16LE(std::span<const std::uint8_t, 2> b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
constexpr std::uint32_t ReadUInt32LE(std::span<const std::uint8_t, 4> b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}
constexpr std::uint32_t ReadUInt32BE(std::span<const std::uint8_t, 4> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Command data can carry PIN blocks, keys and plain text.
using velk::WipingAllocator;

// Appends fields to a growing byte string, each in the byte order named.
class ByteWriter {
 public:
  ByteWriter& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& U16BE(std::uint16_t v) {
    return U8(static_cast<std::uint8_t>(v >> 8)).U8(static_cast<std::uint8_t>(v));
  }
  ByteWriter& U16LE(std::uint16_t v) {
    return U8(static_cast<std::uint8_t>(v)).U8(static_cast<std::uint8_t>(v >> 8));
  }
  ByteWriter& U32BE(std::uint32_t v) {
    return U16BE(static_cast<std::uint16_t>(v >> 16)).U16BE(static_cast<std::uint16_t>(v));
  }
  ByteWriter& U32LE(std::uint32_t v) {
    return U16LE(static_cast<std::uint16_t>(v)).U16LE(static_cast<std::uint16_t>(v >> 16));
  }
  ByteWriter& Bytes(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& Text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& Zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // `b` followed by zero bytes up to `width` (the caller keeps b within width).
  ByteWriter& Padded(std::span<const std::uint8_t> b, std::size_t width) {
    Bytes(b);
    return Zeros(width > b.size() ? width - b.size() : 0);
  }
  ByteWriter& PaddedText(std::string_view s, std::size_t width) {
    Text(s);
    return Zeros(width > s.size() ? width - s.size() : 0);
  }

  std::span<const std::uint8_t> View() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> bytes_;
};

}  // namespace pemberx
