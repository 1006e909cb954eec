// Tag-length-value records: tag (2 bytes) and length (4 bytes), both
// big-endian, then the value. A value may itself hold records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tokensim {

struct TlvRecord {
  std::uint16_t tag;
  std::span<const std::uint8_t> value;
};

class TlvWriter {
 public:
  void add(std::uint16_t tag, std::span<const std::uint8_t> value);
  void addU8(std::uint16_t tag, std::uint8_t v);
  void addU16(std::uint16_t tag, std::uint16_t v);
  void addU32(std::uint16_t tag, std::uint32_t v);
  void addText(std::uint16_t tag, std::string_view text);
  // A record whose value is the records `fill(*this)` adds, written in
  // place: the length is set once they are written, so no value is built
  // apart and copied (a card is encoded after every command that changes
  // it).
  template <class Fill>
  void addNestedWith(std::uint16_t tag, Fill&& fill) {
    const std::size_t start = beginNested(tag);
    fill(*this);
    endNested(start);
  }
  void reserve(std::size_t size) { out_.reserve(size); }
  const std::vector<std::uint8_t>& bytes() const { return out_; }

 private:
  std::size_t beginNested(std::uint16_t tag);
  void endNested(std::size_t start);
  // Room for `size` more bytes at the end; where they start.
  std::uint8_t* grow(std::size_t size);

  std::vector<std::uint8_t> out_;
};

// Splits `in` into records; nullopt when a record runs past the end.
std::optional<std::vector<TlvRecord>> parseTlv(std::span<const std::uint8_t> in);

}  // namespace tokensim
