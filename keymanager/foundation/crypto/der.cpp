/*
 * Reads and writes the DER subset. Reader::Read checks the tag, decodes a short or one-to-two-byte
 * long length, checks it against the remaining input and moves the position only on success.
 * AppendElement writes tag, length and content. AppendUnsignedInteger builds minimal INTEGER
 * content first and passes it on.
 */
#include "foundation/crypto/der.h"

namespace tessmoor::der {

bool Reader::Read(uint8_t tag, std::span<const uint8_t>& content) {
  // The subtraction cannot underflow, because pos_ only ever moves to a bounds-checked end.
  if (in_.size() - pos_ < 2 || in_[pos_] != tag) return false;
  size_t p = pos_ + 1;
  size_t length = in_[p++];
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, and more than two length bytes is refused. 82 01 00
    // reads as 256.
    if (count == 0 || count > 2 || in_.size() - p < count) return false;  // indefinite or huge
    length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | in_[p++];
  }
  if (in_.size() - p < length) return false;
  content = in_.subspan(p, length);
  pos_ = p + length;
  return true;
}

void AppendElement(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
  out.push_back(tag);
  const size_t n = content.size();
  // 127 or less uses the short form; 200 becomes 81 C8.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}

void AppendUnsignedInteger(std::vector<uint8_t>& out, std::span<const uint8_t> value) {
  size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0) ++first;
  std::vector<uint8_t> content;
  if (value.empty()) {
    content.push_back(0);
  } else {
    if (value[first] & 0x80) content.push_back(0);
    content.insert(content.end(), value.begin() + static_cast<std::ptrdiff_t>(first), value.end());
  }
  AppendElement(out, kInteger, content);
}

}  // namespace tessmoor::der
