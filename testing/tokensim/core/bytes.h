// Explicit big- and little-endian readers and writers for wire formats and
// the state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tokensim {

// Reads the first two bytes with the first one high, so {0x12, 0x34} gives 0x1234. The span must
// hold at least two bytes, because span indexing is not bounds-checked.
inline std::uint16_t readU16BE(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// Each byte is widened to 32 bits before it is shifted, so a first byte of 0x80 or more cannot
// push into the sign bit of an int. {0x01, 0x02, 0x03, 0x04} gives 0x01020304.
inline std::uint32_t readU32BE(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// The first byte is the low one here, so {0x34, 0x12} gives 0x1234.
inline std::uint16_t readU16LE(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t readU32LE(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) |
         std::uint32_t{b[0]};
}

// Appends to a byte vector.
class ByteWriter {
 public:
  // The writer keeps only a reference to `out`, so that vector must outlive the writer. Every call
  // appends to its end.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16BE(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  // The high half is written first, so 0x01020304 becomes 01 02 03 04.
  void u32BE(std::uint32_t v) {
    u16BE(static_cast<std::uint16_t>(v >> 16));
    u16BE(static_cast<std::uint16_t>(v));
  }
  // The lowest byte is written first, so 0x01020304 becomes 04 03 02 01.
  void u32LE(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // A fixed-size field: the text cut to `size` bytes, NUL-padded.
  void paddedText(std::string_view s, std::size_t size) {
    // For example, "abc" with size 5 gives 61 62 63 00 00, and "abcdef" with size 4 gives 61 62 63
    // 64 with no NUL.
    const std::size_t n = s.size() < size ? s.size() : size;
    text(s.substr(0, n));
    out_.insert(out_.end(), size - n, 0);
  }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads from a byte span; every read is bounds-checked and yields nothing
// once the span is exhausted.
class ByteReader {
 public:
  // The reader does not own `in`: the bytes must stay alive while it reads them.
  explicit ByteReader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  bool atEnd() const { return pos_ == in_.size(); }

  // A read that asks for more than remains returns nullopt and leaves the position where it was.
  // With 3 bytes left, take(4) fails and a later take(3) still succeeds. take(0) always gives an
  // empty span.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    auto part = in_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  std::optional<std::uint8_t> u8() {
    auto b = take(1);
    return b ? std::optional<std::uint8_t>((*b)[0]) : std::nullopt;
  }
  std::optional<std::uint16_t> u16BE() {
    auto b = take(2);
    return b ? std::optional<std::uint16_t>(readU16BE(*b)) : std::nullopt;
  }
  std::optional<std::uint16_t> u16LE() {
    auto b = take(2);
    return b ? std::optional<std::uint16_t>(readU16LE(*b)) : std::nullopt;
  }
  std::optional<std::uint32_t> u32LE() {
    auto b = take(4);
    return b ? std::optional<std::uint32_t>(readU32LE(*b)) : std::nullopt;
  }
  std::optional<std::uint32_t> u32BE() {
    auto b = take(4);
    return b ? std::optional<std::uint32_t>(readU32BE(*b)) : std::nullopt;
  }

 private:
  std::span<const std::uint8_t> in_;
  // This never exceeds in_.size(), because take checks before it advances, so remaining() cannot
  // wrap.
  std::size_t pos_ = 0;
};

}  // namespace tokensim
