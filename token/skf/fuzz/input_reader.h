// Reads the fields of a fuzz input one after another; past its end every
// field is zero or empty.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fuzzinput {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t U8() { return data_.empty() ? 0 : Take(1)[0]; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() << 8 | U8()); }
  std::uint32_t U32() { return std::uint32_t{U16()} << 16 | U16(); }
  // `n` bytes, or what is left.
  std::span<const std::uint8_t> Take(std::size_t n) {
    const auto part = data_.first(std::min(n, data_.size()));
    data_ = data_.subspan(part.size());
    return part;
  }
  // A byte count, then that many bytes.
  std::span<const std::uint8_t> Bytes8() { return Take(U8()); }
  std::span<const std::uint8_t> Bytes16() { return Take(U16()); }
  std::span<const std::uint8_t> Rest() { return Take(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace fuzzinput
