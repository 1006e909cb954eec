#include "tlv.h"

#include "bytes.h"

namespace tokensim {

void TlvWriter::add(std::uint16_t tag, std::span<const std::uint8_t> value) {
  ByteWriter w(out_);
  w.u16BE(tag);
  w.u32BE(static_cast<std::uint32_t>(value.size()));
  w.bytes(value);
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
  std::vector<std::uint8_t> b;
  ByteWriter(b).u32BE(v);
  add(tag, b);
}

void TlvWriter::addText(std::uint16_t tag, std::string_view text) {
  add(tag, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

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
