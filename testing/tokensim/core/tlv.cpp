/*
 * Writes records into one growing byte buffer, each with a 6-byte big-endian header, and splits
 * such a buffer back into records. A nested record is written by putting down its header with
 * length 0, appending the inner records after it, and then patching the length in place. The
 * records that parseTlv returns point into the input instead of copying it.
 */
#include "tlv.h"

#include "bytes.h"

#include <cstring>

namespace tokensim {

namespace {

// The header is a 2-byte tag followed by a 4-byte length.
constexpr std::size_t kHeaderSize = 6;

// Writes the length most significant byte first, so 0x00000105 becomes 00 00 01 05.
void putLength(std::uint8_t* at, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

void putHeader(std::uint8_t* at, std::uint16_t tag, std::uint32_t length) {
  at[0] = static_cast<std::uint8_t>(tag >> 8);
  at[1] = static_cast<std::uint8_t>(tag);
  putLength(at + 2, length);
}

}  // namespace

// The returned pointer stays valid only until the next call that grows out_.
std::uint8_t* TlvWriter::grow(std::size_t size) {
  const std::size_t at = out_.size();
  out_.resize(at + size);
  return out_.data() + at;
}

void TlvWriter::add(std::uint16_t tag, std::span<const std::uint8_t> value) {
  // An empty value writes only the header, and the memcpy is skipped.
  std::uint8_t* at = grow(kHeaderSize + value.size());
  putHeader(at, tag, static_cast<std::uint32_t>(value.size()));
  if (!value.empty()) std::memcpy(at + kHeaderSize, value.data(), value.size());
}

// An offset is returned rather than a pointer, because later growth may reallocate out_.
std::size_t TlvWriter::beginNested(std::uint16_t tag) {
  const std::size_t start = out_.size();
  putHeader(grow(kHeaderSize), tag, 0);
  return start;
}

void TlvWriter::endNested(std::size_t start) {
  // The length covers everything appended after the header. For example, with start 0 and two
  // 7-byte inner records, the size is 20 and the length is 20 - 0 - 6 = 14.
  putLength(out_.data() + start + 2, static_cast<std::uint32_t>(out_.size() - start - kHeaderSize));
}

void TlvWriter::addU8(std::uint16_t tag, std::uint8_t v) {
  const std::uint8_t b[] = {v};
  add(tag, b);
}

void TlvWriter::addU16(std::uint16_t tag, std::uint16_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  add(tag, b);
}

void TlvWriter::addU32(std::uint16_t tag, std::uint32_t v) {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  add(tag, b);
}

void TlvWriter::addText(std::uint16_t tag, std::string_view text) {
  add(tag, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Each record's value is a span into `in`, so `in` must outlive the result. A truncated tag or
// length also yields nullopt, and empty input gives an empty vector.
std::optional<std::vector<TlvRecord>> parseTlv(std::span<const std::uint8_t> in) {
  std::vector<TlvRecord> records;
  ByteReader r(in);
  while (!r.atEnd()) {
    const auto tag = r.u16BE();
    const auto length = r.u32BE();
    if (!tag || !length) return std::nullopt;
    const auto value = r.take(*length);
    if (!value) return std::nullopt;
    records.push_back({*tag, *value});
  }
  return records;
}

}  // namespace tokensim
