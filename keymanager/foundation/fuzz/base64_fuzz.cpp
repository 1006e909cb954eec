// Base64 text from outside: the wide-text decoders with any capacity, and
// bytes encoded then decoded give the bytes back.
#include "foundation/support/string_convert.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using tessmoor::CStringConvert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the capacity of the two-call decode, the rest the text
  // (narrow bytes widened, so every ASCII separator and foreign byte occurs).
  if (size == 0) return 0;
  const size_t capacity = data[0];
  std::u16string text(data + 1, data + size);

  std::vector<uint8_t> decoded;
  const auto rc = CStringConvert::Base64StringToBinary(text, decoded);
  if (rc != tessmoor::KMR_SUCCESS && !decoded.empty()) abort();
  if (decoded.size() > text.size()) abort();

  // Capacity given: never more than it written, guard bytes untouched.
  std::vector<uint8_t> buffer(capacity + 8, 0xA5);
  const size_t n = CStringConvert::Base64ToBinary(text, std::span(buffer.data(), capacity));
  if (n > capacity) abort();
  for (size_t i = capacity; i < buffer.size(); ++i)
    if (buffer[i] != 0xA5) abort();

  // Round trip of the raw input bytes.
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  std::u16string encoded;
  if (CStringConvert::BinaryToBase64String(bytes, encoded) == tessmoor::KMR_SUCCESS) {
    std::vector<uint8_t> back;
    if (CStringConvert::Base64StringToBinary(encoded, back) != tessmoor::KMR_SUCCESS) abort();
    if (back.size() != bytes.size() || !std::equal(back.begin(), back.end(), bytes.begin())) abort();
  }
  return 0;
}
