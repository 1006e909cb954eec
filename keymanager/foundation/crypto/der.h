// The small part of DER the SM2 encodings need: SEQUENCE, INTEGER and
// OCTET STRING with definite lengths.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_DER_H
#define TESSMOOR_FOUNDATION_CRYPTO_DER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kSequence = 0x30;

// Reads elements one after another from a byte range.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  // Reads one element of the given tag; false when the next bytes are not
  // one (wrong tag, bad or indefinite length, too short).
  bool Read(uint8_t tag, std::span<const uint8_t>& content);
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

void AppendElement(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content);
// An unsigned big-endian value as a minimal INTEGER: leading zero bytes
// dropped, one zero byte put in front of a first byte with its top bit set.
void AppendUnsignedInteger(std::vector<uint8_t>& out, std::span<const uint8_t> value);

}  // namespace tessmoor::der

#endif
